#pragma once
// Starting the program at login: a desktop entry in the user's autostart folder, written while the
// Settings switch is on and removed when it is turned off. Our entries carry a key of their own, so
// that an entry the user made under the same name is never replaced or removed.

#include <optional>
#include <string>

#include "apps/desktop/shell/data_dir.hpp"

namespace brisel::desktop {

// The key that marks an entry as written by this program.
inline constexpr const char* kAutostartMarker = "X-Brisel-Autostart";

struct Autostart {
  std::string entry_path;  // <configuration folder>/autostart/<identifier>.desktop; empty when none can be named
  std::string error;       // why no folder can be named
  std::string name;        // the entry's Name
  std::string executable;  // the program the entry starts
};

// This program's entry: the configuration folder by the XDG rule, named after the identifier; it
// starts the AppImage file when APPIMAGE names one (the running file is inside its mount, which is
// gone after logout), else startup_exe, the program's own file as recorded at start-up.
Autostart autostart_for(const std::string& identifier, const std::string& name, const std::string& startup_exe,
                        const shell::EnvLookup& env = shell::ProcessEnv);

// The Exec value that starts executable with no arguments, quoted by the desktop entry rules (before
// the key file's own escaping); nothing when the path is not UTF-8 or holds a control character.
std::optional<std::string> desktop_exec_value(const std::string& executable);

// The entry's whole text for an Exec value.
std::string autostart_entry_text(const std::string& name, const std::string& exec_value);

// Writes the entry (enabled) or removes it. Empty on success, else the failure's text; an entry of
// that name that we did not write is left as it is and is a failure.
std::string apply_autostart(const Autostart& autostart, bool enabled);

// At start with the switch on: writes the entry again when it is missing or starts another program
// (the program was moved or updated). Empty on success or when nothing was to do, else the text.
std::string refresh_autostart(const Autostart& autostart);

}  // namespace brisel::desktop
