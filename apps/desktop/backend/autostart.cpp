/*
 * Keeps a desktop entry in the user's autostart folder that starts the program at login.
 * autostart_for works out the entry's path and the program to name in it; apply_autostart and
 * refresh_autostart then look at what stands at that path and write, remove or leave it. A marker
 * key tells the program's own entry from a file of other origin, which is reported instead of
 * changed. Failures travel as text, and an empty text means success.
 */
#include "apps/desktop/backend/autostart.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "pkg/osx/osx.hpp"

namespace brisel::desktop {

namespace {

// What an existing file at the entry's path is.
struct Existing {
  enum class Kind { Missing, Ours, Foreign, Unreadable } kind = Kind::Missing;
  std::string exec;   // Ours: its Exec value, unescaped
  std::string error;  // Unreadable: the read's failure
};

// A missing path fails both stat calls and goes on to ReadFile, whose not-exist error becomes
// Kind::Missing. Directories are let through as well, so that ReadFile's own result decides.
Existing ReadExisting(const std::string& path) {
  struct stat st {};
  // A link in the entry's place was made by the user, whatever it points to; we write or remove
  // nothing through it.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {Existing::Kind::Foreign, "", ""};
  // A pipe or device in the entry's place would hold the read up, and is nothing of ours.
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return {Existing::Kind::Unreadable, "", path + " is not a regular file"};
  }
  errors::Result<std::string> text = osx::ReadFile(path);
  if (!text.ok()) {
    if (osx::IsNotExist(text.err())) return {};
    return {Existing::Kind::Unreadable, "", text.err()->Text()};
  }
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  // The marker's presence counts, not its value. Text that does not parse as a key file is Foreign
  // too.
  if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr) ||
      !g_key_file_has_key(file.get(), "Desktop Entry", kAutostartMarker, nullptr)) {
    return {Existing::Kind::Foreign, "", ""};
  }
  gchar* exec = g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr);
  // Without an Exec value this is empty, which desktop_exec_value never returns, so
  // refresh_autostart does not take such an entry for a current one.
  Existing ours{Existing::Kind::Ours, exec != nullptr ? exec : "", ""};
  g_free(exec);
  return ours;
}

std::string ForeignText(const std::string& path) {
  return path + " was not written by Brisel and is left as it is; remove it to let Brisel start at login";
}

// Whether the desktop's launcher (GLib's, which sessions use for autostart entries) loads the entry.
bool LauncherLoads(const std::string& text) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return false;
  // GLib returns null when, among other things, the program named in Exec cannot be found, so this
  // depends on the machine's state as well as on the text.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file.get());
  if (info == nullptr) return false;
  g_object_unref(info);
  return true;
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Written beside the entry and renamed into its place: a link put there meanwhile is replaced, never
// followed.
std::string WriteEntry(const Autostart& autostart) {
  std::optional<std::string> exec = desktop_exec_value(autostart.executable);
  if (!exec) return "the program's path cannot be named in a desktop entry";
  const std::string text = autostart_entry_text(autostart.name, *exec);
  if (!LauncherLoads(text)) {
    return "the desktop's launcher cannot start " + autostart.executable +
           " from a desktop entry, so Brisel cannot start at login from this place";
  }
  const std::string dir = osx::Dir(autostart.entry_path);
  if (errors::error err = osx::MkdirAll(dir, 0700)) return err->Text();
  // The temporary file is in the same folder because rename replaces a file in one step only
  // within a file system. Its name does not end in ".desktop", so a leftover is not taken for an
  // entry. mkostemp fills in the six X in place, and temp then holds the real name.
  std::string temp = dir + "/." + osx::Base(autostart.entry_path) + ".tmp-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Errno("cannot write beside", autostart.entry_path);
  // mkostemp creates the file with mode 0600, hence the explicit mode for an entry others may
  // read.
  bool written = fchmod(fd, 0644) == 0;
  for (std::size_t done = 0; written && done < text.size();) {
    // write may take only part of the text, so done moves on by what was taken; an interrupted
    // call is simply repeated.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<std::size_t>(n);
  }
  // The data is flushed to disk before the rename, so a crash should not leave the entry's name on
  // a file with missing contents.
  written = written && fsync(fd) == 0;
  // The error text is made before close, which could change errno.
  std::string error = written ? "" : Errno("cannot write", temp);
  if (close(fd) != 0 && error.empty()) error = Errno("cannot write", temp);
  if (error.empty() && rename(temp.c_str(), autostart.entry_path.c_str()) != 0) {
    error = Errno("cannot write", autostart.entry_path);
  }
  if (!error.empty()) unlink(temp.c_str());
  return error;
}

}  // namespace

Autostart autostart_for(const std::string& identifier, const std::string& name, const std::string& startup_exe,
                        const shell::EnvLookup& env) {
  Autostart a;
  shell::DirResult dir = shell::UserConfigDir("autostart", env);
  if (dir.ok()) {
    a.entry_path = dir.path + "/" + identifier + ".desktop";
  } else {
    a.error = dir.error;
  }
  a.name = name;
  std::optional<std::string> appimage = env("APPIMAGE");
  // Inside an AppImage the running executable lies in a mount that goes away on exit, while
  // APPIMAGE names the image file itself. A relative or empty value is passed over for
  // startup_exe.
  a.executable = appimage && !appimage->empty() && (*appimage)[0] == '/' ? *appimage : startup_exe;
  return a;
}

std::optional<std::string> desktop_exec_value(const std::string& executable) {
  if (executable.empty() || !g_utf8_validate(executable.data(), static_cast<gssize>(executable.size()), nullptr)) {
    return std::nullopt;
  }
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = false;
  for (char c : executable) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned value matters: with a signed char, the bytes of non-ASCII UTF-8 would be
    // negative and be refused as control characters.
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  std::string value;
  if (quote) value += '"';
  for (char c : executable) {
    // "/opt/a b" becomes "/opt/a b" within double quotes, and "/opt/50%" becomes /opt/50%% without
    // them. A path with "$" is quoted and gets a backslash before the "$".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) value += '\\';
    value += c;
    // A lone "%" would start a field code.
    if (c == '%') value += '%';
  }
  if (quote) value += '"';
  return value;
}

std::string autostart_entry_text(const std::string& name, const std::string& exec_value) {
  // The key file's own escaping: only the backslash can occur in a value here.
  std::string exec;
  // This second layer doubles the backslashes from desktop_exec_value: \$ there is stored as \\$
  // here. ReadExisting gets the single form back from GLib, so refresh_autostart can compare the
  // two directly.
  for (char c : exec_value) {
    if (c == '\\') exec += '\\';
    exec += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n" +
         std::string(kAutostartMarker) + "=true\n";
}

std::string apply_autostart(const Autostart& autostart, bool enabled) {
  if (autostart.entry_path.empty()) return autostart.error;
  Existing existing = ReadExisting(autostart.entry_path);
  switch (existing.kind) {
    case Existing::Kind::Unreadable:
      return existing.error;
    case Existing::Kind::Foreign:
      return ForeignText(autostart.entry_path);
    case Existing::Kind::Missing:
      // Turning off what is not there counts as success.
      return enabled ? WriteEntry(autostart) : "";
    case Existing::Kind::Ours:
      break;
  }
  // Turning on rewrites our entry even if it is current, so its other keys return to their
  // standard values.
  if (enabled) return WriteEntry(autostart);
  if (errors::error err = osx::RemoveIfExists(autostart.entry_path)) return err->Text();
  return "";
}

std::string refresh_autostart(const Autostart& autostart) {
  if (autostart.entry_path.empty()) return autostart.error;
  Existing existing = ReadExisting(autostart.entry_path);
  switch (existing.kind) {
    case Existing::Kind::Unreadable:
      return existing.error;
    case Existing::Kind::Foreign:
      return ForeignText(autostart.entry_path);
    case Existing::Kind::Missing:
      // A missing entry is created here, so call this only while start at login is wanted.
      return WriteEntry(autostart);
    case Existing::Kind::Ours:
      break;
  }
  // Only Exec is compared: while the program's path is unchanged, edits to other keys survive. If
  // the path cannot be expressed, the comparison fails and WriteEntry returns the reason.
  if (existing.exec == desktop_exec_value(autostart.executable)) return "";
  return WriteEntry(autostart);
}

}  // namespace brisel::desktop
