// The agent's local settings in ~/.quorix/settings.yaml: proxy port, configured clients, device id.
// Every call reads the file afresh; every change rewrites it whole. Several agent processes change
// the file, so every read-change-write runs under an exclusive lock on settings.yaml.lock beside it
// and reads the file afresh under that lock; plain reads take no lock (writes replace the file in
// one step).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/encoding/json.hpp"
#include "pkg/errors/errors.hpp"

namespace quorix::settings {

using brisel::errors::error;
template <typename T>
using Result = brisel::errors::Result<T>;

constexpr int kDefaultProxyPort = 7777;

struct Settings {
  std::int64_t ProxyPort = kDefaultProxyPort;
  std::vector<std::string> ConfiguredClients;  // sorted, no duplicates
  std::string DeviceID;

  // "127.0.0.1:<port>"
  std::string ListenAddr() const;
  // "http://127.0.0.1:<port>"
  std::string ProxyURL() const;
};

Settings Default();

// The YAML form written to the file, and its reading.
std::string Marshal(const Settings& s);
Result<Settings> Unmarshal(const std::string& yaml);

// The JSON form printed by `settings get --json`.
brisel::json::Value ToJSON(const Settings& s);

Result<std::string> filePath();
Result<Settings> Load();
error Save(const Settings& s);
// Runs `fn` while holding the settings lock, which every read-change-write of the file must hold.
// Not re-entrant: `fn` must not call RecordConfiguredClient, ForgetConfiguredClient,
// EnsureDeviceID or WithLock. Failures to take it: "lock settings: <cause>".
error WithLock(const std::function<error()>& fn);
error RecordConfiguredClient(const std::string& id);
error ForgetConfiguredClient(const std::string& id);
Result<std::string> EnsureDeviceID();

// A random version-4 UUID in its 36-character form; stops the process if no randomness is available.
std::string NewUUID();

}  // namespace quorix::settings
