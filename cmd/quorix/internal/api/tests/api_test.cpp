/*
 * Runs the API client against a fake HTTP platform and checks three things: the printed result,
 * the exact error text and the requests that arrived. A test scripts replies by method and path,
 * builds a client through the fixture, calls it and then inspects what the fake recorded. Rules
 * common to the registry operations are checked by looping over one table of them, while identity
 * operations have a table of their own. The fixture changes environment variables and the default
 * keyring, which belong to the whole process, so these tests can't share a process in parallel.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <thread>

#include "cmd/quorix/internal/api/api.hpp"
#include "cmd/quorix/internal/keyring/keyring.hpp"
#include "pkg/encoding/json.hpp"
#include "tests/fakes/fake_identity.hpp"
#include "tests/fakes/fake_platform.hpp"
#include "tests/support/tempdir.hpp"

namespace quorix::api {
namespace {

using namespace std::chrono_literals;
namespace errors = brisel::errors;
namespace json = brisel::json;
using brisel::fakes::FakePlatform;
using brisel::fakes::Recorded;
using brisel::fakes::Reply;
using brisel::testsupport::TempDir;

// Keeps an unset variable (nullopt) apart from one set to "", so that restoreEnv can bring back
// either state. The value is copied because a later setenv may invalidate the pointer getenv
// returned.
std::optional<std::string> getenvOpt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restoreEnv(const char* name, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Results are compared as text, so the expected strings below fix key order and omitted keys too,
// not just the values.
std::string compact(const json::Value& v) { return json::Encode(v, json::Style::Compact); }

template <class T>
std::string listJSON(const std::vector<T>& items) {
  json::Array a;
  for (const auto& i : items) a.push_back(ToJSON(i));
  return compact(a);
}

// A fresh home (the signer keeps its key there), an in-memory keyring and a fake platform that
// serves the registry under /registry.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to run before the variables are changed below, or the test's own values would be saved
    // and restored.
    for (const char* name : {"HOME", "QUORIX_REGISTRY_URL", "QUORIX_PLATFORM_URL"}) saved_.emplace_back(name, getenvOpt(name));
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("QUORIX_REGISTRY_URL");
    ::unsetenv("QUORIX_PLATFORM_URL");
    // A new in-memory keyring per test, so no key is carried over from one test to the next.
    keyring::SetDefault(std::make_shared<keyring::Memory>());
  }
  // Runs before the fixture's members are destroyed, so HOME is put back while the temporary
  // folder still exists.
  void TearDown() override {
    for (const auto& [name, v] : saved_) restoreEnv(name, v);
    keyring::SetDefault(nullptr);
  }

  // A person: user id and email, but no agent id. HeadersAndDeviceProof relies on the difference
  // from agent() below.
  static auth::Credentials user() {
    auth::Credentials c;
    c.AccessToken = "at-user";
    c.UserEmail = "ann@example.com";
    c.UserID = "u1";
    c.OrgID = "org-1";
    return c;
  }
  static auth::Credentials agent() {
    auth::Credentials c;
    c.AccessToken = "at-agent";
    c.AgentID = "ag-1";
    c.OrgID = "org-1";
    c.ClientID = "cid-1";
    return c;
  }
  // Gateway and platform are the same fake server; the path tells them apart, /registry/... for
  // the registry and /v1/identity/... for the identity API. Each call builds a new client.
  Client client(const auth::Credentials& c = user()) { return NewClientForPlatform(fake.URL(), fake.URL(), c); }

  TempDir home;
  FakePlatform fake;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The first server fills every field and adds an unknown key, "extra"; the second has only id,
// name and status. Together they cover ignored keys and missing ones.
const std::string kServersBody =
    R"({"servers":[{"id":"s1","name":"github","displayName":"GitHub","description":"Code","serverType":"remote","status":"active","endpoint":"https://gh","tools":[{"name":"search","description":"find"},{"name":"plain"}],"toolCount":2,"extra":1},)"
    R"({"id":"s2","name":"jira","status":"paused"}],"total":2})";
// What kServersBody prints as: "extra" is gone, the second server's missing strings appear as "",
// and its tools and toolCount are left out.
const std::string kServersJSON =
    R"([{"id":"s1","name":"github","displayName":"GitHub","description":"Code","serverType":"remote","status":"active","endpoint":"https://gh","tools":[{"name":"search","description":"find"},{"name":"plain"}],"toolCount":2},)"
    R"({"id":"s2","name":"jira","displayName":"","description":"","serverType":"","status":"paused","endpoint":""}])";

// One registry operation: its route, and its result printed as JSON (or the error's text).
struct RegistryOp {
  // Also the wording the client puts into its error texts, so it has to match them letter for
  // letter.
  const char* name;
  const char* method;
  const char* path;
  // The string is the printed result when the error is null, and empty otherwise.
  std::function<std::pair<std::string, error>(const Client&)> call;
};

// T must be spelled out at the call, because a std::function parameter can't be deduced from a
// lambda.
template <class T>
std::pair<std::string, error> shown(const Result<T>& r, std::function<std::string(const T&)> print) {
  if (!r.ok()) return {"", r.err()};
  return {print(*r), nullptr};
}

// Arguments are mostly empty, since the loops using this table look at status, parsing and
// cancellation, not at parameters. Reporting and listing the inventory share a path and differ
// only in method.
std::vector<RegistryOp> registryOps() {
  return {
      {"list servers", "GET", "/registry/servers",
       [](const Client& c) { return shown<std::vector<Server>>(c.ListServers(), listJSON<Server>); }},
      {"list my servers", "GET", "/registry/me/servers",
       [](const Client& c) { return shown<std::vector<MyServer>>(c.MyServers(), listJSON<MyServer>); }},
      {"report inventory", "POST", "/registry/audit/inventory",
       [](const Client& c) {
         return shown<InventoryReportResult>(c.ReportInventory("dev-1", "", {}), [](const InventoryReportResult& r) {
           return std::to_string(r.Received) + "/" + std::to_string(r.Removed);
         });
       }},
      {"list fleet", "GET", "/registry/audit/inventory",
       [](const Client& c) { return shown<FleetListResponse>(c.ListFleet("", ""), [](const auto& r) { return compact(ToJSON(r)); }); }},
      {"get usage breakdown", "GET", "/registry/usage/breakdown",
       [](const Client& c) {
         return shown<UsageBreakdownResponse>(c.GetUsageBreakdown(""), [](const auto& r) { return compact(ToJSON(r)); });
       }},
  };
}

// Five operations times four replies. Only status 200 counts as success here: even 201 with a
// valid body fails. 404 has no row because MyServers answers it with a fallback, tested
// separately.
TEST_F(APITest, RegistryStatusRules) {
  // The same status and body rules hold for every registry operation.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {{401, "{}"}, "unauthorized — run 'quorix login' to re-authenticate"},
      {{500, "boom"}, "%s failed with status 500"},
      {{201, "{}"}, "%s failed with status 201"},
      {{403, ""}, "%s failed with status 403"},
  };
  for (const auto& op : registryOps()) {
    for (const auto& [reply, want] : cases) {
      // Clears the previous round, so the reply scripted next is the only one in play.
      fake.Reset();
      fake.Script(op.method, op.path, {reply});
      auto [out, err] = op.call(client());
      ASSERT_TRUE(err) << op.name;
      std::string expected = want;
      // Fills in the operation's name, giving for example "list fleet failed with status 500". The
      // 401 text has no placeholder and stays the same for every operation.
      if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, op.name);
      EXPECT_EQ(errors::Text(err), expected) << op.name << " " << reply.status;
      EXPECT_EQ(errors::Is(err, ErrUnauthorized), reply.status == 401);
    }
  }
}

// The status is 200 throughout, so the failure has to come from the body. The text starts with the
// operation's own prefix and names the innermost field: a bad name inside a server's tools is
// reported as "name", without the path to it.
TEST_F(APITest, RegistryRepliesThatDoNotParse) {
  struct Case {
    const char* op;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"list servers", "{", "parse servers response: unexpected end of JSON input"},
      {"list servers", R"({"servers":{}})", R"(parse servers response: json: cannot unmarshal object into field "servers" of type list)"},
      {"list servers", R"({"servers":[{"tools":[{"name":3}]}]})",
       R"(parse servers response: json: cannot unmarshal number into field "name" of type string)"},
      {"list my servers", R"({"servers":[{"access":"yes"}]})", R"(parse my servers: json: cannot unmarshal string into field "access" of type bool)"},
      {"report inventory", "[", "parse inventory response: unexpected end of JSON input"},
      {"list fleet", R"({"total":1.5})", R"(parse fleet response: json: cannot unmarshal number into field "total" of type int64: not an integer)"},
      {"get usage breakdown", R"({"items":[{"invocations":"4"}]})",
       R"(parse usage breakdown: json: cannot unmarshal string into field "invocations" of type int64)"},
  };
  auto ops = registryOps();
  for (const auto& c : cases) {
    // The entry found is dereferenced straight away, so a case's op must be one of the names in
    // registryOps.
    auto op = std::find_if(ops.begin(), ops.end(), [&](const RegistryOp& o) { return std::string(o.name) == c.op; });
    fake.Reset();
    fake.Script(op->method, op->path, {{200, c.body}});
    auto [out, err] = op->call(client());
    EXPECT_EQ(errors::Text(err), c.want) << c.body;
  }
}

// Without an organization the registry operations must stop before the network. No registry reply
// is scripted, and the empty request list after the loop proves that nothing was sent.
TEST_F(APITest, NoOrganizationFailsBeforeSending) {
  auto creds = user();
  creds.OrgID.clear();
  for (const auto& op : registryOps()) {
    auto [out, err] = op.call(client(creds));
    EXPECT_EQ(errors::Text(err), std::string(op.name) + ": your login has no Brisel organization — finish setup at " + kWebAppURL +
                                     ", then run 'quorix login' again");
    EXPECT_TRUE(errors::Is(err, ErrNoOrganization));
  }
  EXPECT_TRUE(fake.Requests().empty());
  // The identity API does not need an organisation.
  fake.Script("GET", "/v1/identity/devices", {{200, R"({"devices":[]})"}});
  EXPECT_TRUE(client(creds).ListDevices().ok());
  EXPECT_EQ(fake.Calls("GET", "/v1/identity/devices"), 1);
}

// MyServers returns servers the user can't use as well, with access false; UsableServers keeps
// only those with access true, in the same order. Of s1, s2 and s3 here, s2 and s3 remain.
TEST_F(APITest, ServersAndAccess) {
  fake.Script("GET", "/registry/servers", {{200, kServersBody}});
  auto all = client().ListServers();
  ASSERT_TRUE(all.ok()) << errors::Text(all.err());
  EXPECT_EQ(listJSON(*all), kServersJSON);

  fake.Script("GET", "/registry/me/servers",
              {{200, R"({"servers":[{"server":{"id":"s1","name":"a"},"access":false},{"server":{"id":"s2","name":"b"},"access":true},)"
                     R"({"server":{"id":"s3","name":"c"},"access":true}]})"}});
  auto mine = client().MyServers();
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(listJSON(*mine),
            R"([{"id":"s1","name":"a","displayName":"","description":"","serverType":"","status":"","endpoint":"","access":false},)"
            R"({"id":"s2","name":"b","displayName":"","description":"","serverType":"","status":"","endpoint":"","access":true},)"
            R"({"id":"s3","name":"c","displayName":"","description":"","serverType":"","status":"","endpoint":"","access":true}])");
  // The route was scripted with one reply, which also answers this second request.
  auto usable = client().UsableServers();
  ASSERT_TRUE(usable.ok());
  ASSERT_EQ(usable->size(), 2u);
  EXPECT_EQ((*usable)[0].ID, "s2");
  EXPECT_EQ((*usable)[1].ID, "s3");
}

// A 404 from /me/servers makes the client ask /servers instead and mark every server found there
// as accessible, with its tool list intact. UsableServers then returns both.
TEST_F(APITest, MyServersFallsBackWhenTheRegistryHasNoSuchEndpoint) {
  fake.Script("GET", "/registry/me/servers", {{404, "not here"}});
  fake.Script("GET", "/registry/servers", {{200, kServersBody}});
  auto mine = client().MyServers();
  ASSERT_TRUE(mine.ok()) << errors::Text(mine.err());
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_TRUE((*mine)[0].Access);
  EXPECT_TRUE((*mine)[1].Access);
  EXPECT_EQ((*mine)[0].Tools.size(), 2u);
  auto usable = client().UsableServers();
  ASSERT_TRUE(usable.ok());
  EXPECT_EQ(usable->size(), 2u);

  // The fallback's own failure comes back as ListServers words it.
  fake.Script("GET", "/registry/servers", {{500, ""}});
  // Scripting the route again replaced its earlier reply, while /me/servers still answers 404. The
  // text therefore says "list servers", not "list my servers".
  EXPECT_EQ(errors::Text(client().MyServers().err()), "list servers failed with status 500");
}

// Three rates: 3 of 4 gives 75, 0 invocations gives 0 without dividing, and 1 of 3 pins the order
// of the arithmetic. The idle entry also lacks its denied, error and latency figures, which print
// as 0.
TEST_F(APITest, UsageSuccessRate) {
  fake.Script("GET", "/registry/usage/breakdown",
              {{200, R"({"groupBy":"server","items":[)"
                     R"({"key":"github","keyId":"s1","invocations":4,"successCount":3,"deniedCount":1,"errorCount":0,"avgLatencyMs":12.5},)"
                     R"({"key":"idle","keyId":"s2","invocations":0,"successCount":0},)"
                     R"({"key":"thirds","keyId":"s3","invocations":3,"successCount":1,"errorCount":2,"avgLatencyMs":100}]})"}});
  auto r = client().GetUsageBreakdown("");
  ASSERT_TRUE(r.ok()) << errors::Text(r.err());
  EXPECT_EQ(compact(ToJSON(*r)),
            R"({"groupBy":"server","items":[)"
            R"({"id":"s1","name":"github","invocations":4,"successRate":75,"deniedCount":1,"errorCount":0,"avgLatencyMs":12.5},)"
            R"({"id":"s2","name":"idle","invocations":0,"successRate":0,"deniedCount":0,"errorCount":0,"avgLatencyMs":0},)"
            // 1/3 first, then times 100: ...333, not 100/3's ...336.
            R"({"id":"s3","name":"thirds","invocations":3,"successRate":33.33333333333333,"deniedCount":0,"errorCount":2,"avgLatencyMs":100}]})");

  // A reply without "items" prints an empty list here, unlike the fleet list, which prints null.
  fake.Script("GET", "/registry/usage/breakdown", {{200, R"({"groupBy":"tool"})"}});
  r = client().GetUsageBreakdown("tool");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(compact(ToJSON(*r)), R"({"groupBy":"tool","items":[]})");
}

// The limit comes first and an empty filter is left out altogether. Values are form-encoded: a
// space becomes +, & becomes %26 and = becomes %3D, so "a&b=c" stays a single value.
TEST_F(APITest, QueryEscaping) {
  fake.Script("GET", "/registry/audit/inventory", {{200, R"({"items":[],"total":0})"}});
  fake.Script("GET", "/registry/usage/breakdown", {{200, "{}"}});
  auto c = client();
  ASSERT_TRUE(c.ListFleet("", "").ok());
  ASSERT_TRUE(c.ListFleet("mcp server", "").ok());
  ASSERT_TRUE(c.ListFleet("", "a&b=c").ok());
  ASSERT_TRUE(c.ListFleet("skill", "all").ok());
  // An empty grouping is sent as groupBy=server, not as an empty parameter.
  ASSERT_TRUE(c.GetUsageBreakdown("").ok());
  ASSERT_TRUE(c.GetUsageBreakdown("tool name&x").ok());
  std::vector<std::string> queries;
  // Requests are recorded in the order they arrive, so the expected list follows the order of the
  // calls above.
  for (const auto& r : fake.Requests()) queries.push_back(r.query);
  EXPECT_EQ(queries, (std::vector<std::string>{"limit=200", "limit=200&itemType=mcp+server", "limit=200&status=a%26b%3Dc",
                                               "limit=200&itemType=skill&status=all", "groupBy=server", "groupBy=tool+name%26x"}));
}

TEST_F(APITest, FleetKeepsAMissingListApartFromAnEmptyOne) {
  // Two replies for one route are served in turn: the first call gets the missing list, the second
  // the empty one.
  fake.Script("GET", "/registry/audit/inventory", {{200, R"({"total":3})"}, {200, R"({"items":[],"total":0})"}});
  auto none = client().ListFleet("", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(compact(ToJSON(*none)), R"({"items":null,"total":3})");
  auto empty = client().ListFleet("", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(compact(ToJSON(*empty)), R"({"items":[],"total":0})");

  // The first item has only the keys that are printed regardless, the second has all of them. The
  // expected output equals the input, so a key lost in reading or writing shows up here.
  fake.Script("GET", "/registry/audit/inventory",
              {{200, R"({"items":[{"id":"f1","userId":"u1","deviceId":"d1","client":"cursor","itemType":"mcp_server","name":"gh","managed":false,)"
                     R"("enabled":true,"status":"active","firstSeenAt":"a","lastSeenAt":"b"},)"
                     R"({"id":"f2","userId":"u2","userEmail":"e@x","deviceId":"d2","hostname":"h","client":"claude-code","itemType":"plugin",)"
                     R"("name":"p","endpoint":"http://e","transport":"http","managed":true,"version":"1","detail":"dd","enabled":false,)"
                     R"("status":"removed","removedAt":"c","firstSeenAt":"a","lastSeenAt":"b"}],"total":2})"}});
  auto two = client().ListFleet("", "");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(compact(ToJSON(*two)),
            R"({"items":[{"id":"f1","userId":"u1","deviceId":"d1","client":"cursor","itemType":"mcp_server","name":"gh","managed":false,)"
            R"("enabled":true,"status":"active","firstSeenAt":"a","lastSeenAt":"b"},)"
            R"({"id":"f2","userId":"u2","userEmail":"e@x","deviceId":"d2","hostname":"h","client":"claude-code","itemType":"plugin",)"
            R"("name":"p","endpoint":"http://e","transport":"http","managed":true,"version":"1","detail":"dd","enabled":false,)"
            R"("status":"removed","removedAt":"c","firstSeenAt":"a","lastSeenAt":"b"}],"total":2})");
}

TEST_F(APITest, InventoryReportBody) {
  fake.Script("POST", "/registry/audit/inventory", {{200, R"({"received":2,"removed":1})"}});
  // The values are positional: client, type, name, endpoint, transport, managed, version, detail,
  // enabled, install time. Neighbouring strings swapped in the struct would still compile and end
  // up under the wrong key.
  InventoryItem server{"cursor", "mcp_server", "gh", "https://x/<a>", "http", true, "", "", true, ""};
  InventoryItem skill{"claude-code", "skill", "s", "", "", false, "1.0", "does things", false, "2024-01-01T00:00:00Z"};
  // The empty host name must not appear in the body.
  auto r = client().ReportInventory("dev-1", "", {server, skill});
  ASSERT_TRUE(r.ok()) << errors::Text(r.err());
  EXPECT_EQ(r->Received, 2);
  EXPECT_EQ(r->Removed, 1);
  auto sent = fake.Requests("POST", "/registry/audit/inventory");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"deviceId":"dev-1","items":[{"client":"cursor","itemType":"mcp_server","name":"gh","endpoint":"https://x/\u003ca\u003e",)"
            R"("transport":"http","managed":true,"enabled":true},{"client":"claude-code","itemType":"skill","name":"s","version":"1.0",)"
            R"("detail":"does things","enabled":false,"installedAt":"2024-01-01T00:00:00Z"}]})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
}

TEST_F(APITest, HeadersAndDeviceProof) {
  fake.Script("GET", "/registry/servers", {{200, "{}"}});
  fake.Script("POST", "/registry/audit/inventory", {{200, "{}"}});
  fake.Script("GET", "/v1/identity/devices", {{200, "{}"}});

  // A person: every registry request carries a proof the platform can verify, GET included.
  auto c = client(user());
  ASSERT_TRUE(c.ListServers().ok());
  ASSERT_TRUE(c.ReportInventory("d", "h", {}).ok());
  ASSERT_TRUE(c.ListDevices().ok());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Only the first two requests went to the registry; the third is the identity call, which
  // follows other rules and is checked below.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(reqs[i].ProofOK()) << reqs[i].method << " " << reqs[i].proof_error;
    EXPECT_EQ(reqs[i].Header("Authorization"), "Bearer at-user");
    EXPECT_EQ(reqs[i].Header("X-Organization-Id"), "org-1");
  }
  // Content-Type goes only with a body, so the GET has none and the POST does.
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  // The identity API gets the bearer token only.
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer at-user");
  EXPECT_FALSE(reqs[2].has_proof);
  EXPECT_FALSE(reqs[2].HasHeader("X-Organization-Id"));
  EXPECT_FALSE(reqs[2].HasHeader("Content-Type"));
  // The proofs were made with the device key kept in the home folder or keyring.
  EXPECT_EQ(reqs[0].proof_jkt, reqs[1].proof_jkt);

  // An agent proves nothing.
  fake.Reset();
  fake.Script("GET", "/registry/servers", {{200, "{}"}});
  fake.Script("POST", "/registry/audit/inventory", {{200, "{}"}});
  auto a = client(agent());
  ASSERT_TRUE(a.ListServers().ok());
  ASSERT_TRUE(a.ReportInventory("d", "h", {}).ok());
  for (const auto& r : fake.Requests()) {
    EXPECT_FALSE(r.has_proof);
    EXPECT_EQ(r.Header("Authorization"), "Bearer at-agent");
    EXPECT_EQ(r.Header("X-Organization-Id"), "org-1");
  }
}

// Checks where each base URL comes from. By default the registry is the gateway plus /registry;
// QUORIX_REGISTRY_URL replaces that whole base, so /registry is not appended to it. Trailing
// slashes are cut, however many there are.
TEST_F(APITest, Bases) {
  fake.Script("GET", "/registry/servers", {{200, "{}"}});
  fake.Script("GET", "/reg/servers", {{200, "{}"}});
  fake.Script("GET", "/api/v1/identity/devices", {{200, "{}"}});

  // Trailing "/" on the gateway and the platform URL.
  auto c = NewClientForPlatform(fake.URL() + "/", fake.URL() + "/api//", user());
  EXPECT_EQ(c.registryURL, fake.URL() + "/registry");
  EXPECT_EQ(c.platformURL, fake.URL() + "/api");
  ASSERT_TRUE(c.ListServers().ok());
  ASSERT_TRUE(c.ListDevices().ok());

  ::setenv("QUORIX_REGISTRY_URL", (fake.URL() + "/reg/").c_str(), 1);
  ::setenv("QUORIX_PLATFORM_URL", "http://platform.invalid/api/", 1);
  // The .invalid hosts can't resolve, so the ListServers call below succeeds only if the registry
  // variable took precedence over the gateway.
  auto e = NewClient("http://gateway.invalid", user());
  EXPECT_EQ(e.registryURL, fake.URL() + "/reg");
  EXPECT_EQ(e.platformURL, "http://platform.invalid/api");
  ASSERT_TRUE(e.ListServers().ok());
  // An explicit platform URL wins over the environment.
  EXPECT_EQ(NewClientForPlatform("g", "http://p/", user()).platformURL, "http://p");

  ::setenv("QUORIX_REGISTRY_URL", "", 1);
  ::unsetenv("QUORIX_PLATFORM_URL");
  // The registry variable is now set but empty, which counts as not set, and the platform variable
  // is gone, so the default applies.
  auto d = NewClient("https://gw.example//", user());
  EXPECT_EQ(d.registryURL, "https://gw.example/registry");
  EXPECT_EQ(d.platformURL, kDefaultPlatformURL);

  std::vector<std::string> paths;
  for (const auto& r : fake.Requests()) paths.push_back(r.path);
  // The third path comes from the client built with the environment override; the later clients
  // are only inspected and send nothing.
  EXPECT_EQ(paths, (std::vector<std::string>{"/registry/servers", "/api/v1/identity/devices", "/reg/servers"}));
}

// Checks the default limit of 30 s first, then that a shorter one really ends a request for both
// APIs.
TEST_F(APITest, RequestTimeLimit) {
  auto c = client();
  // The client holds its HTTP client by a more general type, so a cast is needed to read the
  // limit.
  auto own = std::dynamic_pointer_cast<brisel::httpx::Client>(c.httpClient);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->timeout(), 30000ms);

  // Replies take 3 s against a limit of 100 ms. The 2 s bound below lies between the two, so it
  // fails if the client waits for the reply.
  fake.Script("GET", "/registry/servers", {{200, "{}", 3s}});
  fake.Script("GET", "/v1/identity/devices", {{200, "{}", 3s}});
  c.httpClient = std::make_shared<brisel::httpx::Client>(100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c.ListServers();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(errors::Is(r.err(), brisel::httpx::ErrClientTimeout));
  EXPECT_EQ(errors::Text(r.err()), "list servers: execute request: Get \"" + fake.URL() +
                                       "/registry/servers\": client time limit exceeded: no complete reply within 100ms");
  // Identity errors carry no operation name, so this text starts at "execute request" where the
  // registry one has "list servers: " in front.
  auto d = c.ListDevices();
  EXPECT_EQ(errors::Text(d.err()), "execute request: Get \"" + fake.URL() +
                                       "/v1/identity/devices\": client time limit exceeded: no complete reply within 100ms");
}

// A client handed a context (serve's loops) ends every request when that context ends, long before
// its own 30 s limit.
TEST_F(APITest, RequestsEndWithTheClientsContext) {
  for (const auto& op : registryOps()) {
    SCOPED_TRACE(op.name);
    // The reply takes 3 s, so the call is still waiting when the cancel comes after 100 ms.
    fake.Script(op.method, op.path, {{200, "{}", 3s}});
    auto c = client();
    auto [ctx, cancel] = brisel::httpx::Context::WithCancel(brisel::httpx::Context::Background());
    c.ctx = ctx;
    // The call blocks this thread, so the cancel has to come from another one. The init capture is
    // there because C++17 does not let a lambda capture a structured binding directly.
    std::thread stopper([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto [out, err] = op.call(c);
    // Joined before the checks: an ASSERT that returned early with the thread still joinable would
    // end the whole program.
    stopper.join();
    // Well below both the 3 s reply and the client's own limit, so only the cancel can explain an
    // end this early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_TRUE(err);
    const std::string text = errors::Text(err);
    EXPECT_EQ(text.rfind(std::string(op.name) + ": execute request: ", 0), 0u) << text;
    // ": context canceled" is 18 characters long, so this compares exactly the end of the text.
    EXPECT_EQ(text.substr(text.size() - 18), ": context canceled") << text;
  }
}

// The identity API has a looser status rule than the registry: 201, 204 and even 399 pass, and 400
// fails. Its errors name the method and path instead of an operation.
TEST_F(APITest, IdentityOperations) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Reply reply;
    std::function<std::string(const Client&)> call;
    std::string want;
  };
  auto text = [](const error& err) { return "error: " + errors::Text(err); };
  // These helpers flatten a result into one string, so that a single table can hold successes and
  // failures of different types. They capture text by reference, which works because they are used
  // only inside this test.
  auto enrollMFA = [&](const Client& c) {
    auto r = c.EnrollMFA();
    return r.ok() ? r->FactorID + "|" + r->Secret + "|" + r->QRCode + "|" + r->URI : text(r.err());
  };
  auto challenge = [&](const Client& c) {
    auto r = c.ChallengeMFA("f-1");
    return r.ok() ? r->ChallengeID + "|" + r->ExpiresAt : text(r.err());
  };
  // The reply is scripted, so the arguments have no effect on the result; IdentityRequestBodies
  // checks how they are sent.
  auto enroll = [&](const Client& c) {
    auto r = c.EnrollDevice("dev-1", R"({"kty":"EC"})", "ch-1", "123456", "laptop");
    return r.ok() ? compact(ToJSON(*r)) : text(r.err());
  };
  auto list = [&](const Client& c) {
    auto r = c.ListDevices();
    if (!r.ok()) return text(r.err());
    // The first star opens the result and the second the optional list. "nil" stands for a reply
    // without a list, which an empty list would print as [].
    return *r ? listJSON(**r) : std::string("nil");
  };
  auto revoke = [&](const Client& c) {
    // Revoking returns only an error; null means it worked, even with the empty body of a 204.
    auto err = c.RevokeDevice("dk-1");
    return err ? text(err) : std::string("ok");
  };
  const std::vector<Case> cases = {
      {"enroll mfa", "POST", "/v1/identity/mfa/enroll", {200, R"({"factor_id":"f","secret":"S","qr_code":"Q","uri":"U","x":1})"}, enrollMFA,
       "f|S|Q|U"},
      {"enroll mfa 404", "POST", "/v1/identity/mfa/enroll", {404, "{}"}, enrollMFA,
       "error: POST /v1/identity/mfa/enroll failed with status 404"},
      {"enroll mfa bad body", "POST", "/v1/identity/mfa/enroll", {200, "nope"}, enrollMFA,
       "error: decode response: invalid character 'o' in literal null (expecting 'u')"},
      {"challenge", "POST", "/v1/identity/mfa/challenge", {200, R"({"challenge_id":"c","expires_at":"e"})"}, challenge, "c|e"},
      {"challenge 399", "POST", "/v1/identity/mfa/challenge", {399, R"({"challenge_id":"c"})"}, challenge, "c|"},
      {"challenge 400", "POST", "/v1/identity/mfa/challenge", {400, "{}"}, challenge,
       "error: POST /v1/identity/mfa/challenge failed with status 400"},
      {"enroll device", "POST", "/v1/identity/devices",
       {201, R"({"id":"dk","device_id":"dev-1","jkt":"J","name":"laptop","status":"active","created_at":"t"})"}, enroll,
       R"({"id":"dk","device_id":"dev-1","jkt":"J","name":"laptop","status":"active","last_used_at":"","created_at":"t"})"},
      {"enroll device wrong type", "POST", "/v1/identity/devices", {200, R"({"id":7})"}, enroll,
       R"(error: decode response: json: cannot unmarshal number into field "id" of type string)"},
      {"list", "GET", "/v1/identity/devices", {200, R"({"devices":[{"id":"a","name":"n"}]})"}, list,
       R"([{"id":"a","device_id":"","jkt":"","name":"n","status":"","last_used_at":"","created_at":""}])"},
      {"list without devices", "GET", "/v1/identity/devices", {200, "{}"}, list, "nil"},
      {"list 500", "GET", "/v1/identity/devices", {500, ""}, list, "error: GET /v1/identity/devices failed with status 500"},
      {"revoke 204", "DELETE", "/v1/identity/devices/dk-1", {204, ""}, revoke, "ok"},
      {"revoke 404", "DELETE", "/v1/identity/devices/dk-1", {404, "{}"}, revoke,
       "error: DELETE /v1/identity/devices/dk-1 failed with status 404"},
  };
  for (const auto& tc : cases) {
    fake.Reset();
    fake.Script(tc.method, tc.path, {tc.reply});
    EXPECT_EQ(tc.call(client()), tc.want) << tc.name;
    // One call exactly, for the failures too: the client does not retry a 500 or a 404.
    EXPECT_EQ(fake.Calls(tc.method, tc.path), 1) << tc.name;
  }
}

// Walks through a whole enrolment, where each step feeds the next: the factor id goes into the
// challenge, and the challenge id goes with the code and the public key into the device request.
// It then compares the bodies byte for byte.
TEST_F(APITest, IdentityRequestBodies) {
  // Answers the identity routes on the same fake server. The code and token given here are the
  // ones the client sends below.
  brisel::fakes::FakeIdentity identity(fake, {.code = "123456", .access_token = "at-user"});
  auto c = client();
  auto factor = c.EnrollMFA();
  ASSERT_TRUE(factor.ok()) << errors::Text(factor.err());
  auto ch = c.ChallengeMFA(factor->FactorID);
  ASSERT_TRUE(ch.ok()) << errors::Text(ch.err());
  auto key = brisel::deviceproof::GenerateKey();
  ASSERT_TRUE(key.ok());
  auto jwk = deviceauth::PublicKeyJWK(*key);
  ASSERT_TRUE(jwk.ok());
  auto dk = c.EnrollDevice("dev-1", *jwk, ch->ChallengeID, "123456", "my <laptop>");
  ASSERT_TRUE(dk.ok()) << errors::Text(dk.err());
  // The thumbprint in the reply must be that of the key generated above, which shows that the
  // public key arrived intact.
  EXPECT_EQ(dk->JKT, brisel::deviceproof::PublicJWK(*key)->Thumbprint());
  EXPECT_EQ(dk->Name, "my <laptop>");

  auto challenges = fake.Requests("POST", "/v1/identity/mfa/challenge");
  ASSERT_EQ(challenges.size(), 1u);
  EXPECT_EQ(challenges[0].body, R"({"factor_id":")" + factor->FactorID + R"("})");
  EXPECT_EQ(challenges[0].Header("Content-Type"), "application/json");
  auto enrolments = fake.Requests("POST", "/v1/identity/devices");
  ASSERT_EQ(enrolments.size(), 1u);
  // Keys sorted; the JWK travels as a JSON string.
  std::string quoted;
  // The JWK is itself JSON and full of quotes, so it is escaped the way the client's encoder would
  // do it before it goes into the expected body.
  json::AppendQuoted(quoted, *jwk);
  EXPECT_EQ(enrolments[0].body, R"({"challenge_id":")" + ch->ChallengeID + R"(","code":"123456","device_id":"dev-1",)" +
                                    R"("name":"my \u003claptop\u003e","public_key_jwk":)" + quoted + "}");
  // Enrolling a factor sends no Content-Type, although it is a POST.
  EXPECT_FALSE(fake.Requests("POST", "/v1/identity/mfa/enroll")[0].HasHeader("Content-Type"));
}

// An id must stay one path segment below /devices/, whatever characters it holds; otherwise
// "../../mfa/enroll" could turn a revocation into a call on another route.
TEST_F(APITest, RevokeAddressesExactlyOneDevice) {
  // Accepts a DELETE anywhere under the identity prefix, so a wrongly built path would be recorded
  // and show up in the comparison.
  fake.HandlePrefix("DELETE", "/v1/identity/", [](const Recorded&) { return Reply(204, ""); });
  auto c = client();
  for (const char* id : {"dk-1", "../../mfa/enroll", "..", ".", "a b?c=d#e", "x/y"}) ASSERT_FALSE(c.RevokeDevice(id)) << id;
  std::vector<std::string> targets;
  // The target is compared in its escaped form, since decoding would turn %2F back into a slash
  // and hide the difference.
  for (const auto& r : fake.Requests()) targets.push_back(r.target);
  // Dots need escaping only when they are the entire id, because URL handling resolves a bare "."
  // or ".." segment; inside a longer segment they stay. A space becomes %20 here, not the + used
  // in queries.
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/identity/devices/dk-1", "/v1/identity/devices/..%2F..%2Fmfa%2Fenroll",
                                               "/v1/identity/devices/%2E%2E", "/v1/identity/devices/%2E",
                                               "/v1/identity/devices/a%20b%3Fc=d%23e", "/v1/identity/devices/x%2Fy"}));
  // An empty id would be the collection itself.
  fake.Reset();
  // Refused before sending, as the empty request list below confirms.
  EXPECT_EQ(errors::Text(c.RevokeDevice("")), "a device id is required");
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace quorix::api
