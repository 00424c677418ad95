// The real program on a session bus whose keyring has only its session collection (run under
// with_session_collection_only.sh): nothing can be stored there, so the device key goes to its file
// and signed calls work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/fakes/fake_platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using brisel::fakes::FakePlatform;
using brisel::testsupport::TempDir;

TEST(SessionCollectionOnly, SignedCallsUseTheKeyFile) {
  TempDir home{"quorix_keyring"};
  FakePlatform fake;
  fake.Script("GET", "/registry/me/servers",
              {{200, R"({"servers":[{"server":{"id":"s1","name":"github","status":"active"},"access":true}]})"}});
  home.Write(".quorix/credentials",
             "access_token: at-1\nrefresh_token: rt-1\nexpires_at: 2099-01-01T00:00:00Z\nuser_email: ann@example.com\n"
             "user_id: u1\norg_id: org-1\n");
  brisel::testsupport::RunOptions opts;
  opts.env = {{"HOME", home.path()}, {"QUORIX_GATEWAY_URL", fake.URL()}, {"QUORIX_PLATFORM_URL", fake.URL()},
              {"QUORIX_REGISTRY_URL", std::nullopt}};
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under with_session_collection_only.sh";
  auto r = brisel::testsupport::Run({QUORIX_BIN, "servers", "--json"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("[\n  {\n    \"id\": \"s1\",", 0), 0u) << r.out;
  auto sent = fake.Requests("GET", "/registry/me/servers");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].ProofOK()) << sent[0].proof_error;

  struct stat st {};
  ASSERT_EQ(::stat((home / ".quorix/device-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second run signs with the same key.
  r = brisel::testsupport::Run({QUORIX_BIN, "servers", "--json"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  sent = fake.Requests("GET", "/registry/me/servers");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].proof_jkt, sent[0].proof_jkt);
}

}  // namespace
