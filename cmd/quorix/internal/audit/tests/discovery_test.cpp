// ScanAll and ScanClient: what "exists" means, errors of files that cannot be read, the scan's
// time and host, and a scan without a home directory. The full scans of the fixture homes are the
// golden tests of the audit command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "pkg/encoding/json.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using quorix::audit::ScanClient;

// HOME points at a new temporary folder for each test, since gtest builds a new fixture every
// time. ScanAll derives the clients' paths from HOME, so without this the scan would read the
// configuration of whoever runs the tests.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  brisel::testsupport::TempDir home_{"audit_discovery"};
};

// Exists is false only for a file that is not there. If anything else prevents reading, the entry
// keeps Exists true with the reason in ParseError and no servers, so a broken configuration is not
// mistaken for an absent one.
TEST_F(Discovery, FilesThatCannotBeReadStillExist) {
  const std::string loop = home_ / "loop.json";
  // A link that points to itself can never be resolved, so opening it fails with the symbolic-link
  // loop error.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  // A plain file that is used as a folder in the path below it, which makes the open fail with
  // "not a directory", not with "no such file".
  home_.Write("file", "x");
  ::mkdir((home_ / "dir.json").c_str(), 0755);
  const std::pair<std::string, std::string> cases[] = {
      {loop, "reading config file: open " + loop + ": too many levels of symbolic links"},
      {home_ / "file/mcp.json", "reading config file: open " + home_ / "file/mcp.json" + ": not a directory"},
      {home_ / "dir.json", "reading config file: read " + home_ / "dir.json" + ": is a directory"},
  };
  for (const auto& [path, error] : cases) {
    auto r = ScanClient("Cursor", path, "");
    EXPECT_TRUE(r.Exists) << path;
    EXPECT_EQ(r.ParseError, error);
    EXPECT_TRUE(r.Servers.empty());
  }
  if (::geteuid() != 0) {  // root reads whatever the mode says
    home_.Write("locked.json", "{}");
    ::chmod((home_ / "locked.json").c_str(), 0);
    auto r = ScanClient("Cursor", home_ / "locked.json", "");
    EXPECT_TRUE(r.Exists);
    EXPECT_EQ(r.ParseError, "reading config file: open " + home_ / "locked.json" + ": permission denied");
  }
}

// An absent file is a normal result, so ParseError stays empty beside Exists false.
TEST_F(Discovery, MissingAndUnknownClients) {
  auto missing = ScanClient("Cursor", home_ / ".cursor/mcp.json", "");
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(missing.ParseError, "");
  // An id outside the client table has no path: only its id and the empty path are written.
  auto unknown = ScanClient("sync", "", "");
  unknown.Client = "sync";
  EXPECT_EQ(brisel::json::Encode(quorix::audit::ToJSON(unknown), brisel::json::Style::Compact),
            R"({"client":"sync","config_path":"","exists":false})");
}

TEST_F(Discovery, StatusFollowsTheGateway) {
  home_.Write("c.json", R"({"mcpServers": {"g": {"url": "https://gw.test/mcp/g"}, "o": {"url": "https://other/mcp"}}})");
  for (const std::string gw : {"https://gw.test", ""}) {
    auto r = ScanClient("Cursor", home_ / "c.json", gw);
    ASSERT_EQ(r.Servers.size(), 2u);
    EXPECT_EQ(r.Servers[0].Status, gw.empty() ? "unknown" : "approved");
    EXPECT_EQ(r.Servers[0].BriselManaged, !gw.empty());
    EXPECT_EQ(r.Servers[1].Status, "unknown");
    EXPECT_FALSE(r.Servers[1].BriselManaged);
  }
}

TEST_F(Discovery, TimeAndHost) {
  const auto before = brisel::timefmt::Now();
  auto scan = quorix::audit::ScanAll("");
  const auto after = brisel::timefmt::Now();
  // The scan's time must lie between the two readings, both ends included, because a quick scan
  // may share a clock value with either.
  EXPECT_FALSE(scan.Timestamp.Before(before));
  EXPECT_FALSE(scan.Timestamp.After(after));
  // The offset must be the local one at the scan's own second, which matters where the zone
  // changes its offset during the year.
  EXPECT_EQ(scan.Timestamp.offset, brisel::timefmt::LocalOffset(scan.Timestamp.sec));
  // The buffer is zeroed and its last byte held back from the call, so the name stays terminated
  // even if it is cut off.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(scan.Hostname, host);
  // Stops the test before the fixed indexes below are used on a list of another length.
  ASSERT_EQ(scan.Clients.size(), 9u);
  EXPECT_EQ(scan.Clients.front().Client, "claude-code");
  EXPECT_EQ(scan.Clients.back().Client, "amazon-q");
  EXPECT_EQ(scan.Clients[4].ConfigPath, home_ / ".vscode/mcp.json");
}

TEST_F(Discovery, WithoutAHomeDirectory) {
  // A skill is present under the temporary folder, so the empty extension list below shows that
  // the lookup depends on HOME and not that there was nothing to find.
  home_.Write(".claude/skills/s/SKILL.md", "skill");
  ::unsetenv("HOME");
  auto scan = quorix::audit::ScanAll("");
  EXPECT_TRUE(scan.Extensions.empty());
  // Without HOME this path becomes relative to the working directory, while the others keep their
  // "~/" unexpanded and so match no file.
  EXPECT_EQ(scan.Clients[0].ConfigPath, ".claude.json");
  EXPECT_EQ(scan.Clients[4].ConfigPath, "~/.vscode/mcp.json");
  EXPECT_FALSE(scan.Clients[4].Exists);
  EXPECT_EQ(scan.Clients[6].ConfigPath, "~/.continue/mcpServers/quorix.json");
  EXPECT_EQ(scan.Summary.TotalClients, 9);
}

}  // namespace
