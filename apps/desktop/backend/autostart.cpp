#include "apps/desktop/backend/autostart.hpp"

#include <glib.h>
#include <sys/stat.h>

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

Existing ReadExisting(const std::string& path) {
  // A pipe or device in the entry's place would hold the read up, and is nothing of ours.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return {Existing::Kind::Unreadable, "", path + " is not a regular file"};
  }
  errors::Result<std::string> text = osx::ReadFile(path);
  if (!text.ok()) {
    if (osx::IsNotExist(text.err())) return {};
    return {Existing::Kind::Unreadable, "", text.err()->Text()};
  }
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr) ||
      !g_key_file_has_key(file.get(), "Desktop Entry", kAutostartMarker, nullptr)) {
    return {Existing::Kind::Foreign, "", ""};
  }
  gchar* exec = g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr);
  Existing ours{Existing::Kind::Ours, exec != nullptr ? exec : "", ""};
  g_free(exec);
  return ours;
}

std::string ForeignText(const std::string& path) {
  return path + " was not written by Brisel and is left as it is; remove it to let Brisel start at login";
}

std::string WriteEntry(const Autostart& autostart) {
  std::optional<std::string> exec = desktop_exec_value(autostart.executable);
  if (!exec) return "the program's path cannot be named in a desktop entry";
  if (errors::error err = osx::MkdirAll(osx::Dir(autostart.entry_path), 0700)) return err->Text();
  if (errors::error err = osx::WriteFileAtomic(autostart.entry_path, autostart_entry_text(autostart.name, *exec), 0644)) {
    return err->Text();
  }
  return "";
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
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  std::string value;
  if (quote) value += '"';
  for (char c : executable) {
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
      return enabled ? WriteEntry(autostart) : "";
    case Existing::Kind::Ours:
      break;
  }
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
      return WriteEntry(autostart);
    case Existing::Kind::Ours:
      break;
  }
  if (existing.exec == desktop_exec_value(autostart.executable)) return "";
  return WriteEntry(autostart);
}

}  // namespace brisel::desktop
