/*
 * Checks how the three application settings are parsed, written, loaded, saved and overridden.
 * Parsing yields either the settings or an error text, and the exact texts are part of what is
 * tested. Loading hides a failure behind the default settings, while saving returns the system's
 * message, or an empty string on success. The tests that touch the disk work in a fresh temporary
 * folder and take the pretty-printed form as the expected content of a saved file.
 */
#include "apps/desktop/backend/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace brisel::desktop {
namespace {

namespace fs = std::filesystem;

// Turns the result into one string to compare; empty stands for a successful parse.
std::string ErrorOf(const SettingsOrError& r) {
  const std::string* e = std::get_if<std::string>(&r);
  return e != nullptr ? *e : "";
}

TEST(SettingsFile, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: parses
  };
  // The order of the fields is free and unknown ones are ignored, but a repeated field is an
  // error. Nothing is converted: the string "true" is no boolean. Of several missing fields the
  // first is named, so {} complains about gateway_url alone.
  const Case cases[] = {
      {R"({"gateway_url":"https://g.example","notifications_enabled":true,"start_on_login":false})", ""},
      {R"({"start_on_login":false,"gateway_url":"x","notifications_enabled":false,"extra":[1,{"a":2}]})", ""},
      {R"({"gateway_url":"x","notifications_enabled":true})", "missing field `start_on_login`"},
      {R"({})", "missing field `gateway_url`"},
      {R"({"gateway_url":"x","notifications_enabled":"true","start_on_login":false})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"gateway_url":5,"notifications_enabled":true,"start_on_login":false})",
       "invalid type: integer `5`, expected a string"},
      {R"({"gateway_url":"x","notifications_enabled":null,"start_on_login":false})",
       "invalid type: null, expected a boolean"},
      {R"({"gateway_url":"x","gateway_url":"y","notifications_enabled":true,"start_on_login":false})",
       "duplicate field `gateway_url`"},
      {R"([1,2])", "invalid type: sequence, expected struct AppSettings"},
      {R"("text")", "invalid type: string \"text\", expected struct AppSettings"},
      {R"(null)", "invalid type: null, expected struct AppSettings"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(ParseAppSettings(c.text)), c.error) << c.text;
  // For text that is cut off or empty, only the presence of an error is checked, not its wording.
  EXPECT_NE(ErrorOf(ParseAppSettings("{\"gateway_url\":")), "");
  EXPECT_NE(ErrorOf(ParseAppSettings("")), "");
}

TEST(SettingsFile, TheSameRulesApplyToTheRecordThePageSends) {
  nlohmann::json record = {{"gateway_url", "x"}, {"notifications_enabled", true}};
  EXPECT_EQ(ErrorOf(AppSettingsFromJson(record)), "missing field `start_on_login`");
  // With the last field present, the check moves on from missing fields to types.
  record["start_on_login"] = "no";
  EXPECT_EQ(ErrorOf(AppSettingsFromJson(record)), "invalid type: string \"no\", expected a boolean");
}

TEST(SettingsFile, WrittenFormAndPageBody) {
  AppSettings s{"https://gw.example/\"q\"/\xC3\xA9\x01", true, false};
  EXPECT_EQ(SettingsPrettyJson(s),
            "{\n  \"gateway_url\": \"https://gw.example/\\\"q\\\"/\xC3\xA9\\u0001\",\n"
            "  \"notifications_enabled\": true,\n  \"start_on_login\": false\n}");
  EXPECT_EQ(SettingsCompactJson(AppSettings{}),
            "{\"gateway_url\":\"https://gateway.brisel.app\",\"notifications_enabled\":false,\"start_on_login\":false}");
}

class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-settings-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Creates the app folder on first use, so a test that has not called this starts without one. An
  // existing file is overwritten from the start.
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(root_ / "app");
    std::ofstream(root_ / "app" / name, std::ios::binary) << text;
  }
  // Returns the raw bytes; a file that cannot be opened reads as an empty string.
  std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }
  fs::path root_;
};

TEST_F(SettingsFolder, LoadingFallsBackToDefaultsOnAnyFailure) {
  std::string dir = (root_ / "app").string();
  EXPECT_EQ(load_settings(dir), AppSettings{});  // no folder, no file
  // Loading must leave the disk alone; creating the folder is left to saving.
  EXPECT_FALSE(fs::exists(dir));

  Write("settings.json", R"({"gateway_url":"https://mine","notifications_enabled":true,"start_on_login":true,"x":1})");
  EXPECT_EQ(load_settings(dir), (AppSettings{"https://mine", true, true}));

  Write("settings.json", R"({"gateway_url":"https://mine","notifications_enabled":true})");
  EXPECT_EQ(load_settings(dir), AppSettings{});  // all three fall back, not only the missing one

  // The record is complete apart from the byte 0xff, which is not valid UTF-8, so that byte alone
  // causes the fallback.
  Write("settings.json", "{\"gateway_url\":\"\xff\",\"notifications_enabled\":true,\"start_on_login\":true}");
  EXPECT_EQ(load_settings(dir), AppSettings{});

  // A leading byte-order mark is not JSON white space.
  Write("settings.json",
        "\xEF\xBB\xBF{\"gateway_url\":\"https://mine\",\"notifications_enabled\":true,\"start_on_login\":true}");
  EXPECT_EQ(load_settings(dir), AppSettings{});

  // The file must be removed first, because a folder cannot be created under a name that is in
  // use.
  fs::remove(root_ / "app" / "settings.json");
  fs::create_directories(root_ / "app" / "settings.json");  // unreadable as a file
  EXPECT_EQ(load_settings(dir), AppSettings{});
}

TEST_F(SettingsFolder, SavingCreatesTheFolderAndReplacesTheWholeFile) {
  // None of the three levels exists yet, so saving has to create them all.
  fs::path dir = root_ / "a" / "b" / "app";
  AppSettings s{"https://saved", false, true};
  ASSERT_EQ(save_settings(dir.string(), s), "");
  EXPECT_EQ(Read(dir / "settings.json"), SettingsPrettyJson(s));
  EXPECT_EQ(load_settings(dir.string()), s);

  // The second record is shorter than the first; any remainder of the old text would show up in
  // the comparison.
  ASSERT_EQ(save_settings(dir.string(), AppSettings{"x", true, false}), "");
  EXPECT_EQ(Read(dir / "settings.json"), SettingsPrettyJson(AppSettings{"x", true, false}));
  // No temporary file may be left beside the settings after a successful save.
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

TEST_F(SettingsFolder, SavingKeepsTheModeAndFollowsALink) {
  Write("real.json", "{}");
  fs::permissions(root_ / "app" / "real.json", fs::perms::owner_read | fs::perms::owner_write);
  // The link's target is relative and is resolved from the link's own folder, so it leads to
  // app/real.json.
  fs::create_symlink("real.json", root_ / "app" / "settings.json");
  AppSettings s{"https://linked", true, true};
  ASSERT_EQ(save_settings((root_ / "app").string(), s), "");
  // Renaming a new file onto the link's path would replace the link itself and leave real.json
  // with its old content; this check and the next rule that out.
  EXPECT_TRUE(fs::is_symlink(root_ / "app" / "settings.json"));
  EXPECT_EQ(Read(root_ / "app" / "real.json"), SettingsPrettyJson(s));
  // The file was limited to reading and writing by its owner, and a rewrite must not open it to
  // others.
  EXPECT_EQ(fs::status(root_ / "app" / "real.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsFolder, SavingReportsTheSystemError) {
  Write("blocker", "a file where a folder is expected");
  // The parent is a regular file, so creating the folder already fails.
  std::string error = save_settings((root_ / "app" / "blocker" / "sub").string(), AppSettings{});
  EXPECT_EQ(error, "Not a directory (os error 20)");

  // Here the folder exists and the failure comes later, when the file is to take the place of a
  // folder named settings.json.
  fs::create_directories(root_ / "app" / "dir" / "settings.json");
  error = save_settings((root_ / "app" / "dir").string(), AppSettings{});
  EXPECT_EQ(error, "Is a directory (os error 21)");
}

TEST(SettingsOverride, AppliesOnlyANonEmptyUnicodeValue) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // A null pointer stands for a variable that is not set. Null, an empty value and bytes that are
  // not valid UTF-8 all leave the address from the file in force.
  const Case cases[] = {
      {nullptr, "https://file"},
      {"", "https://file"},
      {"\xff\xfe", "https://file"},
      {"https://env", "https://env"},
  };
  for (const Case& c : cases) {
    AppSettings s{"https://file", true, false};
    apply_gateway_override(s, c.value);
    EXPECT_EQ(s.gateway_url, c.expected);
    EXPECT_TRUE(s.notifications_enabled);
  }
}

}  // namespace
}  // namespace brisel::desktop
