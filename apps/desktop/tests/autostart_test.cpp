// Start on login: the entry's quoting checked by the desktop's own validator and launcher, the
// switch through save_settings, and the entry's repair at start.
#include "apps/desktop/backend/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "apps/desktop/backend/lib.hpp"
#include "apps/desktop/shell/spawn.hpp"
#include "apps/desktop/tests/fake_app.hpp"

namespace brisel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing or unreadable file reads as empty text, which the wait for the started program relies
// on.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// A key of the entry's group as the desktop reads it; nothing when the file or the key is not there.
std::optional<std::string> EntryValue(const fs::path& entry, const char* key) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> value;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* v = g_key_file_get_string(file, "Desktop Entry", key, nullptr)) {
      value = v;
      g_free(v);
    }
  }
  g_key_file_free(file);
  return value;
}

// A folder that is removed with everything in it when the object goes. mkdtemp writes the final
// name into its argument, so the template is a writable array and not a string literal.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/brisel-autostart-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(Autostart, ExecQuotingFollowsTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::optional<std::string> exec;
  };
  const Case cases[] = {
      {"/usr/bin/brisel_desktop", "/usr/bin/brisel_desktop"},
      {"/opt/My Apps/brisel", "\"/opt/My Apps/brisel\""},
      {"/opt/a$b`c\"d\\e/brisel", "\"/opt/a\\$b\\`c\\\"d\\\\e/brisel\""},
      {"/opt/it's/brisel", "\"/opt/it's/brisel\""},
      {"/opt/100%/brisel", "/opt/100%%/brisel"},
      {"/opt/caf\u00e9/brisel", "/opt/caf\u00e9/brisel"},
      {"/opt/line\nbreak/brisel", std::nullopt},
      {"/opt/tab\t/brisel", std::nullopt},
      {"/opt/\xff/brisel", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_value(c.path), c.exec) << c.path;
}

TEST(Autostart, TheEntryValidatesAndTheDesktopStartsTheProgramFromIt) {
  TempDir tmp;
  // GLib's launcher looks for the program before it turns "%%" back into "%", so a path with a
  // per cent sign would validate but never start: it is refused, and nothing is written.
  const struct {
    std::string name;
    bool launch;
  } cases[] = {{"plain", true}, {"My Apps/brisel desktop", true}, {"odd $`\"\\' dir/x&y;(z)#~", true}, {"100%", false}};
  int n = 0;
  for (const auto& [name, launch] : cases) {
    const fs::path program = tmp.path / "programs" / name / "brisel";
    const fs::path started = tmp.path / ("started." + std::to_string(++n));
    fs::create_directories(program.parent_path());
    // The script writes the path it was started by to a file numbered per case, so an earlier
    // case's output cannot pass for this one's.
    std::ofstream(program) << "#!/bin/sh\necho \"$0\" > '" << started.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    // Each case has a config folder that does not exist yet, so the check below can tell whether a
    // refused switch-on created the autostart folder.
    Autostart a{(tmp.path / ("config." + std::to_string(n)) / "autostart/app.brisel.desktop.desktop").string(), "",
                "Brisel", program.string()};
    if (!launch) {
      EXPECT_EQ(apply_autostart(a, true), "the desktop's launcher cannot start " + program.string() +
                                              " from a desktop entry, so Brisel cannot start at login from this place");
      EXPECT_FALSE(fs::exists(a.entry_path)) << name;
      EXPECT_FALSE(fs::exists(fs::path(a.entry_path).parent_path())) << name;
      continue;
    }
    ASSERT_EQ(apply_autostart(a, true), "") << name;

    shell::StdStreams streams;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    streams.out = pipe_fds[1];
    streams.err = pipe_fds[1];
    pid_t pid = 0;
    ASSERT_EQ(shell::StartProcess({"desktop-file-validate", a.entry_path}, streams, &pid), 0);
    // The parent's copy of the write end must go, or the read loop would never see the end of the
    // stream.
    close(pipe_fds[1]);
    std::string report;
    char buf[512];
    // Output is drained before the wait; a validator blocked on a full pipe would otherwise never
    // exit.
    for (ssize_t got; (got = read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    shell::WaitForExit(pid, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << "\n" << report << Slurp(a.entry_path);
    // The validator can print warnings and still exit with 0, so silence is asked for as well.
    EXPECT_EQ(report, "") << name;
    EXPECT_EQ(EntryValue(a.entry_path, "X-GNOME-Autostart-enabled"), "true");
    EXPECT_EQ(EntryValue(a.entry_path, "Type"), "Application");
    EXPECT_EQ(EntryValue(a.entry_path, "Name"), "Brisel");

    // What a session does with an autostart entry.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(a.entry_path.c_str());
    // GLib gives no info object for an entry whose program it cannot find, so this already checks
    // part of the Exec line.
    ASSERT_NE(info, nullptr) << name;
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    if (error != nullptr) g_error_free(error);
    g_object_unref(info);
    // The launch returns without waiting for the script. Polling 200 times at 10 ms allows about
    // two seconds, and looks for content because the shell creates the file before echo fills it.
    for (int i = 0; i < 200 && Slurp(started).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Equality with the original path shows that the quoting and GLib's unquoting cancel out, also
    // for the quotes, $ and backslash of the third case.
    EXPECT_EQ(Slurp(started), program.string() + "\n") << name;
  }
}

// XDG_CONFIG_HOME and APPIMAGE count only as absolute paths: a relative "cfg" gives way to HOME's
// .config, and a relative or empty APPIMAGE to the executable passed in. A usable APPIMAGE wins,
// because the AppImage runtime mounts the program at a temporary place that is gone by the next
// login.
TEST(Autostart, ThisProgramsEntry) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* path;
    const char* executable;
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/autostart/app.id.desktop", "/opt/brisel/run"},
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "/home/u/.config/autostart/app.id.desktop", "/opt/brisel/run"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/autostart/app.id.desktop", "/opt/brisel/run"},
      {{{"HOME", "/home/u"}, {"APPIMAGE", "/home/u/Apps/Brisel.AppImage"}},
       "/home/u/.config/autostart/app.id.desktop",
       "/home/u/Apps/Brisel.AppImage"},
      {{{"HOME", "/home/u"}, {"APPIMAGE", "Brisel.AppImage"}}, "/home/u/.config/autostart/app.id.desktop",
       "/opt/brisel/run"},
      {{{"HOME", "/home/u"}, {"APPIMAGE", ""}}, "/home/u/.config/autostart/app.id.desktop", "/opt/brisel/run"},
  };
  for (const Case& c : cases) {
    Env env = c.env;
    Autostart a = autostart_for("app.id", "Brisel", "/opt/brisel/run", [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(a.entry_path, c.path);
    EXPECT_EQ(a.executable, c.executable);
    EXPECT_EQ(a.name, "Brisel");
  }
  // As the program makes it: the running executable.
  unsetenv("APPIMAGE");
  EXPECT_EQ(autostart_for(kIdentifier, kProductName, shell::StartupExecutable()).executable,
            fs::read_symlink("/proc/self/exe").string());
}

// The backend with a data folder and an autostart folder of its own.
class Switch : public ::testing::Test {
 protected:
  // Only prepares; Start is a separate step so that a test can first put an entry, a link or
  // stored settings in place.
  void SetUp() override {
    // The launcher looks for the program: it must be there.
    fs::create_directories(program_.parent_path());
    std::ofstream(program_) << "#!/bin/sh\n";
    fs::permissions(program_, fs::perms::owner_all);
    backend_->autostart = Autostart{entry_.string(), "", "Brisel", program_.string()};
  }
  // The entry's Exec value for the program.
  std::string ProgramExec() const { return "\"" + program_.string() + "\""; }
  void Start() {
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setup_app(app_, backend_), std::nullopt);
    stderr_ = ::testing::internal::GetCapturedStderr();
  }
  // The gateway address differs from the one in kDefaults, so a failed save that still changed the
  // settings in memory shows up in Held.
  shell::CommandReply Save(bool start_on_login) {
    json fresh = {{"gateway_url", "https://saved"}, {"notifications_enabled", false}, {"start_on_login", start_on_login}};
    return *dispatch_command(app_, "save_settings", {{"newSettings", fresh}});
  }
  // The settings the backend holds in memory, which a failed save must leave alone even when
  // nothing reached the disk.
  std::string Held() { return dispatch_command(app_, "get_settings", json::object())->value_json; }
  std::optional<std::string> Exec() { return EntryValue(entry_, "Exec"); }
  void WriteEntry(const std::string& text) {
    fs::create_directories(entry_.parent_path());
    std::ofstream(entry_) << text;
  }
  void StoreSettings(bool start_on_login) {
    fs::create_directories(data_);
    std::ofstream(data_ / "settings.json") << R"({"gateway_url":"https://g","notifications_enabled":false,"start_on_login":)"
                                           << (start_on_login ? "true" : "false") << "}";
  }

  // Members are initialised in this order and later ones are built from earlier ones: the paths
  // need the folders, and app_ needs data_.
  TempDir tmp_;
  // Kept apart from tmp_ because some tests wipe that folder between cases, while the program must
  // still be there for the launcher's check.
  TempDir programs_;
  // The space in the folder name forces quotes in the Exec value, which ProgramExec adds.
  fs::path program_ = programs_.path / "Brisel Apps" / "brisel_desktop";
  fs::path data_ = tmp_.path / "data";
  fs::path entry_ = tmp_.path / "config/autostart/app.brisel.desktop.desktop";
  std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
  fakes::RecordingApp app_{data_.string()};
  std::string stderr_;
};

// Compared as text, so key order and spacing count along with the values.
const std::string kDefaults = R"({"gateway_url":"https://gateway.brisel.app","notifications_enabled":false,"start_on_login":false})";
// It runs a program of the same name but lacks the X-Brisel-Autostart line; that line, not the
// command, marks an entry as ours.
const std::string kForeign = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/brisel_desktop --quiet\n";

TEST_F(Switch, OnWritesTheEntryAndOffRemovesIt) {
  Start();
  shell::CommandReply on = Save(true);
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_EQ(Exec(), ProgramExec());
  EXPECT_EQ(EntryValue(entry_, kAutostartMarker), "true");
  EXPECT_TRUE(Save(true).ok) << "saving again keeps it";
  EXPECT_TRUE(fs::exists(entry_));
  EXPECT_TRUE(Save(false).ok);
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_TRUE(fs::exists(entry_.parent_path())) << "the folder stays";
  EXPECT_TRUE(Save(false).ok) << "nothing to remove";
}

// Each obstacle must fail the save as a whole: no settings file, the defaults still in memory, and
// a regular file in the entry's place unchanged byte for byte.
TEST_F(Switch, AFailureFailsTheSaveAndChangesNothing) {
  struct Case {
    const char* name;
    // Runs after setup, so the backend meets the obstacle during the save and not at start.
    std::function<void()> arrange;
    bool start_on_login;
    std::string error_has;
  };
  const Case cases[] = {
      {"an entry the user made, switch on", [this] { WriteEntry(kForeign); }, true,
       "app.brisel.desktop.desktop was not written by Brisel and is left as it is"},
      {"an entry the user made, switch off", [this] { WriteEntry(kForeign); }, false,
       "was not written by Brisel"},
      {"a file that is no desktop entry", [this] { WriteEntry("\x01garbage"); }, true,
       "was not written by Brisel"},
      {"the autostart folder is a file",
       [this] {
         fs::create_directories(entry_.parent_path().parent_path());
         std::ofstream(entry_.parent_path()) << "x";
       },
       true, "not a directory"},
      {"a folder in the entry's place", [this] { fs::create_directories(entry_); }, false,
       "is a directory"},
      {"a pipe in the entry's place",
       [this] {
         fs::create_directories(entry_.parent_path());
         mkfifo(entry_.c_str(), 0600);
       },
       true, "is not a regular file"},
  };
  for (const Case& c : cases) {
    // The last obstacle is removed and app and backend are made anew, so that no case starts from
    // state an earlier one left in memory.
    fs::remove_all(tmp_.path / "config");
    fakes::RecordingApp app(data_.string());
    auto backend = std::make_shared<Backend>();
    backend->autostart = backend_->autostart;
    ASSERT_EQ(setup_app(app, backend), std::nullopt);
    c.arrange();
    // Read only if it is a regular file; Slurp on the pipe would hang waiting for a writer.
    const std::string arranged = fs::is_regular_file(entry_) ? Slurp(entry_) : "";
    json fresh = {{"gateway_url", "https://saved"}, {"notifications_enabled", false}, {"start_on_login", c.start_on_login}};
    shell::CommandReply r = *dispatch_command(app, "save_settings", {{"newSettings", fresh}});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(c.error_has), std::string::npos) << c.name << ": " << r.error;
    EXPECT_FALSE(fs::exists(data_ / "settings.json")) << c.name;
    EXPECT_EQ(dispatch_command(app, "get_settings", json::object())->value_json, kDefaults) << c.name;
    if (fs::is_regular_file(entry_)) {
      EXPECT_EQ(Slurp(entry_), arranged) << c.name << ": left as it was";
    }
  }
}

// A link in the entry's place is the user's: nothing is written or removed through it, and
// nothing outside the autostart folder is created.
TEST_F(Switch, ALinkInTheEntrysPlaceIsLeftAsItIs) {
  const fs::path elsewhere = tmp_.path / "elsewhere";
  // Carries our marker, so judged by its content the target would pass as ours; the link itself
  // has to be what stops the write or the removal.
  const std::string ours = "[Desktop Entry]\nType=Application\nName=Brisel\nExec=/old/brisel_desktop\n"
                           "X-Brisel-Autostart=true\n";
  struct Case {
    const char* name;
    std::optional<std::string> target;  // nothing: the link dangles
    bool start_on_login;
  };
  const Case cases[] = {
      {"dangling, switch on", std::nullopt, true},
      {"dangling, switch off", std::nullopt, false},
      {"to an entry of ours, switch off", ours, false},
      {"to an entry of ours, switch on", ours, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path);
    fs::create_directories(elsewhere);
    fs::create_directories(entry_.parent_path());
    const fs::path target = elsewhere / "target.desktop";
    if (c.target) std::ofstream(target) << *c.target;
    fs::create_symlink(target, entry_);
    fakes::RecordingApp app(data_.string());
    auto backend = std::make_shared<Backend>();
    backend->autostart = backend_->autostart;
    ASSERT_EQ(setup_app(app, backend), std::nullopt);

    json fresh = {{"gateway_url", "https://saved"}, {"notifications_enabled", false}, {"start_on_login", c.start_on_login}};
    shell::CommandReply r = *dispatch_command(app, "save_settings", {{"newSettings", fresh}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("app.brisel.desktop.desktop was not written by Brisel and is left as it is"), std::string::npos)
        << r.error;
    EXPECT_EQ(dispatch_command(app, "get_settings", json::object())->value_json, kDefaults);
    // exists() would follow the link and report on the target, so the link is checked by its own
    // type and by where it points.
    EXPECT_TRUE(fs::is_symlink(entry_));
    EXPECT_EQ(fs::read_symlink(entry_), target);
    if (c.target) {
      EXPECT_EQ(Slurp(target), *c.target);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    // Counts what lies in the folder: one file for a target, none for a dangling link, so a
    // temporary file left there fails too.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), c.target ? 1 : 0);
  }

  // At start with the switch on, the same: named on standard error, nothing written through it.
  fs::remove_all(tmp_.path);
  fs::create_directories(entry_.parent_path());
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere / "target.desktop", entry_);
  StoreSettings(true);
  Start();
  EXPECT_NE(stderr_.find("[autostart] "), std::string::npos) << stderr_;
  EXPECT_FALSE(fs::exists(elsewhere / "target.desktop"));
}

// A place the desktop's launcher cannot start the program from: the switch stays off.
TEST_F(Switch, APathTheLauncherCannotStartIsRefused) {
  // The file exists and is executable, so the per cent sign in its folder name is what the refusal
  // must come from.
  const fs::path odd = programs_.path / "100%" / "brisel_desktop";
  fs::create_directories(odd.parent_path());
  std::ofstream(odd) << "#!/bin/sh\n";
  fs::permissions(odd, fs::perms::owner_all);
  backend_->autostart->executable = odd.string();
  Start();
  shell::CommandReply r = Save(true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the desktop's launcher cannot start " + odd.string() +
                         " from a desktop entry, so Brisel cannot start at login from this place");
  EXPECT_FALSE(fs::exists(entry_));
  // Neither the disk nor the memory may keep the switch on, or the settings would promise a start
  // at login that cannot happen.
  EXPECT_FALSE(fs::exists(data_ / "settings.json"));
  EXPECT_EQ(Held(), kDefaults);
}

TEST_F(Switch, ASettingsFileThatCannotBeWrittenTakesTheEntryBack) {
  Start();
  // The data folder's place is taken by a file.
  std::ofstream(data_) << "x";
  shell::CommandReply r = Save(true);
  EXPECT_FALSE(r.ok);
  // The entry and the settings file change together or not at all: had the entry stayed, the
  // program would start at login although the switch still reads off.
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_EQ(Held(), kDefaults);
}

TEST_F(Switch, AtStartAMissingOrStaleEntryIsWrittenAgain) {
  // Ours by its marker, but Exec names another path, as after a move.
  const std::string ours_old = "[Desktop Entry]\nType=Application\nName=Brisel\nExec=/old/place/brisel_desktop\n"
                               "X-GNOME-Autostart-enabled=true\nX-Brisel-Autostart=true\n";
  // Exec matches the program, while the enabled key is false, as a desktop's settings tool may
  // leave it. A rewrite would set it to true and undo the user's choice.
  const std::string ours_current = "[Desktop Entry]\nType=Application\nName=Brisel\n"
                                   "Exec=" + ProgramExec() + "\nX-GNOME-Autostart-enabled=false\n"
                                   "X-Brisel-Autostart=true\n";
  struct Case {
    const char* name;
    bool stored;
    std::optional<std::string> entry;  // nothing: no file
    std::optional<std::string> after;  // nothing: no file; else its whole text, or "new" for a fresh entry
    bool logged;
  };
  const std::string fresh = "new";
  // The repair needs the switch stored as on and an entry that is missing or ours with another
  // Exec; the remaining cases show what it leaves alone.
  const Case cases[] = {
      {"missing", true, std::nullopt, fresh, false},
      {"the program was moved", true, ours_old, fresh, false},
      {"current, turned off in the desktop's own settings", true, ours_current, ours_current, false},
      {"the user's own entry", true, kForeign, kForeign, true},
      {"switch off: left alone", false, ours_old, ours_old, false},
      {"switch off, missing", false, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp_.path);
    fs::create_directories(tmp_.path);
    StoreSettings(c.stored);
    if (c.entry) WriteEntry(*c.entry);
    fakes::RecordingApp app(data_.string());
    auto backend = std::make_shared<Backend>();
    backend->autostart = backend_->autostart;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setup_app(app, backend), std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.after) {
      EXPECT_FALSE(fs::exists(entry_)) << c.name;
    } else if (*c.after == fresh) {
      EXPECT_EQ(Exec(), ProgramExec()) << c.name;
      EXPECT_EQ(EntryValue(entry_, "X-GNOME-Autostart-enabled"), "true") << c.name;
    } else {
      EXPECT_EQ(Slurp(entry_), *c.after) << c.name;
    }
    // Checked in both directions: the user's own entry must be reported, and the other cases must
    // not log such a line.
    EXPECT_EQ(err.find("[autostart] ") != std::string::npos, c.logged) << c.name << ": " << err;
  }
}

}  // namespace
}  // namespace brisel::desktop
