// The real program under a virtual display and a private session bus, with a small stand-in for
// the desktop's StatusNotifier watcher: the tray registers with it, its menu is read and clicked
// over the menu's D-Bus interface, and the window, the agent and the proxy child are watched from
// outside.
//   brisel_desktop_tray_tests <brisel_desktop_tray_probe> <fake quorix> <late bus library>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// After everything else: it brings Xlib.
#include "window_harness.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::FakeBusService;
using desktop_test::FakeNotifications;
using desktop_test::Program;
using desktop_test::ReadFile;
using desktop_test::WaitFor;
using desktop_test::XDisplay;

std::string g_program;
std::string g_fake_agent;
std::string g_late_bus;

std::string Scan(int total, int approved, int unknown) {
  return R"({"timestamp":"2026-12-17T10:00:00Z","hostname":"h","clients":[],"summary":{"total_clients":9,)"
         R"("configured_count":1,"total_servers":)" +
         std::to_string(total) + R"(,"approved_servers":)" + std::to_string(approved) +
         R"(,"unknown_servers":)" + std::to_string(unknown) + R"(,"total_plugins":0,"total_skills":0}})";
}

// A home, data folders, and the fake agent first on PATH answering from files.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/brisel-tray-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* d : {"bin", "agent", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_symlink(g_fake_agent, root / "bin" / "quorix");
    Answer("audit_--json_--report.out", Scan(3, 2, 1));
    Answer("stats_--record.code", "0");
    Answer("settings_get_--json.out", "{\"proxy_port\":7777}");
    Answer("serve.sleep", "600000");
    Answer("serve.trap", "");
  }
  // WebKit's helper processes may still be writing their caches here: never throw from a destructor.
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  void Answer(const std::string& file, const std::string& text) { std::ofstream(root / "agent" / file) << text; }
  int Calls(const std::string& key) {
    std::istringstream in(ReadFile(root / "agent" / "calls"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == key;
    return n;
  }
  fs::path root;
};

class Process : public Program {
 public:
  Process(const Sandbox& box, const std::string& name, std::vector<std::string> env = {})
      : Program(g_program, box.root, name, WithSandbox(box, std::move(env)), SIGKILL) {}

 private:
  static std::vector<std::string> WithSandbox(const Sandbox& box, std::vector<std::string> env) {
    env.push_back("XDG_RUNTIME_DIR=" + (box.root / "run").string());
    env.push_back("FAKE_QUORIX_DIR=" + (box.root / "agent").string());
    return env;
  }
};

// Stands in for the desktop's StatusNotifier watcher on the private session bus.
class FakeWatcher {
 public:
  bool Registered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !service_.empty();
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    service_.clear();
    path_.clear();
  }

  // A property of the registered item, or null.
  GVariant* ItemProperty(const char* name) {
    std::string service, path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      service = service_;
      path = path_;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        host_.bus(), service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string ItemText(const char* name) {
    GVariant* v = ItemProperty(name);
    if (v == nullptr) return "";
    std::string text = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(v, nullptr)
                           : "";
    g_variant_unref(v);
    return text;
  }

  struct Entry {
    int id = 0;
    std::string type, label, shortcut;
    bool enabled = true;
  };
  // The menu's top level, read over the menu's own interface.
  std::vector<Entry> Menu() {
    std::vector<Entry> entries;
    std::string service, menu = ItemText("Menu");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      service = service_;
    }
    if (menu.empty()) return entries;
    GVariant* reply = g_dbus_connection_call_sync(
        host_.bus(), service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return entries;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      GVariantDict dict;
      g_variant_dict_init(&dict, props);
      const gchar* text = nullptr;
      if (g_variant_dict_lookup(&dict, "label", "&s", &text)) e.label = text;
      if (g_variant_dict_lookup(&dict, "type", "&s", &text)) e.type = text;
      gboolean enabled = TRUE;
      if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) e.enabled = enabled;
      if (GVariant* keys = g_variant_dict_lookup_value(&dict, "shortcut", G_VARIANT_TYPE("aas"))) {
        gchar* printed = g_variant_print(keys, FALSE);
        e.shortcut = printed;
        g_free(printed);
        g_variant_unref(keys);
      }
      g_variant_dict_clear(&dict);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      entries.push_back(e);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
  }

  // Clicks the entry with that label; the program may end before it answers.
  bool Click(const std::string& label) {
    std::string service, menu = ItemText("Menu");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      service = service_;
    }
    for (const Entry& e : Menu()) {
      if (e.label != label) continue;
      g_dbus_connection_call(host_.bus(), service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(host_.bus(), nullptr, nullptr);
      return true;
    }
    return false;
  }

 private:
  static const GDBusInterfaceVTable* VTable() {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* w = static_cast<FakeWatcher*>(self);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            std::lock_guard<std::mutex> lock(w->mutex_);
            // An item names its object path, or its own bus name with the usual path.
            if (item[0] == '/') {
              w->service_ = sender;
              w->path_ = item;
            } else {
              w->service_ = item;
              w->path_ = "/StatusNotifierItem";
            }
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer self) -> GVariant* {
          auto* w = static_cast<FakeWatcher*>(self);
          std::string p = property;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          std::lock_guard<std::mutex> lock(w->mutex_);
          const gchar* items[] = {w->service_.c_str(), nullptr};
          return g_variant_new_strv(items, w->service_.empty() ? 0 : 1);
        },
        nullptr,
        {}};
    return &vtable;
  }

  std::mutex mutex_;
  std::string service_, path_;
  // Last: it answers from its own thread as soon as it stands.
  FakeBusService host_{"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                       "<node><interface name='org.kde.StatusNotifierWatcher'>"
                       "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
                       "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
                       "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
                       "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
                       "<property name='ProtocolVersion' type='i' access='read'/>"
                       "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
                       "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
                       "<signal name='StatusNotifierHostRegistered'/>"
                       "</interface></node>",
                       VTable(), this};
};

pid_t StartedChild(const std::string& err) {
  const std::string marker = "[proxy] started, pid=";
  std::size_t at = err.find(marker);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(err.c_str() + at + marker.size()));
}

bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// One watcher for the whole run: its name and object stay on the bus connection.
FakeWatcher& Watcher() {
  static FakeWatcher* watcher = new FakeWatcher;
  watcher->Forget();
  return *watcher;
}

// Registered with the watcher, titled by the first background scan, and offering the update that
// the page announces (version 1.2.3) by now or soon.
void ExpectTrayUp(FakeWatcher& watcher, Process& app, std::vector<FakeWatcher::Entry>* menu) {
  ASSERT_TRUE(WaitFor([&] { return watcher.Registered(); }, 60)) << app.Stderr();
  std::string title;
  EXPECT_TRUE(WaitFor([&] { return (title = watcher.ItemText("Title")) == "Brisel - 3 servers (2 approved, 1 unknown)"; },
                      30))
      << title << "\n" << app.Stderr();
  EXPECT_TRUE(
      WaitFor([&] { return (*menu = watcher.Menu()).size() == 8 && (*menu)[4].label == "Install Update v1.2.3\u2026"; }, 30));
}

TEST(DesktopTray, RegistersShowsItsMenuAndActsOnClicks) {
  FakeWatcher& watcher = Watcher();
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no display: run under xvfb-run";
  Process app(box, "first");
  std::vector<FakeWatcher::Entry> menu;
  ASSERT_NO_FATAL_FAILURE(ExpectTrayUp(watcher, app, &menu));
  ASSERT_EQ(menu.size(), 8u);
  const char* labels[] = {"No scan yet", "", "Run Audit Now", "Open Web Dashboard", "Install Update v1.2.3\u2026", "",
                          "Show / Hide Brisel", "Quit Brisel"};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    bool separator = i == 1 || i == 5;
    EXPECT_EQ(menu[i].type, separator ? "separator" : "") << i;
    if (!separator) {
      EXPECT_EQ(menu[i].label, labels[i]) << i;
    }
    EXPECT_EQ(menu[i].enabled, i != 0) << i;
  }
  EXPECT_EQ(menu[7].shortcut, "[['Control', 'q']]");

  // Run Audit Now: the agent runs again and the title follows its new counts.
  box.Answer("audit_--json_--report.out", Scan(5, 4, 1));
  int audits = box.Calls("audit_--json_--report");
  ASSERT_TRUE(watcher.Click("Run Audit Now"));
  EXPECT_TRUE(WaitFor([&] { return watcher.ItemText("Title") == "Brisel - 5 servers (4 approved, 1 unknown)"; }, 30));
  EXPECT_EQ(box.Calls("audit_--json_--report"), audits + 1);

  // Show / Hide: a visible window that has the focus hides; a hidden one comes back.
  ASSERT_TRUE(WaitFor([&] { return x.Mapped("Brisel"); }, 30));
  for (int i = 0; i < 2 && x.Mapped("Brisel"); ++i) {
    watcher.Click("Show / Hide Brisel");
    WaitFor([&] { return !x.Mapped("Brisel"); }, 5);
  }
  ASSERT_FALSE(x.Mapped("Brisel"));
  watcher.Click("Show / Hide Brisel");
  EXPECT_TRUE(WaitFor([&] { return x.Mapped("Brisel"); }, 10));

  // A second launch shows the first instance's hidden window and ends with status 0, leaving the
  // first one's proxy child alone.
  watcher.Click("Show / Hide Brisel");
  ASSERT_TRUE(WaitFor([&] { return !x.Mapped("Brisel"); }, 10));
  pid_t child = StartedChild(app.Stderr());
  ASSERT_GT(child, 0) << app.Stderr();
  {
    Process second(box, "second");
    EXPECT_EQ(second.WaitExit(30), 0) << second.Stderr();
    EXPECT_EQ(second.Stderr().find("[proxy]"), std::string::npos) << second.Stderr();
  }
  EXPECT_TRUE(WaitFor([&] { return x.Mapped("Brisel"); }, 10));
  EXPECT_FALSE(Gone(child));

  // Quit: status 0, and the proxy child was asked to end and has gone with the program.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(box.root / "agent" / "serve.ready"); }, 10));
  ASSERT_TRUE(watcher.Click("Quit Brisel"));
  EXPECT_EQ(app.WaitExit(30), 0) << app.Stderr();
  EXPECT_TRUE(Gone(child));
  EXPECT_EQ(ReadFile(box.root / "agent" / "serve.signals"), "TERM\n") << app.Stderr();
  EXPECT_NE(app.Stderr().find("[proxy] stopping pid=" + std::to_string(child) + "\n"), std::string::npos);
  EXPECT_NE(app.Stderr().find("[proxy] pid=" + std::to_string(child) + " exited cleanly\n"), std::string::npos)
      << app.Stderr();
}

// The tray library can see the watcher on the bus before its own bus connection arrives; it then
// never registers by itself, and the program has to notice.
TEST(DesktopTray, RegistersWhenTheBusReachesTheTrayLibraryLate) {
  FakeWatcher& watcher = Watcher();
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok());
  // The preloaded library comes before the sanitizer's runtime.
  Process app(box, "late", {"LD_PRELOAD=" + g_late_bus, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"});
  std::vector<FakeWatcher::Entry> menu;
  ASSERT_NO_FATAL_FAILURE(ExpectTrayUp(watcher, app, &menu));
  ASSERT_TRUE(watcher.Click("Quit Brisel"));
  EXPECT_EQ(app.WaitExit(30), 0) << app.Stderr();
}

// cursor with the approved "a" and the unknown servers named.
std::string ScanWithUnknown(const std::vector<std::string>& unknown) {
  std::string servers =
      R"({"name":"a","endpoint":"http://127.0.0.1:7777/a/mcp","transport":"http","status":"approved","brisel_managed":true})";
  for (const std::string& name : unknown) {
    servers += R"(,{"name":")" + name + R"(","endpoint":"npx )" + name +
               R"(","transport":"stdio","status":"unknown","brisel_managed":false})";
  }
  const std::string total = std::to_string(1 + unknown.size());
  return R"({"timestamp":"2026-12-17T10:00:00Z","hostname":"h","clients":[{"client":"cursor",)"
         R"("config_path":"/h/.cursor/mcp.json","exists":true,"servers":[)" +
         servers + R"(]}],"summary":{"total_clients":9,"configured_count":1,"total_servers":)" + total +
         R"(,"approved_servers":1,"unknown_servers":)" + std::to_string(unknown.size()) +
         R"(,"total_plugins":0,"total_skills":0}})";
}

TEST(DesktopTray, BothSettingsSwitchesActInTheRunningProgram) {
  FakeWatcher& watcher = Watcher();
  FakeNotifications daemon({"actions", "body"});
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok());
  std::ofstream(box.root / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (box.root / "opened").string()
                                             << "\"\n";
  fs::permissions(box.root / "bin" / "xdg-open", fs::perms::owner_all);
  fs::create_directories(box.root / "data" / "app.brisel.desktop");
  std::ofstream(box.root / "data" / "app.brisel.desktop" / "settings.json")
      << R"({"gateway_url":"https://g","notifications_enabled":true,"start_on_login":true})";
  box.Answer("audit_--json_--report.out", ScanWithUnknown({"b"}));
  Process app(box, "switches");
  ASSERT_TRUE(WaitFor([&] { return watcher.Registered(); }, 60)) << app.Stderr();

  // Start on login: the entry was written at start, naming this very program.
  const fs::path entry = box.root / ".config" / "autostart" / "app.brisel.desktop.desktop";
  EXPECT_TRUE(WaitFor([&] { return fs::exists(entry); }, 10)) << app.Stderr();
  EXPECT_NE(ReadFile(entry).find("\nExec=" + fs::canonical(g_program).string() + "\n"), std::string::npos)
      << ReadFile(entry);

  // The first scan has nothing to compare with.
  ASSERT_TRUE(WaitFor([&] { return watcher.ItemText("Title") == "Brisel - 2 servers (1 approved, 1 unknown)"; }, 30))
      << app.Stderr();
  // A scan that finds one more unknown server is told of once.
  box.Answer("audit_--json_--report.out", ScanWithUnknown({"b", "c"}));
  ASSERT_TRUE(watcher.Click("Run Audit Now"));
  EXPECT_TRUE(WaitFor([&] { return !daemon.Received().empty(); }, 30)) << app.Stderr();
  EXPECT_EQ(daemon.Received(), std::vector<std::string>{"Brisel|Unapproved MCP server found|c in cursor"});
  EXPECT_EQ(daemon.Actions(), (std::vector<std::vector<std::string>>{{"default", "Show"}}));

  // A click on it brings the hidden window back on the Audit screen.
  ASSERT_TRUE(WaitFor([&] { return x.Mapped("Brisel"); }, 30));
  for (int i = 0; i < 2 && x.Mapped("Brisel"); ++i) {
    watcher.Click("Show / Hide Brisel");
    WaitFor([&] { return !x.Mapped("Brisel"); }, 5);
  }
  ASSERT_FALSE(x.Mapped("Brisel"));
  daemon.Click(1);
  EXPECT_TRUE(WaitFor([&] { return x.Mapped("Brisel"); }, 10));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(box.root / "opened") == "https://probe.example/route?/"; }, 10))
      << ReadFile(box.root / "opened");

  ASSERT_TRUE(watcher.Click("Quit Brisel"));
  EXPECT_EQ(app.WaitExit(30), 0) << app.Stderr();
}

TEST(DesktopTray, AHungAgentDoesNotHoldTheWindow) {
  Watcher();
  Sandbox box;
  XDisplay x;
  ASSERT_TRUE(x.ok());
  box.Answer("settings_get_--json.sleep", "60000");
  Process app(box, "hung");
  std::string err;
  ASSERT_TRUE(WaitFor([&] { return (err = app.Stderr()).find("[timing] window-mapped") != std::string::npos; }, 60))
      << err;
  // The window was up while the agent still had not answered; the start went on after the limit.
  EXPECT_EQ(err.find("[proxy] spawning"), std::string::npos) << err;
  EXPECT_TRUE(WaitFor([&] { return (err = app.Stderr()).find("[timing] page-loaded") != std::string::npos; }, 60))
      << err;
  EXPECT_TRUE(WaitFor([&] { return (err = app.Stderr()).find("[proxy] started, pid=") != std::string::npos; }, 30))
      << err;
  // A termination signal ends the program through the same exit as the tray's quit.
  pid_t child = StartedChild(err);
  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(30), 128 + SIGTERM) << app.Stderr();
  EXPECT_TRUE(Gone(child));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <brisel_desktop_tray_probe> <fake quorix> <late bus library>\n", argv[0]);
    return 2;
  }
  g_program = argv[1];
  g_fake_agent = argv[2];
  g_late_bus = argv[3];
  return RUN_ALL_TESTS();
}
