/*
 * Answers the identity routes out of one in-memory State, guarded by a single mutex. The
 * constructor wraps each route in a bearer-token check and registers it on the FakePlatform.
 * Enrolling a device takes calls in order: a factor gives an id, a challenge for that factor gives
 * another, and the device call spends the challenge along with the code and a public key.
 * AddFactor and AddDevice write into the same State, so a test can skip those steps.
 */
#include "tests/fakes/fake_identity.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "pkg/deviceproof/deviceproof.hpp"
#include "pkg/encoding/json.hpp"

namespace brisel::fakes {

namespace {

constexpr const char* kSecret = "JBFHX9CSUMMI2IFV";
constexpr const char* kCreatedAt = "2024-03-10T12:00:00Z";

Reply error(int status, const std::string& code) {
  auto o = json::Object::Record();
  o.Set("error", code);
  return Reply(status, json::Encode(o, json::Style::Compact));
}

Reply ok(int status, const json::Value& v) { return Reply(status, json::Encode(v, json::Style::Compact)); }

// The body as a JSON object, or an empty object when it is not one.
nlohmann::json body(const Recorded& r) {
  nlohmann::json j;
  if (!json::ParseNlohmann(r.body, j) || !j.is_object()) return nlohmann::json::object();
  return j;
}

// A missing key and a value that is not a string both read as "", so {"code": 123456} is treated
// like a body without a code.
std::string field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct FakeIdentity::State {
  Options options;
  mutable std::mutex mu;
  std::set<std::string> factors;
  std::set<std::string> challenges;  // open ones; each confirms one enrolment
  std::vector<Device> devices;
  // One counter serves every prefix: a first factor, challenge and device get factor-1,
  // challenge-2 and dk-3.
  int next = 1;

  // Advances next without locking, so the caller must hold mu.
  std::string nextID(const char* prefix) { return std::string(prefix) + std::to_string(next++); }

  // Reads options without mu: the constructor fills them before it registers a route, and nothing
  // changes them afterwards.
  bool authorized(const Recorded& r) const {
    const std::string h = r.Header("Authorization");
    // "Bearer " is 7 characters, so a size of 7 means an empty token, which is refused even when
    // any token would do.
    if (h.rfind("Bearer ", 0) != 0 || h.size() == 7) return false;
    return options.access_token.empty() || h.substr(7) == options.access_token;
  }

  static json::Value toJSON(const Device& d) {
    auto o = json::Object::Record();
    o.Set("id", d.id)
        .Set("device_id", d.device_id)
        .Set("jkt", d.jkt)
        .Set("name", d.name)
        .Set("status", d.status)
        .Set("last_used_at", d.last_used_at)
        .Set("created_at", d.created_at);
    return o;
  }

  Reply enrollFactor() {
    std::lock_guard<std::mutex> lock(mu);
    std::string id = nextID("factor-");
    factors.insert(id);
    auto o = json::Object::Record();
    o.Set("factor_id", id)
        .Set("secret", kSecret)
        .Set("qr_code", "data:image/png;base64,iVBORw0KGgo=")
        .Set("uri", std::string("otpauth://totp/Brisel?secret=") + kSecret);
    return ok(200, o);
  }

  Reply challenge(const Recorded& r) {
    std::string factor = field(body(r), "factor_id");
    std::lock_guard<std::mutex> lock(mu);
    if (factors.count(factor) == 0) return error(404, "factor_not_found");
    std::string id = nextID("challenge-");
    challenges.insert(id);
    auto o = json::Object::Record();
    o.Set("challenge_id", id).Set("expires_at", "2030-01-01T00:00:00Z");
    return ok(200, o);
  }

  Reply enrollDevice(const Recorded& r) {
    nlohmann::json b = body(r);
    std::string jwk_text = field(b, "public_key_jwk");
    // The key arrives as JSON text inside a JSON string, hence the second parse. The key checks
    // come before the erase below, so a bad key leaves the challenge open.
    nlohmann::json jwk;
    if (!json::ParseNlohmann(jwk_text, jwk) || !jwk.is_object()) return error(400, "invalid_key");
    deviceproof::JWK key{field(jwk, "crv"), field(jwk, "kty"), field(jwk, "x"), field(jwk, "y")};
    if (!key.PublicKey().ok()) return error(400, "invalid_key");
    std::lock_guard<std::mutex> lock(mu);
    // Looks up and spends the challenge in one step; 0 means the id is unknown, used or absent. A
    // wrong code on the next line has therefore used up the challenge too.
    if (challenges.erase(field(b, "challenge_id")) == 0) return error(400, "invalid_challenge");
    if (field(b, "code") != options.code) return error(403, "invalid_code");
    Device d;
    d.id = nextID("dk-");
    d.device_id = field(b, "device_id");
    d.jkt = key.Thumbprint();
    d.name = field(b, "name");
    d.status = "active";
    d.created_at = kCreatedAt;
    d.public_key_jwk = jwk_text;
    devices.push_back(d);
    return ok(201, toJSON(d));
  }

  Reply list() const {
    std::lock_guard<std::mutex> lock(mu);
    json::Array a;
    for (const auto& d : devices) a.push_back(toJSON(d));
    auto o = json::Object::Record();
    o.Set("devices", std::move(a));
    return ok(200, o);
  }

  Reply revoke(const Recorded& r) {
    // The handler is registered under this same prefix, so the path is at least that long and
    // substr cannot throw.
    const std::string id = r.path.substr(std::string("/v1/identity/devices/").size());
    std::lock_guard<std::mutex> lock(mu);
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
    if (it == devices.end()) return error(404, "device_not_found");
    // The entry stays in devices, so the list still shows it, and revoking it again also answers
    // 204.
    it->status = "revoked";
    return Reply(204, "");
  }

  Reply exchange(const Recorded& r, const std::string& base) {
    std::string product = field(body(r), "product");
    if (product.empty()) return error(400, "product_required");
    std::lock_guard<std::mutex> lock(mu);
    std::string code = nextID("xc-");
    auto o = json::Object::Record();
    o.Set("code", code)
        .Set("redeem_url", base + "/redeem?product=" + product + "&code=" + code)
        .Set("expires_at", "2030-01-01T00:01:00Z");
    return ok(200, o);
  }
};

FakeIdentity::FakeIdentity(FakePlatform& fake, Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  auto s = state_;
  // Capturing s by value keeps the State alive for as long as the platform holds the handler, even
  // once the FakeIdentity is gone.
  auto guard = [s](auto fn) {
    return [s, fn](const Recorded& r) { return s->authorized(r) ? fn(r) : error(401, "unauthorized"); };
  };
  fake.Handle("POST", "/v1/identity/mfa/enroll", guard([s](const Recorded&) { return s->enrollFactor(); }));
  fake.Handle("POST", "/v1/identity/mfa/challenge", guard([s](const Recorded& r) { return s->challenge(r); }));
  fake.Handle("POST", "/v1/identity/devices", guard([s](const Recorded& r) { return s->enrollDevice(r); }));
  fake.Handle("GET", "/v1/identity/devices", guard([s](const Recorded&) { return s->list(); }));
  fake.HandlePrefix("DELETE", "/v1/identity/devices/", guard([s](const Recorded& r) { return s->revoke(r); }));
  std::string base = fake.URL();
  fake.Handle("POST", "/v1/identity/session-exchange", guard([s, base](const Recorded& r) { return s->exchange(r, base); }));
}

FakeIdentity::~FakeIdentity() = default;

void FakeIdentity::AddFactor(const std::string& factor_id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->factors.insert(factor_id);
}

// Stored as given, with no id made and no key checked.
void FakeIdentity::AddDevice(Device d) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->devices.push_back(std::move(d));
}

std::vector<FakeIdentity::Device> FakeIdentity::Devices() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->devices;
}

}  // namespace brisel::fakes
