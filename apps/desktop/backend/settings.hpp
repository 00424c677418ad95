#pragma once
// The desktop program's own three preferences and their file "settings.json".

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace brisel::desktop {

inline constexpr const char* kDefaultGatewayUrl = "https://gateway.brisel.app";

struct AppSettings {
  std::string gateway_url = kDefaultGatewayUrl;
  bool notifications_enabled = false;
  bool start_on_login = false;

  bool operator==(const AppSettings&) const = default;
};

// Either the settings or the reader's message ("missing field `start_on_login`").
using SettingsOrError = std::variant<AppSettings, std::string>;

SettingsOrError ParseAppSettings(std::string_view text);
SettingsOrError AppSettingsFromJson(const nlohmann::json& value);

// The file's form: two-space indent, no line break after the closing brace.
std::string SettingsPrettyJson(const AppSettings& settings);
// The body the page receives.
std::string SettingsCompactJson(const AppSettings& settings);

// Defaults on any failure to read or parse; nothing is logged.
AppSettings load_settings(const std::string& data_dir);

// Creates the folder with its parents and replaces the file. Empty on success, else the system
// error's text.
std::string save_settings(const std::string& data_dir, const AppSettings& settings);

// BRISEL_GATEWAY_URL, when set, valid UTF-8 and not empty, replaces the gateway URL in memory.
void apply_gateway_override(AppSettings& settings, const char* value);

}  // namespace brisel::desktop
