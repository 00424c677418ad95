/*
 * Checks the settings functions against real files in a temporary home directory. The fixture
 * points HOME at a fresh directory for each test, so the paths that the code builds from the home
 * directory land there, and puts the old value back afterwards. Tests either write raw YAML and
 * load it, or change settings through the API and compare the file's exact text, mode or inode.
 * HOME belongs to the whole process, so these tests must not run in parallel threads.
 */
#include "cmd/quorix/internal/settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/osx/osx.hpp"

namespace quorix::settings {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/settings_test.XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so home_ can take the name only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* h = std::getenv("HOME");
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // HOME.
    oldHome_ = h ? h : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    fs::remove_all(home_);
  }
  std::string path() const { return home_ + "/.quorix/settings.yaml"; }
  void write(const std::string& body) {
    fs::create_directories(home_ + "/.quorix");
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // test calls Load.
    std::ofstream(path()) << body;
  }
  std::string read() const { return *brisel::osx::ReadFile(path()); }
  // Save puts a new file in place of the old one, so an unchanged inode number shows that nothing
  // was written. 0 stands for a file that cannot be examined.
  ino_t inode() const {
    struct stat st {};
    return ::stat(path().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string home_, oldHome_;
};

TEST_F(SettingsFile, MissingFileReadsAsDefaults) {
  auto s = Load();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ProxyPort, 7777);
  EXPECT_TRUE(s->ConfiguredClients.empty());
  EXPECT_EQ(s->DeviceID, "");
  EXPECT_FALSE(fs::exists(path())) << "loading never creates the file";
  EXPECT_EQ(brisel::json::Encode(ToJSON(*s), brisel::json::Style::Indent),
            "{\n  \"proxy_port\": 7777,\n  \"configured_clients\": null,\n  \"device_id\": \"\"\n}");
  EXPECT_EQ(s->ListenAddr(), "127.0.0.1:7777");
  EXPECT_EQ(s->ProxyURL(), "http://127.0.0.1:7777");
}

TEST_F(SettingsFile, ReadingEdgeCases) {
  struct Case {
    const char* name;
    const char* file;
    int64_t port;
    std::vector<std::string> clients;
    std::string device;
  };
  // Ports outside 1 to 65535 and a null port give 7777, with 65535 as the last value kept. The
  // other rows show that missing and unknown keys are not errors.
  const Case cases[] = {
      {"zero port", "proxy_port: 0\n", 7777, {}, ""},
      {"negative port", "proxy_port: -5\n", 7777, {}, ""},
      {"port above range", "proxy_port: 70000\n", 7777, {}, ""},
      {"highest port", "proxy_port: 65535\n", 65535, {}, ""},
      {"only a device id", "device_id: abc-123\n", 7777, {}, "abc-123"},
      {"unknown keys ignored", "other: [1, 2]\nproxy_port: 8080\n", 8080, {}, ""},
      {"flow list", "configured_clients: [cursor, zed]\n", 7777, {"cursor", "zed"}, ""},
      {"empty file", "", 7777, {}, ""},
      {"null port", "proxy_port: ~\n", 7777, {}, ""},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto s = Load();
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.err()->Text();
    EXPECT_EQ(s->ProxyPort, c.port) << c.name;
    EXPECT_EQ(s->ConfiguredClients, c.clients) << c.name;
    EXPECT_EQ(s->DeviceID, c.device) << c.name;
  }
}

TEST_F(SettingsFile, ReadingFailures) {
  struct Case {
    const char* name;
    const char* file;
  };
  // These fail while parsing or reading a typed key, unlike an out-of-range number, which is
  // replaced by the default. A quoted "7777" is a text to YAML, so it is refused too.
  const Case cases[] = {
      {"quoted port", "proxy_port: \"7777\"\n"},
      {"text port", "proxy_port: abc\n"},
      {"float port", "proxy_port: 7777.5\n"},
      {"list as text", "configured_clients: cursor\n"},
      {"not a mapping", "- a\n- b\n"},
      {"not yaml", "proxy_port: [\n"},
      {"duplicate key", "proxy_port: 1\nproxy_port: 2\n"},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto s = Load();
    ASSERT_FALSE(s.ok()) << c.name;
    // rfind with start position 0 can match only at the beginning, so this tests for the prefix
    // without fixing the parser's own wording.
    EXPECT_EQ(s.err()->Text().rfind("parse settings: ", 0), 0u) << c.name << ": " << s.err()->Text();
  }
}

TEST_F(SettingsFile, FolderAndHomeFailures) {
  // A directory takes the place of settings.yaml, so the path exists but cannot be read as a file.
  // The steps below block the parent directory and then the lock file in a similar way.
  fs::create_directories(path());
  EXPECT_EQ(Load().err()->Text(), "read settings: read " + path() + ": is a directory");
  fs::remove_all(home_ + "/.quorix");
  std::ofstream(home_ + "/.quorix") << "x";
  EXPECT_EQ(Save(Default())->Text(), "create settings dir: mkdir " + home_ + "/.quorix: not a directory");
  fs::remove(home_ + "/.quorix");
  fs::create_directories(path() + ".lock");
  EXPECT_EQ(RecordConfiguredClient("cursor")->Text(), "lock settings: open " + path() + ".lock: is a directory");
  EXPECT_FALSE(fs::exists(path())) << "nothing is written without the lock";
  ::unsetenv("HOME");
  EXPECT_EQ(Load().err()->Text(), "home directory: $HOME is not defined");
}

TEST_F(SettingsFile, WrittenLayoutAndModes) {
  Settings s;
  s.ProxyPort = 8765;
  s.ConfiguredClients = {"claude-code", "cursor"};
  s.DeviceID = "2f0c6f1e-9a5b-4c1d-8e2f-0123456789ab";
  ASSERT_EQ(Save(s), nullptr);
  EXPECT_EQ(read(),
            "proxy_port: 8765\nconfigured_clients:\n    - claude-code\n    - cursor\n"
            "device_id: 2f0c6f1e-9a5b-4c1d-8e2f-0123456789ab\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so a stray one would fail the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home_ + "/.quorix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(Save(Default()), nullptr);
  EXPECT_EQ(read(), "proxy_port: 7777\n");
  // a text that would read back as another type is quoted, and survives the round trip
  s.DeviceID = "true";
  ASSERT_EQ(Save(s), nullptr);
  EXPECT_EQ(Load()->DeviceID, "true");
}

TEST_F(SettingsFile, RecordAndForgetClients) {
  ASSERT_EQ(RecordConfiguredClient("cursor"), nullptr);
  ASSERT_EQ(RecordConfiguredClient("claude-code"), nullptr);
  // "cursor" was recorded first but comes second, which shows that the list is sorted on each
  // insert.
  EXPECT_EQ(read(), "proxy_port: 7777\nconfigured_clients:\n    - claude-code\n    - cursor\n");
  auto before = inode();
  ASSERT_EQ(RecordConfiguredClient("cursor"), nullptr);
  EXPECT_EQ(inode(), before) << "recording a listed client writes nothing";
  ASSERT_EQ(ForgetConfiguredClient("zed"), nullptr);
  EXPECT_EQ(inode(), before) << "forgetting an unlisted client writes nothing";
  ASSERT_EQ(ForgetConfiguredClient("cursor"), nullptr);
  ASSERT_EQ(ForgetConfiguredClient("claude-code"), nullptr);
  // With the last client gone the key itself disappears, because Marshal skips an empty list.
  EXPECT_EQ(read(), "proxy_port: 7777\n");
}

TEST_F(SettingsFile, EnsureDeviceIDIsMadeOnce) {
  // A port other than the default lets the check below show that making the id keeps the other
  // settings.
  write("proxy_port: 9000\n");
  auto id = EnsureDeviceID();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 36u);
  // Groups of 8 and 4 digits with their dashes fill positions 0 to 13, so 14 holds the version
  // digit; 19 opens the fourth group, whose two top bits are fixed to 10, leaving 8, 9, a or b.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  EXPECT_EQ(*EnsureDeviceID(), *id);
  EXPECT_EQ(Load()->ProxyPort, 9000);
  EXPECT_NE(NewUUID(), NewUUID());
}

}  // namespace
}  // namespace quorix::settings
