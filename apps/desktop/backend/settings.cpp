#include "apps/desktop/backend/settings.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "apps/desktop/shell/spawn.hpp"

namespace brisel::desktop {

namespace {

using nlohmann::json;

const std::array<const char*, 3> kFields = {"gateway_url", "notifications_enabled", "start_on_login"};

std::string Quoted(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// How the reader names a value it did not expect.
std::string Unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + Quoted(value.get<std::string>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string InvalidType(const json& value, const char* expected) {
  return "invalid type: " + Unexpected(value) + ", expected " + expected;
}

std::string CheckField(const std::string& key, const json& value) {
  if (key == "gateway_url") return value.is_string() ? "" : InvalidType(value, "a string");
  return value.is_boolean() ? "" : InvalidType(value, "a boolean");
}

bool Known(const std::string& key) {
  for (const char* f : kFields) {
    if (key == f) return true;
  }
  return false;
}

SettingsOrError Build(const json& doc, const std::vector<std::string>& keys_in_order) {
  if (!doc.is_object()) return InvalidType(doc, "struct AppSettings");
  std::set<std::string> seen;
  for (const std::string& key : keys_in_order) {
    if (!Known(key)) continue;
    if (!seen.insert(key).second) return "duplicate field `" + key + "`";
    if (std::string err = CheckField(key, doc.at(key)); !err.empty()) return err;
  }
  for (const char* f : kFields) {
    if (!doc.contains(f)) return std::string("missing field `") + f + "`";
  }
  AppSettings s;
  s.gateway_url = doc.at("gateway_url").get<std::string>();
  s.notifications_enabled = doc.at("notifications_enabled").get<bool>();
  s.start_on_login = doc.at("start_on_login").get<bool>();
  return s;
}

}  // namespace

SettingsOrError ParseAppSettings(std::string_view text) {
  // The top level's keys in document order, duplicates included: the parsed object keeps only one.
  std::vector<std::string> keys;
  json::parser_callback_t collect = [&keys](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), collect);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest is the reader's message.
    std::string message = e.what();
    if (!message.empty() && message[0] == '[') {
      std::size_t end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
  }
  return Build(doc, keys);
}

SettingsOrError AppSettingsFromJson(const json& value) {
  std::vector<std::string> keys;
  if (value.is_object()) {
    for (const auto& item : value.items()) keys.push_back(item.key());
  }
  return Build(value, keys);
}

std::string SettingsPrettyJson(const AppSettings& s) {
  return "{\n  \"gateway_url\": " + Quoted(s.gateway_url) +
         ",\n  \"notifications_enabled\": " + (s.notifications_enabled ? "true" : "false") +
         ",\n  \"start_on_login\": " + (s.start_on_login ? "true" : "false") + "\n}";
}

std::string SettingsCompactJson(const AppSettings& s) {
  return "{\"gateway_url\":" + Quoted(s.gateway_url) +
         ",\"notifications_enabled\":" + (s.notifications_enabled ? "true" : "false") +
         ",\"start_on_login\":" + (s.start_on_login ? "true" : "false") + "}";
}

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
  if (g_mkdir_with_parents(data_dir.c_str(), 0777) != 0) return shell::SystemErrorText(errno);
  // Written beside the file and renamed over it, so a failed write never leaves half a file.
  std::string path = data_dir + "/settings.json";
  std::string temp = path + ".tmp";
  std::string body = SettingsPrettyJson(settings);
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return shell::SystemErrorText(errno);
  bool wrote = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  int write_errno = errno;
  if (std::fclose(f) != 0 && wrote) {
    wrote = false;
    write_errno = errno;
  }
  if (!wrote) {
    std::remove(temp.c_str());
    return shell::SystemErrorText(write_errno);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::remove(temp.c_str());
    return shell::SystemErrorText(err);
  }
  return "";
}

void apply_gateway_override(AppSettings& settings, const char* value) {
  if (value == nullptr || value[0] == '\0') return;
  if (!g_utf8_validate(value, -1, nullptr)) return;
  settings.gateway_url = value;
}

}  // namespace brisel::desktop
