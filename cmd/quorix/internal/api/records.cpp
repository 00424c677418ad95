/*
 * Turns the package's records into JSON values and reads platform replies back into records.
 * Writing goes through ToJSON overloads, which set keys in the order they are printed and decide
 * key by key whether an empty value is dropped. Reading goes through the functions of the nested
 * internal namespace, which chain field reads over one helper class and return a status to check
 * before the record is used. Usage figures take one more step: they are read into a wire struct,
 * and toResponse derives the printed record from it.
 */
#include <utility>

#include "cmd/quorix/internal/api/api.hpp"
#include "cmd/quorix/internal/api/internal.hpp"

namespace quorix::api {

namespace json = brisel::json;
using nj = nlohmann::json;

namespace {

// Drops the key for an empty string, so the output has no "hostname":"" for instance. Strings
// written with a plain Set are printed even when empty.
void setIfNotEmpty(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

// The ToJSON overload is chosen by T. An empty vector gives [], not null; a caller that needs null
// has to handle that itself, as the fleet list does.
template <class T>
json::Value listOf(const std::vector<T>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& item : items) a.push_back(ToJSON(item));
  return a;
}

// Shared by Server and MyServer so that both print the same keys in the same order. The seven
// strings are printed even when empty.
void serverFields(json::Object& o, const Server& s) {
  o.Set("id", s.ID)
      .Set("name", s.Name)
      .Set("displayName", s.DisplayName)
      .Set("description", s.Description)
      .Set("serverType", s.ServerType)
      .Set("status", s.Status)
      .Set("endpoint", s.Endpoint);
  // Tools and count are dropped independently: a server with a count of 5 but no tool list prints
  // toolCount alone.
  if (!s.Tools.empty()) o.Set("tools", listOf(s.Tools));
  if (s.ToolCount != 0) o.Set("toolCount", s.ToolCount);
}

}  // namespace

json::Value ToJSON(const Tool& t) {
  auto o = json::Object::Record();
  o.Set("name", t.Name);
  setIfNotEmpty(o, "description", t.Description);
  return o;
}

json::Value ToJSON(const Server& s) {
  auto o = json::Object::Record();
  serverFields(o, s);
  return o;
}

// The access flag is printed beside the server's own keys, although the reply that readMyServer
// takes nests the server under "server". The output therefore can't be fed back to that reader.
json::Value ToJSON(const MyServer& s) {
  auto o = json::Object::Record();
  serverFields(o, s);
  o.Set("access", s.Access);
  return o;
}

json::Value ToJSON(const InventoryItem& i) {
  auto o = json::Object::Record();
  o.Set("client", i.Client).Set("itemType", i.ItemType).Set("name", i.Name);
  setIfNotEmpty(o, "endpoint", i.Endpoint);
  setIfNotEmpty(o, "transport", i.Transport);
  // An unmanaged item has no "managed" key at all, while "enabled" below is written for both
  // values.
  if (i.Managed) o.Set("managed", true);
  setIfNotEmpty(o, "version", i.Version);
  setIfNotEmpty(o, "detail", i.Detail);
  o.Set("enabled", i.Enabled);
  setIfNotEmpty(o, "installedAt", i.InstalledAt);
  return o;
}

json::Value ToJSON(const InventoryReport& r) {
  auto o = json::Object::Record();
  o.Set("deviceId", r.DeviceID);
  setIfNotEmpty(o, "hostname", r.Hostname);
  o.Set("items", listOf(r.Items));
  return o;
}

json::Value ToJSON(const FleetItem& f) {
  auto o = json::Object::Record();
  o.Set("id", f.ID).Set("userId", f.UserID);
  setIfNotEmpty(o, "userEmail", f.UserEmail);
  o.Set("deviceId", f.DeviceID);
  setIfNotEmpty(o, "hostname", f.Hostname);
  o.Set("client", f.Client).Set("itemType", f.ItemType).Set("name", f.Name);
  setIfNotEmpty(o, "endpoint", f.Endpoint);
  setIfNotEmpty(o, "transport", f.Transport);
  // Unlike in an inventory item, false is written out here.
  o.Set("managed", f.Managed);
  setIfNotEmpty(o, "version", f.Version);
  setIfNotEmpty(o, "detail", f.Detail);
  o.Set("enabled", f.Enabled).Set("status", f.Status);
  setIfNotEmpty(o, "removedAt", f.RemovedAt);
  o.Set("firstSeenAt", f.FirstSeenAt).Set("lastSeenAt", f.LastSeenAt);
  return o;
}

json::Value ToJSON(const FleetListResponse& r) {
  auto o = json::Object::Record();
  // Items is optional: without a value it prints null, with an empty vector it prints [].
  // readFleet keeps the two cases apart on the way in.
  o.Set("items", r.Items ? listOf(*r.Items) : json::Value::NilList());
  o.Set("total", r.Total);
  return o;
}

json::Value ToJSON(const UsageBreakdownItem& i) {
  auto o = json::Object::Record();
  o.Set("id", i.ID)
      .Set("name", i.Name)
      .Set("invocations", i.Invocations)
      .Set("successRate", i.SuccessRate)
      .Set("deniedCount", i.Denied)
      .Set("errorCount", i.Failed)
      .Set("avgLatencyMs", i.AvgLatency);
  return o;
}

json::Value ToJSON(const UsageBreakdownResponse& r) {
  auto o = json::Object::Record();
  o.Set("groupBy", r.GroupBy).Set("items", listOf(r.Items));
  return o;
}

json::Value ToJSON(const DeviceKey& k) {
  auto o = json::Object::Record();
  o.Set("id", k.ID)
      .Set("device_id", k.DeviceID)
      .Set("jkt", k.JKT)
      .Set("name", k.Name)
      .Set("status", k.Status)
      .Set("last_used_at", k.LastUsedAt)
      .Set("created_at", k.CreatedAt);
  return o;
}

// Renames as well as computes: the wire's keyId becomes the id and its key becomes the name, so
// key "github" with keyId "s1" prints as id "s1", name "github".
UsageBreakdownResponse toResponse(const usageWire& w) {
  UsageBreakdownResponse r;
  r.GroupBy = w.GroupBy;
  r.Items.reserve(w.Items.size());
  for (const auto& in : w.Items) {
    // A new item per turn matters for idle entries: with 0 invocations the division is skipped and
    // SuccessRate keeps its initial value.
    UsageBreakdownItem out;
    out.ID = in.KeyID;
    out.Name = in.Key;
    out.Invocations = in.Invocations;
    // Divide first, then scale: the order fixes the last digit the desktop program shows.
    if (in.Invocations > 0) out.SuccessRate = static_cast<double>(in.SuccessCount) / static_cast<double>(in.Invocations) * 100;
    out.Denied = in.DeniedCount;
    out.Failed = in.ErrorCount;
    out.AvgLatency = in.AvgLatencyMs;
    r.Items.push_back(std::move(out));
  }
  return r;
}

namespace internal {

namespace {

// Gives the word used in error texts. The default case takes in signed, unsigned and floating
// numbers, which nlohmann keeps as separate types.
const char* kindName(const nj& v) {
  switch (v.type()) {
    case nj::value_t::null: return "null";
    case nj::value_t::boolean: return "bool";
    case nj::value_t::string: return "string";
    case nj::value_t::array: return "array";
    case nj::value_t::object: return "object";
    default: return "number";
  }
}

// Chains field reads; the first failure sticks.
class Fields {
 public:
  // Null is let through and reads as an empty record; an array, string, number or boolean fails
  // here, before a field is touched.
  explicit Fields(const nj& obj) : obj_(obj) {
    if (!obj.is_null() && !obj.is_object()) st_ = Status::Error(std::string("json: cannot unmarshal ") + kindName(obj) + " into object");
  }
  Fields& str(const char* key, std::string& out) {
    if (st_.ok()) st_ = brisel::json::GetString(obj_, key, out);
    return *this;
  }
  Fields& i64(const char* key, std::int64_t& out) {
    if (st_.ok()) st_ = brisel::json::GetInt64(obj_, key, out);
    return *this;
  }
  Fields& f64(const char* key, double& out) {
    if (st_.ok()) st_ = brisel::json::GetDouble(obj_, key, out);
    return *this;
  }
  Fields& boolean(const char* key, bool& out) {
    if (st_.ok()) st_ = brisel::json::GetBool(obj_, key, out);
    return *this;
  }
  // A list of records; `present` tells a missing or null list from an empty one.
  template <class T, class Read>
  Fields& list(const char* key, std::vector<T>& out, Read read, bool* present = nullptr) {
    // Cleared first, so that each early return below leaves it false.
    if (present != nullptr) *present = false;
    if (!st_.ok() || !obj_.is_object()) return *this;
    const nj* v = brisel::json::FindField(obj_, key);
    // No error, and out keeps whatever it held before.
    if (v == nullptr || v->is_null()) return *this;
    if (!v->is_array()) {
      st_ = Status::Error(std::string("json: cannot unmarshal ") + kindName(*v) + " into field \"" + key + "\" of type list");
      return *this;
    }
    // Elements are read into a local vector and moved over only when all of them succeeded, so a
    // bad third element leaves out untouched. On success the old content is replaced, not
    // extended.
    std::vector<T> items(v->size());
    for (std::size_t i = 0; i < v->size() && st_.ok(); ++i) st_ = read((*v)[i], items[i]);
    if (!st_.ok()) return *this;
    out = std::move(items);
    if (present != nullptr) *present = true;
    return *this;
  }
  // A nested record.
  template <class T, class Read>
  Fields& record(const char* key, T& out, Read read) {
    if (!st_.ok() || !obj_.is_object()) return *this;
    const nj* v = brisel::json::FindField(obj_, key);
    // Reads straight into out, so a failure halfway leaves the earlier fields written. A null
    // value is passed on to read as it is.
    if (v != nullptr) st_ = read(*v, out);
    return *this;
  }
  // Returned by value, because the readers below run the chain on a temporary.
  Status done() const { return st_; }

 private:
  // A reference, not a copy: the JSON value must outlive the reader.
  const nj& obj_;
  Status st_;
};

Status readTool(const nj& j, Tool& t) { return Fields(j).str("name", t.Name).str("description", t.Description).done(); }

Status readServer(const nj& j, Server& s) {
  return Fields(j)
      .str("id", s.ID)
      .str("name", s.Name)
      .str("displayName", s.DisplayName)
      .str("description", s.Description)
      .str("serverType", s.ServerType)
      .str("status", s.Status)
      .str("endpoint", s.Endpoint)
      .list("tools", s.Tools, readTool)
      .i64("toolCount", s.ToolCount)
      .done();
}

Status readMyServer(const nj& j, MyServer& m) {
  // The cast yields a reference to the base part of m, so readServer fills m itself and not a
  // sliced copy.
  return Fields(j).record("server", static_cast<Server&>(m), readServer).boolean("access", m.Access).done();
}

Status readFleetItem(const nj& j, FleetItem& f) {
  return Fields(j)
      .str("id", f.ID)
      .str("userId", f.UserID)
      .str("userEmail", f.UserEmail)
      .str("deviceId", f.DeviceID)
      .str("hostname", f.Hostname)
      .str("client", f.Client)
      .str("itemType", f.ItemType)
      .str("name", f.Name)
      .str("endpoint", f.Endpoint)
      .str("transport", f.Transport)
      .boolean("managed", f.Managed)
      .str("version", f.Version)
      .str("detail", f.Detail)
      .boolean("enabled", f.Enabled)
      .str("status", f.Status)
      .str("removedAt", f.RemovedAt)
      .str("firstSeenAt", f.FirstSeenAt)
      .str("lastSeenAt", f.LastSeenAt)
      .done();
}

Status readUsageItem(const nj& j, usageWireItem& u) {
  return Fields(j)
      .str("key", u.Key)
      .str("keyId", u.KeyID)
      .i64("invocations", u.Invocations)
      .i64("successCount", u.SuccessCount)
      .i64("deniedCount", u.DeniedCount)
      .i64("errorCount", u.ErrorCount)
      .f64("avgLatencyMs", u.AvgLatencyMs)
      .done();
}

}  // namespace

Status readListServers(const nj& j, ListServersResponse& out) {
  // The servers are already in out when "total" is read, so a bad total returns an error with the
  // list filled.
  return Fields(j).list("servers", out.Servers, readServer).i64("total", out.Total).done();
}

Status readMyServers(const nj& j, std::vector<MyServer>& out) { return Fields(j).list("servers", out, readMyServer).done(); }

Status readInventoryResult(const nj& j, InventoryReportResult& out) {
  return Fields(j).i64("received", out.Received).i64("removed", out.Removed).done();
}

Status readFleet(const nj& j, FleetListResponse& out) {
  // The list reader fills a plain vector while out.Items is optional, hence the local pair.
  // {"total":3} leaves Items unset; {"items":[],"total":0} sets it to an empty vector.
  std::vector<FleetItem> items;
  bool present = false;
  Status st = Fields(j).list("items", items, readFleetItem, &present).i64("total", out.Total).done();
  if (st.ok() && present) out.Items = std::move(items);
  return st;
}

Status readUsage(const nj& j, usageWire& out) {
  return Fields(j).str("groupBy", out.GroupBy).list("items", out.Items, readUsageItem).done();
}

Status readFactor(const nj& j, MFAFactor& out) {
  return Fields(j).str("factor_id", out.FactorID).str("secret", out.Secret).str("qr_code", out.QRCode).str("uri", out.URI).done();
}

Status readChallenge(const nj& j, MFAChallenge& out) {
  return Fields(j).str("challenge_id", out.ChallengeID).str("expires_at", out.ExpiresAt).done();
}

Status readDeviceKey(const nj& j, DeviceKey& out) {
  return Fields(j)
      .str("id", out.ID)
      .str("device_id", out.DeviceID)
      .str("jkt", out.JKT)
      .str("name", out.Name)
      .str("status", out.Status)
      .str("last_used_at", out.LastUsedAt)
      .str("created_at", out.CreatedAt)
      .done();
}

Status readDevices(const nj& j, std::optional<std::vector<DeviceKey>>& out) {
  std::vector<DeviceKey> keys;
  bool present = false;
  Status st = Fields(j).list("devices", keys, readDeviceKey, &present).done();
  // A missing or null list leaves out as it was, so callers pass in an empty optional to get
  // nullopt back.
  if (st.ok() && present) out = std::move(keys);
  return st;
}

}  // namespace internal

}  // namespace quorix::api
