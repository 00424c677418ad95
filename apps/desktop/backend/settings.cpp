/*
 * Turns the preferences into JSON and back through the codec's record functions and keeps them in
 * a file. Loading is all or nothing: one bad field gives the defaults for all of them. The gateway
 * override changes the struct it is given, so it belongs after load_settings, and saving that same
 * struct would write the override to the file.
 */
#include "apps/desktop/backend/settings.hpp"

#include <glib.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "apps/desktop/backend/codec.hpp"
#include "apps/desktop/shell/spawn.hpp"
#include "pkg/osx/osx.hpp"

namespace brisel::desktop {

SettingsOrError ParseAppSettings(std::string_view text) {
  ReadResult<AppSettings> r = ReadRecord<AppSettings>(text, Positions::Omitted);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return std::get<AppSettings>(r);
}

SettingsOrError AppSettingsFromJson(const nlohmann::json& value) {
  // Going through text gives a parsed value the same checks and messages as a file. The replace
  // handler matters because dump would otherwise throw on invalid UTF-8.
  return ParseAppSettings(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string SettingsPrettyJson(const AppSettings& s) { return WriteSettingsPretty(s); }

std::string SettingsCompactJson(const AppSettings& s) { return WriteRecord(s); }

AppSettings load_settings(const std::string& data_dir) {
  std::ifstream in(data_dir + "/settings.json", std::ios::binary);
  if (!in) return AppSettings{};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return AppSettings{};
  std::string text = buf.str();
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return AppSettings{};
  SettingsOrError parsed = ParseAppSettings(text);
  if (const AppSettings* s = std::get_if<AppSettings>(&parsed)) return *s;
  return AppSettings{};
}

std::string save_settings(const std::string& data_dir, const AppSettings& settings) {
  // The umask still narrows this mode. errno is read at once, before another call can change it.
  if (g_mkdir_with_parents(data_dir.c_str(), 0777) != 0) return shell::SystemErrorText(errno);
  // Replaced in one step; an existing file keeps its mode and a link is followed to its target.
  errors::error err = osx::WriteFileAtomic(data_dir + "/settings.json", SettingsPrettyJson(settings), 0666);
  if (err == nullptr) return "";
  int code = osx::ErrnoOf(err);
  // Code 0 means the error carries no system error number, so its own text is used.
  return code != 0 ? shell::SystemErrorText(code) : err->Text();
}

void apply_gateway_override(AppSettings& settings, const char* value) {
  if (value == nullptr || value[0] == '\0') return;
  if (!g_utf8_validate(value, -1, nullptr)) return;
  settings.gateway_url = value;
}

}  // namespace brisel::desktop
