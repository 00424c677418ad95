/*
 * Reads and writes the settings as YAML, shows them as JSON, and changes the stored copy in load,
 * edit and save steps. Load turns the file into Settings through Unmarshal, and Save goes the
 * other way through Marshal. The functions that edit the file run their steps inside WithLock and
 * load again there, so a change made by another process just before is kept. Save takes no lock of
 * its own, so a caller that edits loaded settings has to hold it.
 */
#include "cmd/quorix/internal/settings/settings.hpp"

#include <sys/random.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pkg/encoding/yaml.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::settings {

namespace errors = brisel::errors;
namespace osx = brisel::osx;
using brisel::text::Sprintf;

std::string Settings::ListenAddr() const { return Sprintf("127.0.0.1:%d", ProxyPort); }
std::string Settings::ProxyURL() const { return Sprintf("http://127.0.0.1:%d", ProxyPort); }

Settings Default() { return Settings{}; }

std::string Marshal(const Settings& s) {
  brisel::yaml::Emitter e;
  e.KeyInt("proxy_port", s.ProxyPort);
  // An empty list or id is left out, so default settings give the single line "proxy_port: 7777";
  // Unmarshal fills the gaps from Default().
  if (!s.ConfiguredClients.empty()) e.KeyList("configured_clients", s.ConfiguredClients);
  if (!s.DeviceID.empty()) e.Key("device_id", s.DeviceID);
  return e.str();
}

Result<Settings> Unmarshal(const std::string& text) {
  // A key the text lacks leaves the default in place, so empty text gives port 7777, no clients
  // and an empty id.
  Settings s = Default();
  YAML::Node root;
  auto check = [](const brisel::encoding::Status& st) { return st.ok() ? nullptr : errors::Plain(st.message()); };
  if (auto err = check(brisel::yaml::Load(text, root))) return err;
  if (auto err = check(brisel::yaml::GetInt64(root, "proxy_port", s.ProxyPort))) return err;
  if (auto err = check(brisel::yaml::GetStringList(root, "configured_clients", s.ConfiguredClients))) return err;
  if (auto err = check(brisel::yaml::GetString(root, "device_id", s.DeviceID))) return err;
  // A port out of range falls back quietly instead of failing: 0 and 70000 become 7777, while
  // 65535 stays. A value of the wrong type has already failed above.
  if (s.ProxyPort < 1 || s.ProxyPort > 65535) s.ProxyPort = kDefaultProxyPort;
  return s;
}

brisel::json::Value ToJSON(const Settings& s) {
  auto obj = brisel::json::Object::Record();
  obj.Set("proxy_port", brisel::json::Value(s.ProxyPort));
  if (s.ConfiguredClients.empty()) {
    obj.Set("configured_clients", brisel::json::Value());
  } else {
    brisel::json::Array list;
    for (const auto& c : s.ConfiguredClients) list.emplace_back(c);
    obj.Set("configured_clients", brisel::json::Value(std::move(list)));
  }
  obj.Set("device_id", brisel::json::Value(s.DeviceID));
  return brisel::json::Value(std::move(obj));
}

Result<std::string> filePath() {
  auto home = osx::HomeDir();
  if (!home) return errors::Wrap(home.err(), "home directory");
  return osx::Join(*home, ".quorix", "settings.yaml");
}

Result<Settings> Load() {
  auto path = filePath();
  if (!path) return path.err();
  auto data = osx::ReadPrivateFile(*path);
  if (!data) {
    if (osx::IsNotExist(data.err())) return Default();
    // This error goes up without the "read settings" prefix; Save and WithLock pass it on
    // unwrapped in the same way.
    if (osx::IsUntrusted(data.err())) return data.err();
    return errors::Wrap(data.err(), "read settings");
  }
  auto s = Unmarshal(*data);
  if (!s) return errors::Wrap(s.err(), "parse settings");
  return s;
}

error Save(const Settings& s) {
  auto path = filePath();
  if (!path) return path.err();
  if (auto err = osx::EnsurePrivateDir(osx::Dir(*path))) {
    return osx::IsUntrusted(err) ? err : errors::Wrap(err, "create settings dir");
  }
  if (auto err = osx::WriteFileAtomic(*path, Marshal(s), 0600)) return errors::Wrap(err, "write settings");
  return nullptr;
}

error WithLock(const std::function<error()>& fn) {
  auto path = filePath();
  if (!path) return path.err();
  if (auto err = osx::EnsurePrivateDir(osx::Dir(*path))) return osx::IsUntrusted(err) ? err : errors::Wrap(err, "lock settings");
  // The lock has its own file because Save replaces settings.yaml, and a lock on that file would
  // stay with the replaced one.
  auto lock = osx::FileLock::Open(*path + ".lock", 0600);
  if (!lock) return errors::Wrap(lock.err(), "lock settings");
  if (auto err = lock->Lock()) return errors::Wrap(err, "lock settings");
  return fn();
}

error RecordConfiguredClient(const std::string& id) {
  return WithLock([&]() -> error {
    auto s = Load();
    if (!s) return s.err();
    auto& list = s->ConfiguredClients;
    // A listed id ends the call before Save, which keeps the list free of duplicates and the file
    // untouched.
    if (std::find(list.begin(), list.end(), id) != list.end()) return nullptr;
    list.push_back(id);
    std::sort(list.begin(), list.end());
    return Save(*s);
  });
}

error ForgetConfiguredClient(const std::string& id) {
  return WithLock([&]() -> error {
    auto s = Load();
    if (!s) return s.err();
    auto& list = s->ConfiguredClients;
    auto old = list.size();
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    if (list.size() == old) return nullptr;
    return Save(*s);
  });
}

Result<std::string> EnsureDeviceID() {
  auto s = Load();
  if (!s) return s.err();
  if (!s->DeviceID.empty()) return s->DeviceID;
  // Another process may be making the id right now: look again under the lock.
  std::string id;
  error err = WithLock([&]() -> error {
    auto again = Load();
    if (!again) return again.err();
    if (!again->DeviceID.empty()) {
      id = again->DeviceID;
      return nullptr;
    }
    again->DeviceID = NewUUID();
    if (auto save_err = Save(*again)) return save_err;
    // The id is handed out only after Save succeeded, so a caller does not get one that failed to
    // reach the file.
    id = again->DeviceID;
    return nullptr;
  });
  if (err) return err;
  return id;
}

std::string NewUUID() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked, so each round fills from where the last one
    // stopped.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("quorix: no secure random source available\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 becomes the version, 4 (0xAB turns into 0x4B), and the top two bits of
  // byte 8 become 10 (0xFF turns into 0xBF).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 dashes and the closing NUL make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace quorix::settings
