/*
 * Scans the config file of each supported client and turns the outcome into JSON, totals and a
 * hash. ScanAll drives the work: ScanClient parses one file and marks its servers as approved or
 * unknown against the gateway URL, then the extensions found under ~/.claude are added. Summarize
 * has to come last, since it counts from the statuses and lists the earlier steps filled in. A
 * file that fails to parse is recorded in its own client's entry and does not stop the others. The
 * JSON conversion and the fingerprint only read a finished result.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "cmd/quorix/internal/config/clients.hpp"
#include "pkg/crypto/crypto.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::audit {

namespace {

std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back from the call and stays zero, so the string is terminated even if a
  // long name is cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void setIfNotEmpty(json::Object& o, const char* key, const std::string& value) {
  if (!value.empty()) o.Set(key, value);
}

}  // namespace

// The element type picks the ToJSON overload, so servers, clients and extensions share this one
// loop.
template <class T>
static json::Value listOf(const std::vector<T>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& item : items) a.push_back(ToJSON(item));
  return a;
}

json::Value ToJSON(const DiscoveredServer& s) {
  auto o = json::Object::Record();
  o.Set("name", s.Name);
  o.Set("endpoint", s.Endpoint);
  o.Set("transport", s.Transport);
  o.Set("status", s.Status);
  o.Set("brisel_managed", s.BriselManaged);
  return o;
}

json::Value ToJSON(const ClientScanResult& c) {
  auto o = json::Object::Record();
  o.Set("client", c.Client);
  o.Set("config_path", c.ConfigPath);
  o.Set("exists", c.Exists);
  // Left out when empty. A reader tells a missing file from a broken one by "exists" and
  // "parse_error", not by this key.
  if (!c.Servers.empty()) o.Set("servers", listOf(c.Servers));
  setIfNotEmpty(o, "parse_error", c.ParseError);
  return o;
}

// "enabled" is written even when false. The optional keys appear only with a value, so a skill,
// for which detectSkills sets no version, marketplace or install time, lacks those three.
json::Value ToJSON(const DiscoveredExtension& e) {
  auto o = json::Object::Record();
  o.Set("client", e.Client);
  o.Set("type", e.Type);
  o.Set("name", e.Name);
  setIfNotEmpty(o, "version", e.Version);
  setIfNotEmpty(o, "marketplace", e.Marketplace);
  o.Set("enabled", e.Enabled);
  setIfNotEmpty(o, "detail", e.Detail);
  setIfNotEmpty(o, "installed_at", e.InstalledAt);
  return o;
}

// The test for an empty home expects total_clients directly followed by configured_count, so the
// order of these calls matters.
json::Value ToJSON(const ScanSummary& s) {
  auto o = json::Object::Record();
  o.Set("total_clients", s.TotalClients);
  o.Set("configured_count", s.ConfiguredCount);
  o.Set("total_servers", s.TotalServers);
  o.Set("approved_servers", s.ApprovedServers);
  o.Set("unknown_servers", s.UnknownServers);
  o.Set("total_plugins", s.TotalPlugins);
  o.Set("total_skills", s.TotalSkills);
  return o;
}

json::Value ToJSON(const ScanResult& r) {
  auto o = json::Object::Record();
  o.Set("timestamp", r.Timestamp);
  o.Set("hostname", r.Hostname);
  setIfNotEmpty(o, "user_email", r.UserEmail);
  o.Set("clients", listOf(r.Clients));
  if (!r.Extensions.empty()) o.Set("extensions", listOf(r.Extensions));
  o.Set("summary", ToJSON(r.Summary));
  return o;
}

// Leaves Client unset; ScanAll fills it in afterwards.
ClientScanResult ScanClient(const std::string& /*name*/, const std::string& path, const std::string& gatewayURL) {
  ClientScanResult result;
  // The path is reported as it was given; only the file access below uses the expanded form.
  result.ConfigPath = path;
  if (path.empty()) return result;
  const std::string expanded = expandHome(path);
  struct stat st {};
  // stat follows links, so a link whose target is gone also gives ENOENT and counts as absent.
  if (::stat(expanded.c_str(), &st) != 0 && errno == ENOENT) return result;
  // Anything else (a folder, no permission) counts as present; reading it says what is wrong.
  result.Exists = true;
  auto servers = ParseConfigFile(expanded);
  if (!servers) {
    result.ParseError = servers.err()->Text();
    return result;
  }
  result.Servers = std::move(*servers);
  for (auto& s : result.Servers) {
    s.BriselManaged = isBriselEndpoint(s.Endpoint, gatewayURL);
    // Summarize compares against the exact word "approved", so both places must change together.
    s.Status = s.BriselManaged ? "approved" : "unknown";
  }
  return result;
}

ScanSummary Summarize(const std::vector<ClientScanResult>& clients, const std::vector<DiscoveredExtension>& extensions) {
  ScanSummary s;
  s.TotalClients = static_cast<std::int64_t>(clients.size());
  for (const auto& c : clients) {
    // Counts files that are present, including those that failed to parse or list no servers.
    if (c.Exists) ++s.ConfiguredCount;
    for (const auto& srv : c.Servers) {
      ++s.TotalServers;
      // Any status but "approved" counts as unknown, so the two counts always add up to
      // TotalServers.
      if (srv.Status == "approved") ++s.ApprovedServers;
      else ++s.UnknownServers;
    }
  }
  for (const auto& e : extensions) {
    if (e.Type == "plugin") ++s.TotalPlugins;
    else if (e.Type == "skill") ++s.TotalSkills;
  }
  return s;
}

ScanResult ScanAll(const std::string& gatewayURL) {
  ScanResult r;
  r.Hostname = hostname();
  r.Timestamp = brisel::timefmt::Now();
  for (const auto& id : config::SupportedFormats()) {
    const auto info = config::GetClientInfo(id);
    auto entry = ScanClient(info.Name, info.ConfigPath, gatewayURL);
    // The client's id, not its display name, is what the JSON and the fingerprint carry.
    entry.Client = id;
    r.Clients.push_back(std::move(entry));
  }
  // Without a home directory the extensions stay empty and the client results still stand.
  if (auto home = brisel::osx::HomeDir()) r.Extensions = DetectExtensions(brisel::osx::Join(*home, ".claude"));
  r.Summary = Summarize(r.Clients, r.Extensions);
  return r;
}

// Hashes what was found and leaves out the timestamp, host name and user email, so repeating a
// scan over unchanged files gives the same value. A client "cursor" with path "p" and one server
// adds text such as "cursor|p|docs,u,t,unknown,false;".
std::string ScanResult::fingerprint() const {
  std::string text;
  for (const auto& c : Clients) {
    text += c.Client;
    text += '|';
    text += c.ConfigPath;
    text += '|';
    // Sorting pointers leaves the result itself untouched and makes the hash independent of the
    // order of differently named servers; equal names keep their existing order.
    std::vector<const DiscoveredServer*> servers;
    servers.reserve(c.Servers.size());
    for (const auto& s : c.Servers) servers.push_back(&s);
    std::stable_sort(servers.begin(), servers.end(),
                     [](const DiscoveredServer* a, const DiscoveredServer* b) { return a->Name < b->Name; });
    for (const auto* s : servers) {
      text += s->Name + "," + s->Endpoint + "," + s->Transport + "," + s->Status + "," +
              (s->BriselManaged ? "true" : "false") + ";";
    }
  }
  for (const auto& e : Extensions) text += "x:" + e.Name + ";";
  const auto& m = Summary;
  // The totals also catch changes the text above misses: a config file that appears without any
  // servers raises ConfiguredCount and so alters the hash.
  text += brisel::text::Sprintf(
      "sum:{TotalClients:%d ConfiguredCount:%d TotalServers:%d ApprovedServers:%d UnknownServers:%d TotalPlugins:%d "
      "TotalSkills:%d}",
      m.TotalClients, m.ConfiguredCount, m.TotalServers, m.ApprovedServers, m.UnknownServers, m.TotalPlugins,
      m.TotalSkills);
  return brisel::crypto::SHA256Hex(text);
}

}  // namespace quorix::audit
