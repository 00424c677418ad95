/*
 * Implements the platform client: it builds each request, sends it through the shared HTTP client
 * and decodes the reply into the API's records. Registry methods go through send() and
 * doRequestTo(), which add the organisation header and device proof, and they accept only status
 * 200 apart from one fallback. Identity methods go through platformJSON(), which accepts a status
 * below 400. Enrolling a device takes calls in order: EnrollMFA gives the factor id, ChallengeMFA
 * turns that into a challenge id, and EnrollDevice sends it with the code.
 */
#include <cstdlib>
#include <utility>

#include "cmd/quorix/internal/api/api.hpp"
#include "cmd/quorix/internal/api/internal.hpp"
#include "pkg/text/text.hpp"

namespace quorix::api {

namespace errors = brisel::errors;
namespace httpx = brisel::httpx;
namespace json = brisel::json;
using brisel::text::Sprintf;
using nj = nlohmann::json;

const char* const kDefaultPlatformURL = "https://app.brisel.app/api";
const char* const kWebAppURL = "https://app.brisel.app";

const error ErrUnauthorized = errors::Sentinel("unauthorized — run 'quorix login' to re-authenticate");
const error ErrNoOrganization = errors::Sentinel(std::string("your login has no Brisel organization — finish setup at ") +
                                                 kWebAppURL + ", then run 'quorix login' again");

namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An unset variable and one set to nothing both come back empty, so callers treat them alike and
// move on to their next default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The texts of one registry operation: "<op>: %w", "<parse>: %w", "<op> failed with status %d".
struct Op {
  const char* name;
  const char* parse;
};

constexpr Op kListServers{"list servers", "parse servers response"};
constexpr Op kMyServers{"list my servers", "parse my servers"};
constexpr Op kReportInventory{"report inventory", "parse inventory response"};
constexpr Op kListFleet{"list fleet", "parse fleet response"};
constexpr Op kUsage{"get usage breakdown", "parse usage breakdown"};

// Sends one registry request and applies the rules every operation shares: a failed exchange is
// wrapped with the operation's name and 401 is ErrUnauthorized. Other statuses go back to the caller.
Result<httpx::Response> send(const Client& c, const Op& op, const std::string& method, const std::string& path,
                             const std::optional<std::string>& body) {
  auto resp = c.doRequestTo(c.registryURL, method, path, body);
  // Covers everything that fails before a status arrives, a missing organisation included, so the
  // message starts with the operation, as in "list servers: ...".
  if (!resp.ok()) return errors::Errorf(std::string(op.name) + ": %w", resp.err());
  // Returned without the operation's name, so callers get the sentinel itself and the user reads
  // only the advice to log in again.
  if (resp->status == 401) return ErrUnauthorized;
  return resp;
}

error statusError(const Op& op, int status) { return errors::Plain(Sprintf("%s failed with status %d", op.name, status)); }

// Parses a 200 reply into a record with `read`, wrapping failures with the operation's parse text.
template <class T, class Read>
error decode(const Op& op, const std::string& body, T& out, Read read) {
  // Two failures share one prefix: text that is not JSON, and JSON that `read` does not accept.
  // For kMyServers both begin "parse my servers: ". Callers discard `out` when an error is
  // returned.
  nj j;
  brisel::json::ParseError perr;
  if (!brisel::json::ParseNlohmann(body, j, &perr)) return errors::Errorf(std::string(op.parse) + ": %w", errors::Plain(perr.message));
  auto st = read(j, out);
  if (!st.ok()) return errors::Errorf(std::string(op.parse) + ": %w", errors::Plain(st.message()));
  return nullptr;
}

template <class T, class Read>
Result<T> registryGet(const Client& c, const Op& op, const std::string& path, Read read) {
  auto resp = send(c, op, "GET", path, std::nullopt);
  if (!resp.ok()) return resp.err();
  // Other success codes fail too: a 204 on the fleet list gives "list fleet failed with status
  // 204".
  if (resp->status != 200) return statusError(op, resp->status);
  T out;
  if (auto err = decode(op, resp->body, out, read)) return err;
  return out;
}

// Decodes an identity reply.
template <class T, class Read>
error decodeReply(const std::string& body, T& out, Read read) {
  // The same two steps as decode(), but with one fixed prefix, because identity calls have no Op.
  nj j;
  brisel::json::ParseError perr;
  if (!brisel::json::ParseNlohmann(body, j, &perr)) return errors::Errorf("decode response: %w", errors::Plain(perr.message));
  auto st = read(j, out);
  if (!st.ok()) return errors::Errorf("decode response: %w", errors::Plain(st.message()));
  return nullptr;
}

// The device id as exactly one path segment: "/" and "?" are escaped, and "." and ".." (which a
// client would resolve against the path) are spelled with escapes.
std::string deviceSegment(const std::string& id) {
  std::string seg = brisel::text::PathEscape(id);
  // Dots need no escaping in a path, so PathEscape leaves them alone. The loop writes one escape
  // for each dot: "." becomes "%2E" and ".." becomes "%2E%2E". An id that merely contains dots,
  // such as "a..b", is not touched.
  if (seg == "." || seg == "..") {
    std::string out;
    for (std::size_t i = 0; i < seg.size(); ++i) out += "%2E";
    return out;
  }
  return seg;
}

}  // namespace

Client NewClientForPlatform(const std::string& gatewayURL, const std::string& platformURL, const auth::Credentials& creds) {
  Client c;
  std::string registry = env("QUORIX_REGISTRY_URL");
  // The gateway URL is trimmed before the suffix is added, so a trailing "/" does not produce
  // "//registry". The trim below also covers a value taken from the environment.
  if (registry.empty()) registry = trimSlashes(gatewayURL) + "/registry";
  c.registryURL = trimSlashes(registry);
  std::string platform = platformURL;
  if (platform.empty()) platform = env("QUORIX_PLATFORM_URL");
  if (platform.empty()) platform = kDefaultPlatformURL;
  c.platformURL = trimSlashes(platform);
  // Held by shared pointer, as is the signer, so copies of a Client use the same two objects while
  // each has its own copy of the credentials.
  c.httpClient = std::make_shared<httpx::Client>(kRequestTimeout);
  c.signer = deviceauth::NewSigner();
  c.creds = creds;
  return c;
}

// The empty platform URL leaves the choice to QUORIX_PLATFORM_URL and then the built-in default.
Client NewClient(const std::string& gatewayURL, const auth::Credentials& creds) { return NewClientForPlatform(gatewayURL, "", creds); }

Result<httpx::Response> Client::doRequestTo(const std::string& base, const std::string& method, const std::string& path,
                                            const std::optional<std::string>& body) const {
  // Checked first, so a sign-in without an organisation never causes network traffic.
  if (creds.OrgID.empty()) return ErrNoOrganization;
  // One copy of the body serves both the request and the signer, so the two cannot differ. An
  // absent body becomes empty bytes and, unlike an empty string passed as a body, gets no
  // Content-Type.
  const std::string bytes = body.value_or(std::string());
  auto req = httpx::NewRequest(ctx, method, base + path, bytes);
  if (!req.ok()) return errors::Errorf("create request: %w", req.err());
  req->header.Set("Authorization", "Bearer " + creds.AccessToken);
  req->header.Set("X-Organization-Id", creds.OrgID);
  if (body) req->header.Set("Content-Type", "application/json");
  // An agent has no enrolled device to prove.
  if (!creds.IsAgent()) {
    // Signing comes last, once the address, headers and body are set; the signer would not see a
    // later change to the request. If signing fails, nothing is sent.
    if (auto err = signer->Sign(*req, bytes)) return err;
  }
  auto resp = httpClient->RoundTrip(*req);
  if (!resp.ok()) return errors::Errorf("execute request: %w", resp.err());
  return resp;
}

error Client::platformJSON(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                           std::string* reply) const {
  auto req = httpx::NewRequest(ctx, method, platformURL + path, body.value_or(std::string()));
  if (!req.ok()) return errors::Errorf("create request: %w", req.err());
  req->header.Set("Authorization", "Bearer " + creds.AccessToken);
  if (body) req->header.Set("Content-Type", "application/json");
  auto resp = httpClient->RoundTrip(*req);
  if (!resp.ok()) return errors::Errorf("execute request: %w", resp.err());
  // A 401 gets no special treatment here: it reads as the method, the path and "failed with status
  // 401", not as ErrUnauthorized.
  if (resp->status >= 400) return errors::Plain(Sprintf("%s %s failed with status %d", method, path, resp->status));
  // A caller that needs no reply passes null and the body is dropped, as RevokeDevice does.
  if (reply != nullptr) *reply = std::move(resp->body);
  return nullptr;
}

// ---- Registry ----

Result<std::vector<Server>> Client::ListServers() const {
  auto r = registryGet<ListServersResponse>(*this, kListServers, "/servers", internal::readListServers);
  if (!r.ok()) return r.err();
  return std::move(r->Servers);
}

Result<std::vector<MyServer>> Client::MyServers() const {
  // Uses send() directly because registryGet() would turn the 404 handled below into an error.
  auto resp = send(*this, kMyServers, "GET", "/me/servers", std::nullopt);
  if (!resp.ok()) return resp.err();
  // A registry without the per-user endpoint grants every server.
  if (resp->status == 404) return allServersUsable();
  if (resp->status != 200) return statusError(kMyServers, resp->status);
  std::vector<MyServer> out;
  if (auto err = decode(kMyServers, resp->body, out, internal::readMyServers)) return err;
  return out;
}

Result<std::vector<MyServer>> Client::allServersUsable() const {
  auto all = ListServers();
  if (!all.ok()) return all.err();
  std::vector<MyServer> out;
  out.reserve(all->size());
  for (auto& s : *all) {
    MyServer m;
    // Moves only the Server part into the new record; `s` is left moved-from and not read again.
    // Access is not part of Server and has to be set separately.
    static_cast<Server&>(m) = std::move(s);
    m.Access = true;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<Server>> Client::UsableServers() const {
  auto mine = MyServers();
  if (!mine.ok()) return mine.err();
  std::vector<Server> out;
  for (auto& m : *mine) {
    // Keeps the order of the reply and drops the Access flag, which is true for each server that
    // remains.
    if (m.Access) out.push_back(std::move(static_cast<Server&>(m)));
  }
  return out;
}

Result<InventoryReportResult> Client::ReportInventory(const std::string& deviceID, const std::string& hostname,
                                                      const std::vector<InventoryItem>& items) const {
  InventoryReport report{deviceID, hostname, items};
  std::string message;
  // Encoding can fail, so it is done before sending and a bad report never leaves the machine.
  auto body = json::TryEncode(ToJSON(report), json::Style::Compact, &message);
  if (!body) return errors::Errorf("marshal inventory report: %w", errors::Plain(message));
  auto resp = send(*this, kReportInventory, "POST", "/audit/inventory", *body);
  if (!resp.ok()) return resp.err();
  if (resp->status != 200) return statusError(kReportInventory, resp->status);
  InventoryReportResult out;
  if (auto err = decode(kReportInventory, resp->body, out, internal::readInventoryResult)) return err;
  return out;
}

Result<FleetListResponse> Client::ListFleet(const std::string& itemType, const std::string& status) const {
  // Asks for one page of at most 200 items and makes no further request. Empty filters are left
  // out: status "active" alone gives "/audit/inventory?limit=200&status=active".
  std::string path = "/audit/inventory?limit=200";
  // Escaped so that a "&" or "=" in a filter stays part of its value and cannot start another
  // parameter.
  if (!itemType.empty()) path += "&itemType=" + brisel::text::QueryEscape(itemType);
  if (!status.empty()) path += "&status=" + brisel::text::QueryEscape(status);
  return registryGet<FleetListResponse>(*this, kListFleet, path, internal::readFleet);
}

Result<UsageBreakdownResponse> Client::GetUsageBreakdown(const std::string& groupBy) const {
  // The `usage` command's flag has the same default, but an explicitly empty value or another
  // caller can still arrive here with nothing.
  const std::string group = groupBy.empty() ? std::string("server") : groupBy;
  auto wire = registryGet<usageWire>(*this, kUsage, "/usage/breakdown?groupBy=" + brisel::text::QueryEscape(group), internal::readUsage);
  if (!wire.ok()) return wire.err();
  return toResponse(*wire);
}

// ---- Identity ----

Result<MFAFactor> Client::EnrollMFA() const {
  std::string body;
  if (auto err = platformJSON("POST", "/v1/identity/mfa/enroll", std::nullopt, &body)) return err;
  MFAFactor out;
  if (auto err = decodeReply(body, out, internal::readFactor)) return err;
  return out;
}

Result<MFAChallenge> Client::ChallengeMFA(const std::string& factorID) const {
  auto req = json::Object::Map();
  // The id travels in the JSON body, so the encoder does the escaping and the path stays fixed.
  req.Set("factor_id", factorID);
  std::string message;
  auto encoded = json::TryEncode(req, json::Style::Compact, &message);
  if (!encoded) return errors::Errorf("marshal challenge request: %w", errors::Plain(message));
  std::string body;
  if (auto err = platformJSON("POST", "/v1/identity/mfa/challenge", *encoded, &body)) return err;
  MFAChallenge out;
  if (auto err = decodeReply(body, out, internal::readChallenge)) return err;
  return out;
}

Result<DeviceKey> Client::EnrollDevice(const std::string& deviceID, const std::string& publicKeyJWK, const std::string& challengeID,
                                       const std::string& code, const std::string& name) const {
  auto req = json::Object::Map();
  // The key is sent as a JSON string holding the JWK text, not as a nested object.
  req.Set("challenge_id", challengeID)
      .Set("code", code)
      .Set("device_id", deviceID)
      .Set("name", name)
      .Set("public_key_jwk", publicKeyJWK);
  std::string message;
  auto encoded = json::TryEncode(req, json::Style::Compact, &message);
  if (!encoded) return errors::Errorf("marshal enrollment request: %w", errors::Plain(message));
  std::string body;
  if (auto err = platformJSON("POST", "/v1/identity/devices", *encoded, &body)) return err;
  DeviceKey out;
  if (auto err = decodeReply(body, out, internal::readDeviceKey)) return err;
  return out;
}

Result<std::optional<std::vector<DeviceKey>>> Client::ListDevices() const {
  std::string body;
  if (auto err = platformJSON("GET", "/v1/identity/devices", std::nullopt, &body)) return err;
  // Stays optional up to the caller, so a reply without a list can be told apart from a list with
  // no devices.
  std::optional<std::vector<DeviceKey>> out;
  if (auto err = decodeReply(body, out, internal::readDevices)) return err;
  return out;
}

error Client::RevokeDevice(const std::string& deviceID) const {
  // An empty id would address the collection itself.
  if (deviceID.empty()) return errors::New("a device id is required");
  // The id is escaped into a single segment, so "a/b" addresses one device and not a deeper path.
  // A status below 400 counts as revoked, and the reply is ignored.
  return platformJSON("DELETE", "/v1/identity/devices/" + deviceSegment(deviceID), std::nullopt, nullptr);
}

}  // namespace quorix::api
