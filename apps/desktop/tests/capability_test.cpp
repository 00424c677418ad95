/*
 * Checks the packaged table that decides which plugin commands a page may run. The tests fetch it
 * through Authority::Packaged, look at its totals and records, then ask Check about a command
 * name, a window label and whether the page is local. Check gives no value when the command may
 * run and the refusal text when it may not. Glob matching is tested by itself, without the table.
 */
#include "apps/desktop/shell/capability.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brisel::shell {
namespace {

// The two totals agree through the five names below: they hold 10 records, which leaves 110
// records for the other 110 names.
TEST(Capability, ResolvedTableHas115NamesAnd120Records) {
  const Authority& a = Authority::Packaged();
  EXPECT_EQ(a.CommandCount(), 115u);
  EXPECT_EQ(a.GrantCount(), 120u);
  const std::set<std::string> doubled = {
      "plugin:notification|is_permission_granted", "plugin:notification|notify",
      "plugin:notification|request_permission",    "plugin:process|restart",
      "plugin:shell|open",
  };
  for (const std::string& name : doubled) {
    // Ends the test on an absent name, because the next line dereferences the pointer.
    ASSERT_NE(a.Find(name), nullptr) << name;
    EXPECT_EQ(a.Find(name)->size(), 2u) << name;
  }
}

TEST(Capability, EveryRecordIsLocalForWindowMainOnly) {
  const Authority& a = Authority::Packaged();
  for (const char* name : {"plugin:window|title", "plugin:shell|open", "plugin:updater|check"}) {
    for (const Grant& g : *a.Find(name)) {
      EXPECT_TRUE(g.local);
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(g.webviews.empty());
    }
  }
}

TEST(Capability, PassesTheCommandsThePageUses) {
  const Authority& a = Authority::Packaged();
  for (const char* name :
       {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart", "plugin:event|listen",
        "plugin:event|unlisten", "plugin:shell|open", "plugin:shell|execute", "plugin:shell|spawn",
        "plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_text", "plugin:app|version",
        "plugin:window|is_visible", "plugin:window|internal_toggle_maximize", "plugin:webview|internal_toggle_devtools",
        "plugin:notification|notify"}) {
    EXPECT_EQ(a.Check(name, "main", true), std::nullopt) << name;
  }
}

// The last rows change one part at a time: plugin:app|version passes for main on a local page, yet
// is refused for another label or a remote page. The label main2 shows that a shared beginning is
// not a match.
TEST(Capability, RefusesWithTheExactText) {
  const Authority& a = Authority::Packaged();
  struct Case {
    const char* name;
    const char* window;
    bool local;
  };
  const Case cases[] = {
      {"plugin:window|close", "main", true},
      {"plugin:window|hide", "main", true},
      {"plugin:window|set_focus", "main", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:clipboard-manager|read_image", "main", true},
      {"plugin:clipboard-manager|write_image", "main", true},
      {"plugin:clipboard-manager|write_html", "main", true},
      {"plugin:clipboard-manager|clear", "main", true},
      {"plugin:shell|kill", "main", true},
      {"plugin:shell|stdin_write", "main", true},
      {"plugin:nosuch|thing", "main", true},
      {"plugin:app|version", "settings", true},  // any other window label
      {"plugin:app|version", "main2", true},
      {"plugin:app|version", "main", false},  // a remote page
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.Check(c.name, c.window, c.local), "Command " + std::string(c.name) + " not allowed by ACL")
        << c.name << " " << c.window;
  }
}

// Names without the lower-case plugin: prefix bypass the table, so even a capital P or an empty
// name passes, here with an unlisted window and a remote page.
TEST(Capability, ProgramCommandsAreNeverTested) {
  const Authority& a = Authority::Packaged();
  for (const char* name : {"run_audit_now", "get_latest_scan", "no_such_command", "Plugin:window|close", ""}) {
    EXPECT_EQ(a.Check(name, "other", false), std::nullopt) << name;
  }
}

TEST(Capability, GlobPatterns) {
  EXPECT_TRUE(GlobMatch("main", "main"));
  EXPECT_FALSE(GlobMatch("main", "mainx"));
  EXPECT_FALSE(GlobMatch("main", ""));
  EXPECT_TRUE(GlobMatch("m*", "main"));
  EXPECT_TRUE(GlobMatch("m?in", "main"));
  EXPECT_TRUE(GlobMatch("*", ""));
  // The star can take the c, but then nothing is left to match the closing b.
  EXPECT_FALSE(GlobMatch("a*b", "ac"));
}

}  // namespace
}  // namespace brisel::shell
