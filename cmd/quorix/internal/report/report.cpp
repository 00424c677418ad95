/*
 * Turns a scan into an inventory report and posts it to the platform, skipping the post when
 * nothing changed lately. SendIfChanged drives this: Build flattens the scan, Fingerprint hashes
 * the result, and the hash and its age are checked against what loadSentState reads from disk.
 * Send then loads the credentials and posts, and saveSentState runs only after it succeeds. A
 * failed attempt therefore leaves the old record in place, and the next call tries again.
 */
#include "cmd/quorix/internal/report/report.hpp"


#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <tuple>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/settings/settings.hpp"
#include "pkg/crypto/crypto.hpp"
#include "pkg/osx/osx.hpp"

namespace quorix::report {

namespace errors = brisel::errors;
namespace json = brisel::json;
namespace osx = brisel::osx;
namespace timefmt = brisel::timefmt;

api::InventoryReport Build(const std::string& deviceID, const audit::ScanResult& scan) {
  api::InventoryReport r;
  r.DeviceID = deviceID;
  r.Hostname = scan.Hostname;
  for (const auto& c : scan.Clients) {
    // A client with a parse error is dropped whole, even when the scan lists servers for it.
    if (!c.Exists || !c.ParseError.empty()) continue;
    for (const auto& s : c.Servers) {
      api::InventoryItem item;
      item.Client = c.Client;
      item.ItemType = "mcp_server";
      item.Name = s.Name;
      item.Endpoint = s.Endpoint;
      item.Transport = s.Transport;
      item.Managed = s.BriselManaged;
      item.Enabled = true;
      r.Items.push_back(std::move(item));
    }
  }
  for (const auto& e : scan.Extensions) {
    api::InventoryItem item;
    item.Client = e.Client;
    item.ItemType = e.Type;
    item.Name = e.Name;
    item.Version = e.Version;
    // A plug-in with no detail and marketplace "acme" is reported with detail "acme". When both
    // are set, the marketplace reaches neither the report nor the fingerprint.
    item.Detail = e.Detail.empty() ? e.Marketplace : e.Detail;
    item.Enabled = e.Enabled;
    item.InstalledAt = e.InstalledAt;
    r.Items.push_back(std::move(item));
  }
  return r;
}

std::string Fingerprint(const api::InventoryReport& report) {
  // Items that tie on the four sort keys (a plug-in of the same name from two marketplaces) are
  // ordered by their whole text, so one inventory always gives one fingerprint.
  std::vector<std::pair<const api::InventoryItem*, std::string>> items;
  items.reserve(report.Items.size());
  // The pointers refer into report.Items, which must outlive this vector. Each item is encoded
  // once, and that text serves both as the last sort key and as the hashed content.
  for (const auto& item : report.Items) items.emplace_back(&item, json::Encode(api::ToJSON(item), json::Style::Compact));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const auto& x = *a.first;
    const auto& y = *b.first;
    return std::tie(x.Client, x.ItemType, x.Name, x.Endpoint, a.second) <
           std::tie(y.Client, y.ItemType, y.Name, y.Endpoint, b.second);
  });
  // Key order and spacing feed the hash. Changing this layout, or the JSON of an item, gives the
  // same inventory a new fingerprint and so causes one more send.
  std::string doc = "{\"hostname\":";
  json::AppendQuoted(doc, report.Hostname);
  doc += ",\"items\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) doc += ',';
    doc += items[i].second;
  }
  doc += "]}";
  return brisel::crypto::SHA256Hex(doc);
}

std::string sentStatePath() {
  auto home = osx::HomeDir();
  if (!home) return {};
  return osx::Join(*home, ".quorix", "report_state.json");
}

// Each early return yields an empty fingerprint, which can't equal a 64-digit hash, so
// SendIfChanged goes on to send.
SentState loadSentState() {
  SentState state;
  const std::string path = sentStatePath();
  if (path.empty()) return state;
  auto text = osx::ReadPrivateFile(path);
  if (!text) return state;
  nlohmann::json doc;
  if (!json::ParseNlohmann(*text, doc) || !doc.is_object()) return state;
  std::string fingerprint, sentAt;
  // The fields are decoded separately into locals, so one of the wrong type leaves its default
  // without spoiling the other.
  if (json::GetString(doc, "fingerprint", fingerprint).ok()) state.fingerprint = fingerprint;
  if (json::GetString(doc, "sent_at", sentAt).ok()) {
    if (auto t = timefmt::Parse(sentAt)) state.sentAt = *t;
  }
  return state;
}

void saveSentState(const std::string& fingerprint, const timefmt::Time& sentAt) {
  const std::string path = sentStatePath();
  if (path.empty()) return;
  // The folder must be there before the file can be written; an error here ends the save.
  if (osx::EnsurePrivateDir(osx::Dir(path))) return;
  auto doc = json::Object::Record();
  doc.Set("fingerprint", fingerprint);
  doc.Set("sent_at", sentAt);
  (void)osx::WriteFileAtomic(path, json::Encode(json::Value(std::move(doc)), json::Style::Compact), 0600);
}

Result<api::InventoryReportResult> Send(const Context& ctx, const std::string& gatewayURL,
                                        const std::string& platformURL, const audit::ScanResult& scan) {
  // Credentials come first, so a signed-out user gets the "load credentials" error before any
  // report is posted.
  auto creds = auth::LoadValid(ctx, platformURL);
  if (!creds) return errors::Wrap(creds.err(), "load credentials");
  auto deviceID = settings::EnsureDeviceID();
  if (!deviceID) return errors::Wrap(deviceID.err(), "ensure device id");
  api::Client client = api::NewClient(gatewayURL, *creds);
  client.ctx = ctx;
  const api::InventoryReport report = Build(*deviceID, scan);
  auto result = client.ReportInventory(report.DeviceID, report.Hostname, report.Items);
  if (!result) return errors::Wrap(result.err(), "report inventory");
  return *result;
}

Result<SendOutcome> SendIfChanged(const Context& ctx, const std::string& gatewayURL, const std::string& platformURL,
                                  const audit::ScanResult& scan) {
  auto deviceID = settings::EnsureDeviceID();
  if (!deviceID) return errors::Wrap(deviceID.err(), "ensure device id");
  const std::string fingerprint = Fingerprint(Build(*deviceID, scan));
  const SentState last = loadSentState();
  // At 3540 seconds the report is skipped; at exactly 3600 it is sent. A sentAt in the future
  // gives a negative age, which also counts as recent.
  if (last.fingerprint == fingerprint &&
      timefmt::Now().Sub(last.sentAt) < std::chrono::seconds(kResendAfterSeconds)) {
    return SendOutcome{};
  }
  auto result = Send(ctx, gatewayURL, platformURL, scan);
  if (!result) return result.err();
  // The clock is read again after the reply, so the hour runs from acceptance, not from the start
  // of the call.
  saveSentState(fingerprint, timefmt::Now());
  return SendOutcome{true, *result};
}

}  // namespace quorix::report
