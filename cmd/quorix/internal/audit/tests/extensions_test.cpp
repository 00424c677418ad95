// Claude Code plug-ins and skills: key splitting, front matter, and files that are missing or broken.
#include <gtest/gtest.h>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "pkg/text/text.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using quorix::audit::DiscoveredExtension;
using quorix::audit::frontmatterDescription;

// The split is at the last "@", so "a@b@market" gives the name "a@b" and the marketplace "market".
// Without an "@" the whole key is the name, and either side may come out empty.
TEST(Extensions, SplitPluginKey) {
  using P = std::pair<std::string, std::string>;
  // The alias P is needed inside the macro: the comma in a spelled-out std::pair<...> would be
  // taken as a separator between macro arguments.
  EXPECT_EQ(quorix::audit::splitPluginKey("tool@market"), P("tool", "market"));
  EXPECT_EQ(quorix::audit::splitPluginKey("a@b@market"), P("a@b", "market"));
  EXPECT_EQ(quorix::audit::splitPluginKey("no-marketplace"), P("no-marketplace", ""));
  EXPECT_EQ(quorix::audit::splitPluginKey("trailing@"), P("trailing", ""));
  EXPECT_EQ(quorix::audit::splitPluginKey("@only-market"), P("", "only-market"));
}

// The opening "---" must be on the first line, though white space around it is allowed, and the
// key must stand at the start of a line in lower case. The first description wins, its value is
// trimmed but not unquoted, and a missing closing line does not void it.
TEST(Extensions, FrontmatterDescription) {
  // This letter takes two bytes in UTF-8, so the limit of 200 is shown to count characters: 200 of
  // them are 400 bytes, and a cut at 200 bytes would leave only 100.
  const std::string e = "é";
  std::string long250;
  for (int i = 0; i < 250; ++i) long250 += e;
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += e;
  const std::pair<std::string, std::string> cases[] = {
      {"---\ndescription: Does things\n---\nbody", "Does things"},
      {"  ---  \r\ndescription:   padded \t\r\n---", "padded"},
      {"---\nname: x\ndescription: \"quoted: kept as is\"\n---", "\"quoted: kept as is\""},
      {"---\ndescription:\n---", ""},
      {"---\ndescription: first\ndescription: second\n---", "first"},
      {"---\n description: indented does not count\n---", ""},
      {"---\nDescription: wrong case\n---", ""},
      {"---\nname: x\n---\ndescription: after the front matter", ""},
      {"---\ndescription: no closing line", "no closing line"},
      {"# Title\ndescription: no front matter", ""},
      {"", ""},
      {"---\ndescription: " + long250 + "\n---", first200},
      {"---\ndescription: \xc2\xa0nbsp-trimmed\xe3\x80\x80\n---", "nbsp-trimmed"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(frontmatterDescription(text), want) << text;
  // The limit applies as well when the text ends without a closing line.
  EXPECT_EQ(brisel::text::RuneCount(frontmatterDescription("---\ndescription: " + long250)), 200u);
}

// The temporary folder plays the part of the .claude folder itself and is passed in directly, so
// these tests do not depend on HOME.
class ClaudeDir : public ::testing::Test {
 protected:
  std::string dir() const { return home_.path(); }
  void write(const std::string& rel, const std::string& text) { home_.Write(rel, text); }
  brisel::testsupport::TempDir home_{"audit_claude"};
};

// Both a folder that does not exist and one with nothing in it give an empty list, not an error.
TEST_F(ClaudeDir, NothingThere) {
  EXPECT_TRUE(quorix::audit::DetectExtensions(dir() + "/missing").empty());
  EXPECT_TRUE(quorix::audit::DetectExtensions(dir()).empty());
}

TEST_F(ClaudeDir, PluginsNeedAWellFormedFile) {
  // Any value of the wrong kind makes the whole file unusable: no plug-ins, no error.
  const char* broken[] = {
      "not json",
      "[]",
      R"({"plugins": []})",
      R"({"plugins": {"a@m": {"version": "1"}}})",
      R"({"plugins": {"a@m": [{"version": 1}]}})",
      R"({"plugins": {"a@m": ["text"]}, "b@m": [{"version": "1"}]})",
  };
  // The same file is rewritten for each row, so a row is judged by its own text alone.
  for (const char* text : broken) {
    write("plugins/installed_plugins.json", text);
    EXPECT_TRUE(quorix::audit::detectPlugins(dir()).empty()) << text;
  }
  // Unknown keys are ignored, a null list is an empty one, and a null record is an empty record.
  write("plugins/installed_plugins.json",
        R"({"version": 2, "plugins": {"a@m": null, "b@m": [null], "c": [{"Version": "9", "extra": {}}]}})");
  // Three keys give two plug-ins: the null list of "a@m" holds no records, while the null record
  // of "b@m" still counts as one with an empty version.
  auto got = quorix::audit::detectPlugins(dir());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "b");
  EXPECT_EQ(got[0].Version, "");
  EXPECT_EQ(got[1].Name, "c");
  EXPECT_EQ(got[1].Version, "9");  // field names match regardless of case, as records are read
}

// The flags are looked up by the full "name@market" key, and a plug-in that the map does not
// mention counts as disabled.
TEST_F(ClaudeDir, EnabledFlags) {
  write("plugins/installed_plugins.json", R"({"plugins": {"on@m": [{"version": "1"}], "off@m": [{"version": "1"}], "unlisted@m": [{}]}})");
  // Detection runs afresh on each call, so the same helper shows the effect of every rewrite of
  // settings.json. The names are distinct, so keying by name loses no entry.
  const auto flags = [&] {
    std::map<std::string, bool> out;
    for (const auto& e : quorix::audit::detectPlugins(dir())) out[e.Name] = e.Enabled;
    return out;
  };
  using M = std::map<std::string, bool>;
  // No settings file: nothing is enabled.
  EXPECT_EQ(flags(), (M{{"on", false}, {"off", false}, {"unlisted", false}}));
  write("settings.json", R"({"enabledPlugins": {"on@m": true, "off@m": false, "on": true}})");
  EXPECT_EQ(flags(), (M{{"on", true}, {"off", false}, {"unlisted", false}}));
  // A value that is not a flag spoils the whole map.
  write("settings.json", R"({"enabledPlugins": {"on@m": true, "off@m": "yes"}})");
  // An unusable map comes back as no value at all, and detectPlugins then treats it like a missing
  // file: "on@m" turns false although its own flag is valid.
  EXPECT_FALSE(quorix::audit::readEnabledPlugins(dir()).has_value());
  EXPECT_EQ(flags(), (M{{"on", false}, {"off", false}, {"unlisted", false}}));
}

// Files are written out of name order, so the expected order must come from the code: plug-ins
// first, then skills, each sorted by name. The plain file and the folder without SKILL.md yield no
// entry, while a skill without front matter is listed with an empty detail.
TEST_F(ClaudeDir, SkillsAndOrder) {
  write("plugins/installed_plugins.json", R"({"plugins": {"zeta@m": [{"version": "1"}], "alpha@m": [{"version": "2"}]}})");
  write("skills/b-skill/SKILL.md", "---\ndescription: B\n---\n");
  write("skills/a-skill/SKILL.md", "no front matter");
  write("skills/c-file", "a file, not a folder");
  write("skills/d-empty/notes.md", "no SKILL.md");
  std::vector<std::string> order;
  for (const auto& e : quorix::audit::DetectExtensions(dir())) order.push_back(e.Type + ":" + e.Name + ":" + e.Detail);
  EXPECT_EQ(order, (std::vector<std::string>{"plugin:alpha:", "plugin:zeta:", "skill:a-skill:", "skill:b-skill:B"}));
  // Skills have no switch in the settings, so they are reported as enabled.
  for (const auto& e : quorix::audit::detectSkills(dir())) {
    EXPECT_TRUE(e.Enabled);
    EXPECT_EQ(e.Client, "claude-code");
  }
}

}  // namespace
