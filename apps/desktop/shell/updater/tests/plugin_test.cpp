// The page's updater commands end to end: check, then download and install with progress on the
// page's channel, against the HTTPS test server and the pkexec stand-in.
#include "apps/desktop/shell/updater/plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "apps/desktop/shell/updater/tests/update_peers.hpp"

namespace brisel::updater {
namespace {

using nlohmann::json;
using testpeers::Answer;
using testpeers::FakeSystem;
using testing::HasSubstr;

// Each test starts with version 0.5.0 on offer to a running 0.4.7, correctly signed. Tests that
// need another answer replace it through Serve or server.Set before calling "check".
class UpdaterPluginTest : public testing::Test {
 protected:
  void SetUp() override {
    server.Set("/brisel.deb", Answer{200, package, {}});
    Serve(key.Sign(package, "brisel 0.5.0"));
  }

  // Can be called again to publish another signature, since Set replaces the answer at that path.
  // The path is the endpoint from Config with its three placeholders filled in, so the two must
  // change together.
  void Serve(const std::string& signature) {
    json manifest = {{"version", "0.5.0"},
                     {"notes", "Faster scans"},
                     {"platforms", {{"linux-x86_64", {{"url", server.Url("/brisel.deb")}, {"signature", signature}}}}}};
    server.Set("/updates/linux/x86_64/0.4.7", Answer{200, manifest.dump(), {}});
  }

  UpdaterConfig Config() const {
    UpdaterConfig c;
    c.endpoints = {server.Url("/updates/{{target}}/{{arch}}/{{current_version}}")};
    c.pubkey = key.pubkey();
    c.current_version = "0.4.7";
    c.ca_file = tls.ca_file;
    c.executable = system.Executable();
    c.pkexec = system.Pkexec();
    return c;
  }

  // Runs one command as the page would and waits for its answer; channel messages land in `messages`.
  shell::CommandReply Call(UpdaterPlugin& plugin, const std::string& command, const json& args) {
    // Shared with the reply callback, so the promise stays alive if the callback is called after
    // Call has given up waiting.
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    std::future<shell::CommandReply> done = answer->get_future();
    bool handled = plugin.Handle(
        command, args, [answer](shell::CommandReply r) { answer->set_value(std::move(r)); },
        [this](long long channel, const std::string& message) {
          // Guards the list while messages are appended; the tests read it once the command has
          // answered.
          std::lock_guard<std::mutex> lock(mutex);
          messages.emplace_back(channel, json::parse(message));
        });
    EXPECT_TRUE(handled) << command;
    // The limit turns a lost reply into a failed test instead of a hang. It throws because a gtest
    // ASSERT cannot leave a function that returns a value.
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no answer");
    return done.get();
  }

  const std::string& package = testpeers::DebPackage("0.5.0");
  testpeers::TestTls tls;
  // Must stay below `tls`: the server takes its address and loads its certificate files while
  // being constructed.
  testpeers::UpdateServer server{&tls};
  testpeers::SigningKey key;
  FakeSystem system{FakeSystem::Owner::Deb};
  std::mutex mutex;
  std::vector<std::pair<long long, json>> messages;
};

TEST_F(UpdaterPluginTest, CheckThenDownloadAndInstallReportsProgress) {
  UpdaterPlugin plugin(Config());
  shell::CommandReply found = Call(plugin, "check", json::object());
  ASSERT_TRUE(found.ok) << found.error;
  json record = json::parse(found.value_json);
  EXPECT_EQ(record["version"], "0.5.0");
  EXPECT_EQ(record["currentVersion"], "0.4.7");
  EXPECT_EQ(record["body"], "Faster scans");
  // Serve writes no "pub_date", so the page gets an explicit null.
  EXPECT_EQ(record["date"], nullptr);
  EXPECT_EQ(record["rawJson"]["version"], "0.5.0");
  ASSERT_TRUE(record["rid"].is_number_integer());

  // The rid from the check's record ties this command to the release found; 42 is the channel on
  // which the progress messages must then arrive.
  shell::CommandReply installed =
      Call(plugin, "download_and_install", {{"rid", record["rid"]}, {"onEvent", "__CHANNEL__:42"}});
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(installed.value_json, "null");
  EXPECT_THAT(system.PkexecArgs(), testing::ElementsAre("/usr/bin/dpkg", "-i", testing::StartsWith("/proc/")));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary packages of some 200
  // kB.
  EXPECT_TRUE(system.Installed() == package) << "pkexec was handed other bytes";

  // Started, at least one Progress, and Finished.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().second, (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(messages.back().second, json::parse(R"({"event":"Finished"})"));
  // The chunk lengths have to add up to the package size announced in Started, so no piece is
  // reported twice or dropped.
  std::size_t received = 0;
  for (const auto& [channel, message] : messages) {
    EXPECT_EQ(channel, 42);
    if (message["event"] == "Progress") received += message["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());
}

TEST_F(UpdaterPluginTest, SeparateDownloadThenInstall) {
  UpdaterPlugin plugin(Config());
  json record = json::parse(Call(plugin, "check", json::object()).value_json);
  json rid = {{"rid", record["rid"]}};
  // Installing too early must fail without using up the rid, which the download and second install
  // below still need.
  shell::CommandReply early = Call(plugin, "install", rid);
  EXPECT_EQ(early.error, "The update has not been downloaded.");
  ASSERT_TRUE(Call(plugin, "download", rid).ok);
  // Downloading alone must not ask for administrator rights.
  EXPECT_FALSE(system.PkexecRan());
  shell::CommandReply installed = Call(plugin, "install", rid);
  EXPECT_TRUE(installed.ok) << installed.error;
  EXPECT_TRUE(system.Installed() == package) << "pkexec was handed other bytes";
}

TEST_F(UpdaterPluginTest, RefusedSignatureInstallsNothing) {
  testpeers::SigningKey other;
  // The signature is well formed and fits the package, but its key is not the configured one.
  Serve(other.Sign(package, "brisel 0.5.0"));
  UpdaterPlugin plugin(Config());
  json record = json::parse(Call(plugin, "check", json::object()).value_json);
  shell::CommandReply installed = Call(plugin, "download_and_install", {{"rid", record["rid"]}});
  EXPECT_FALSE(installed.ok);
  EXPECT_THAT(installed.error, HasSubstr("signed with another key"));
  EXPECT_FALSE(system.PkexecRan());
}

// Parsing is iterative, but printing the manifest again for the page recursed once per level.
TEST_F(UpdaterPluginTest, DeeplyNestedManifestIsRefusedAndTheNextCheckWorks) {
  // The manifest is otherwise acceptable, with "url" and "signature" at the top level, so the
  // 60000 nested arrays are what gets it refused.
  const std::string manifest = R"({"version":"0.5.0","url":")" + server.Url("/brisel.deb") +
                               R"(","signature":"c2ln","extra":)" + std::string(60000, '[') +
                               std::string(60000, ']') + "}";
  server.Set("/updates/linux/x86_64/0.4.7", Answer{200, manifest, {}});
  UpdaterPlugin plugin(Config());
  shell::CommandReply bomb = Call(plugin, "check", json::object());
  EXPECT_FALSE(bomb.ok);
  EXPECT_EQ(bomb.error, "the update manifest is nested more than 128 levels deep");

  // The same plugin object must go on to answer a normal check, which shows that the refusal left
  // it usable.
  Serve(key.Sign(package, "brisel 0.5.0"));
  shell::CommandReply found = Call(plugin, "check", json::object());
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(json::parse(found.value_json)["version"], "0.5.0");
}

TEST_F(UpdaterPluginTest, CheckWithNothingNewerAnswersNull) {
  // Nothing newer counts as success: the reply is ok and carries null, not an error.
  server.Set("/updates/linux/x86_64/0.4.7", Answer{204, "", {}});
  UpdaterPlugin plugin(Config());
  shell::CommandReply found = Call(plugin, "check", json::object());
  EXPECT_TRUE(found.ok) << found.error;
  EXPECT_EQ(found.value_json, "null");
}

TEST_F(UpdaterPluginTest, UnpackagedCopyFetchesNothing) {
  FakeSystem unowned(FakeSystem::Owner::Nobody);
  UpdaterConfig config = Config();
  config.executable = unowned.Executable();
  UpdaterPlugin plugin(config);
  json record = json::parse(Call(plugin, "check", json::object()).value_json);
  shell::CommandReply installed = Call(plugin, "download_and_install", {{"rid", record["rid"]}});
  EXPECT_THAT(installed.error, HasSubstr("not installed from a Debian or RPM package"));
  // The check may still ask for the manifest, but the refusal has to come before the package is
  // requested.
  for (const std::string& path : server.Requests()) EXPECT_NE(path, "/brisel.deb");
}

TEST_F(UpdaterPluginTest, BadArguments) {
  UpdaterPlugin plugin(Config());
  // Three different faults in the rid: missing, a string instead of a number, and a number that no
  // check handed out.
  EXPECT_THAT(Call(plugin, "download_and_install", json::object()).error, HasSubstr("invalid args `rid`"));
  EXPECT_THAT(Call(plugin, "install", {{"rid", "1"}}).error, HasSubstr("invalid args `rid`"));
  EXPECT_EQ(Call(plugin, "download", {{"rid", 99}}).error, "The update is no longer known; check for updates again.");
  // An unknown command is declined through the return value, and neither of the null callbacks may
  // be called.
  EXPECT_FALSE(plugin.Handle("restart", json::object(), nullptr, nullptr));
}

TEST(UpdaterPluginChannel, ChannelIdFromOnEvent) {
  // A result of -1 means no channel. The digits must be present, run to the end of the text and
  // fit a long long: the 20-digit number exceeds the maximum of 9223372036854775807.
  const std::pair<json, long long> cases[] = {
      {{{"onEvent", "__CHANNEL__:7"}}, 7},
      {{{"onEvent", "__CHANNEL__:"}}, -1},
      {{{"onEvent", "__CHANNEL__:7x"}}, -1},
      {{{"onEvent", "__CHANNEL__:99999999999999999999"}}, -1},
      {{{"onEvent", 7}}, -1},
      {json::object(), -1},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(UpdaterPlugin::ChannelId(args), want) << args.dump();
}

}  // namespace
}  // namespace brisel::updater
