/*
 * Wires the desktop program together and answers the page's commands. run() gathers services and
 * modules in one Backend; its setup hook hands that to setup_app, which places it and a new
 * AppState in the managed state, where later hooks and commands look them up. A page command goes
 * through dispatch_command to a handler in a name table, which draws its inputs from a Call and
 * answers with JSON text or an error. The last scan, the settings and the proxy child are shared
 * through guarded slots in AppState. At exit, proxy starts are barred first, then the runner is
 * closed, then the child is stopped.
 */
#include "apps/desktop/backend/lib.hpp"

#include "apps/desktop/backend/codec.hpp"
#include "apps/desktop/backend/json_out.hpp"
#include "apps/desktop/backend/proxy.hpp"
#include "apps/desktop/backend/scanner.hpp"
#include "apps/desktop/backend/scheduler.hpp"
#include "apps/desktop/backend/single_instance.hpp"
#include "apps/desktop/backend/tray.hpp"
#include "apps/desktop/backend/unknown_server_notice.hpp"
#include "apps/desktop/shell/image_helpers.hpp"
#include "apps/desktop/shell/plugin.hpp"
#include "apps/desktop/shell/spawn.hpp"
#include "apps/desktop/shell/updater/plugin.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <thread>

namespace brisel::desktop {

namespace {

using nlohmann::json;
using shell::CommandReply;

std::string ArgumentError(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

}  // namespace

std::optional<std::string> setup_app(shell::AppHandle& app, std::shared_ptr<Backend> backend) {
  shell::DirResult dir = app.DataDir();
  if (!dir.ok()) return dir.error;
  AppSettings settings = load_settings(dir.path);
  apply_gateway_override(settings, std::getenv("BRISEL_GATEWAY_URL"));
  // Refreshed only while the switch is on. A failure is logged and start-up goes on, since the
  // program works without the login entry.
  if (backend->autostart && settings.start_on_login) {
    // The program may have been moved or updated since the entry was written.
    if (std::string error = refresh_autostart(*backend->autostart); !error.empty()) {
      std::fprintf(stderr, "[autostart] %s\n", error.c_str());
    }
  }

  // Shared between AppState and the start job below, so the slot outlives setup_app even when that
  // job is still running on another thread.
  auto proxy = std::make_shared<ProxySlot>();
  auto state = std::make_shared<AppState>(AppState{
      std::make_shared<shell::Guarded<std::optional<ScanResult>>>(),
      std::make_shared<shell::Guarded<AppSettings>>(std::move(settings)),
      proxy,
  });
  // Both go in before the tray and the scheduler receive the app handle, so that a lookup through
  // it already finds them.
  app.State().Manage<AppState>(state);
  app.State().Manage<Backend>(backend);

  if (backend->tray) {
    // A tray error ends setup here, before the scheduler or the proxy child is started.
    if (std::optional<std::string> error = backend->tray->Setup(app)) return error;
  }
  if (backend->start_scheduler) backend->start_scheduler(app);
  if (backend->proxy) {
    // The agent and the port probes may take their time; the window never waits for them.
    auto start = [control = backend->proxy, proxy] {
      if (std::optional<std::string> error = control->Start(*proxy)) {
        std::fprintf(stderr, "[proxy] failed to start: %s\n", error->c_str());
      }
    };
    if (backend->in_background) {
      backend->in_background(start);
    } else {
      start();
    }
  }
  return std::nullopt;
}

bool handle_window_event(shell::AppHandle& app, const std::string& label, shell::WindowEvent event) {
  // Other window events return false and leave the window alone.
  if (event != shell::WindowEvent::CloseRequested) return false;
  // Closing only hides: the page and its state stay loaded for the tray to show again.
  app.HideWindow(label);
  return true;
}

// The kind of event is not looked at, so each one that arrives takes the same steps. Repeating
// them does no harm with ProxySupervisor: Close sets the same flag again, and Stop finds the slot
// already emptied.
void handle_run_event(shell::AppHandle& app, shell::RunEvent) {
  std::shared_ptr<Backend> backend = app.State().Find<Backend>();
  if (backend == nullptr) return;
  // A start still under way (at launch, or after a port change) must not leave a child behind.
  if (backend->proxy) backend->proxy->Close();
  // No agent run outlives the program: a hung page command or scan ends here, and so does the
  // port check of a proxy start in progress.
  if (backend->services.runner) backend->services.runner->Close();
  std::shared_ptr<AppState> state = app.State().Find<AppState>();
  if (state == nullptr || !backend->proxy) return;
  // The child is signalled through its own handle, not the runner closed above, so it still gets
  // its chance to finish the requests in flight.
  backend->proxy->Stop(*state->proxy_handle);
}

namespace {

// A reply that ends the command before its work runs (an argument or state error).
struct Rejected {
  // Sent to the page unchanged as the command's error: Call throws it and dispatch_command turns
  // it into the reply.
  std::string text;
};

// One page command call: its inputs, taken in the framework's order (handle, state, arguments).
class Call {
 public:
  // Keeps references only, so the name and the arguments must outlive the Call. dispatch_command
  // meets this by making it on its own stack for one handler run.
  Call(shell::AppHandle& app, const std::string& name, const json& args) : app_(app), name_(name), args_(args) {}

  shell::AppHandle& App() { return app_; }

  AppState& State() {
    // Looked up on first use and then held as a shared pointer, so the returned reference stays
    // good for the life of the Call. A command that never asks for the state never fails over it.
    if (!state_) {
      state_ = app_.State().Find<AppState>();
      if (!state_) throw Rejected{"state not managed for field `state` on command `" + name_ + "`"};
    }
    return *state_;
  }

  Backend& Parts() {
    if (!backend_) {
      backend_ = app_.State().Find<Backend>();
      if (!backend_) throw Rejected{"state not managed for field `backend` on command `" + name_ + "`"};
    }
    return *backend_;
  }
  Services& Svc() { return Parts().services; }

  // A key that is present but null is not missing here; it goes to the reader like other values,
  // unlike in OptionalText.
  std::string RequiredText(const char* key) {
    const json* v = Find(key);
    if (v == nullptr) throw Missing(key);
    return Value(key, ReadTextArgument(Text(*v))).text;
  }

  // Absent or null gives nothing.
  std::optional<std::string> OptionalText(const char* key) {
    const json* v = Find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return Value(key, ReadTextArgument(Text(*v))).text;
  }

  std::uint16_t Port(const char* key) {
    const json* v = Find(key);
    if (v == nullptr) throw Missing(key);
    return Value(key, ReadPortArgument(Text(*v)));
  }

  AppSettings Settings(const char* key) {
    const json* v = Find(key);
    if (v == nullptr) throw Missing(key);
    return Value(key, ReadRecord<AppSettings>(Text(*v), Positions::Omitted));
  }

 private:
  // The readers take JSON text, so the parsed value is written out again. The replace handler
  // swaps invalid UTF-8 for a replacement character; the default one would throw a json exception,
  // which dispatch_command does not catch.
  static std::string Text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
  const json* Find(const char* key) const {
    // Arguments that are not an object count as holding no keys: a required key is then reported
    // missing, an optional one gives nothing.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  Rejected Missing(const char* key) const {
    return Rejected{ArgumentError(name_, key, "command " + name_ + " missing required key " + key)};
  }
  template <typename T>
  T Value(const char* key, ReadResult<T> r) const {
    // A string in the result is the reader's reason for refusing. T itself therefore cannot be
    // std::string, as get_if needs a type that occurs once in the variant; text arguments come
    // wrapped with a `text` member.
    if (auto* e = std::get_if<std::string>(&r)) throw Rejected{ArgumentError(name_, key, *e)};
    return std::move(std::get<T>(r));
  }

  shell::AppHandle& app_;
  const std::string& name_;
  const json& args_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<Backend> backend_;
};

template <typename R>
CommandReply Reply(const Outcome<R>& r) {
  if (!r.ok()) return CommandReply::Error(r.error);
  return CommandReply::Value(WriteRecord(*r.value));
}

// A plain text result must be quoted to be valid JSON: done "ok" goes out as "done \"ok\"".
CommandReply TextReply(const Outcome<std::string>& r) {
  if (!r.ok()) return CommandReply::Error(r.error);
  std::string quoted;
  AppendJsonString(quoted, *r.value);
  return CommandReply::Value(quoted);
}

// The Status holds the error, so an empty one means success and answers null.
CommandReply NullReply(const Status& error) {
  if (error) return CommandReply::Error(*error);
  return CommandReply::Value("null");
}

// Both the state and the backend are fetched before the scan starts, so a missing one is rejected
// without running the agent.
CommandReply RunAuditNow(Call& c) {
  shell::AppHandle& app = c.App();
  AppState& state = c.State();
  Outcome<ScanResult> scan = scan_and_publish(app, state, c.Parts());
  if (!scan.ok()) return CommandReply::Error(scan.error);
  return CommandReply::Value(WriteRecord(*scan.value));
}

// Works in the order login entry, settings file, memory, and returns at the first failure. The
// settings in memory therefore change only after the file has been written; swapping the last two
// steps would let the page see settings that are lost on restart.
CommandReply SaveSettings(Call& c) {
  shell::AppHandle& app = c.App();
  AppState& state = c.State();
  AppSettings fresh = c.Settings("newSettings");
  shell::DirResult dir = app.DataDir();
  if (!dir.ok()) return CommandReply::Error(dir.error);
  const std::optional<Autostart>& autostart = c.Parts().autostart;
  if (autostart) {
    if (std::string error = apply_autostart(*autostart, fresh.start_on_login); !error.empty()) {
      return CommandReply::Error(error);
    }
  }
  if (std::string error = save_settings(dir.path, fresh); !error.empty()) {
    // The entry follows the settings that stay.
    std::optional<AppSettings> held = state.app_settings->Read();
    // Memory still holds the old settings here, because its update comes last. If start_on_login
    // was false and the new value is true, the entry was just written, and this applies false
    // again. When the values match there is nothing to put back.
    if (autostart && held && held->start_on_login != fresh.start_on_login) {
      apply_autostart(*autostart, held->start_on_login);
    }
    return CommandReply::Error(error);
  }
  state.app_settings->Update([&](AppSettings& held) { held = fresh; });
  return CommandReply::Value("null");
}

// A failed read is not reported as an error: the page then gets a default-made ProxySettings. With
// a supervisor present, GetSettings can also answer from the port it remembers when the agent is
// slow; without one the agent is asked directly.
CommandReply ProxyStatus(Call& c) {
  Backend& parts = c.Parts();
  ProxySettings settings;
  if (parts.proxy) {
    ProxySettingsResult r = parts.proxy->GetSettings();
    if (auto* v = std::get_if<ProxySettings>(&r)) settings = *v;
  } else {
    Outcome<ProxySettings> r = read_proxy_settings(parts.services);
    if (r.ok()) settings = *r.value;
  }
  return CommandReply::Value(WriteRecord(settings));
}

// Stores the port, then stops the child, then starts a new one. If storing fails, the running
// child is left as it was. Stop has to come before Start, because Start returns at once when it
// finds a running child in the slot, and the old process would stay on the old port.
CommandReply SetProxyPort(Call& c) {
  AppState& state = c.State();
  std::uint16_t port = c.Port("port");
  if (port == 0) return CommandReply::Error("port must be 1..65535, got 0");
  Backend& parts = c.Parts();
  // With no supervisor there is no child to restart, so storing the port is the whole job.
  if (!parts.proxy) return NullReply(store_proxy_port(parts.services, port));
  if (std::optional<std::string> error = parts.proxy->SetProxyPort(port)) return CommandReply::Error(*error);
  parts.proxy->Stop(*state.proxy_handle);
  return NullReply(parts.proxy->Start(*state.proxy_handle));
}

using Handler = CommandReply (*)(Call&);

// Built on the first call and only read afterwards. The lambdas capture nothing, which is what
// lets them convert to the plain Handler pointer; anything they need has to come through the Call.
const std::map<std::string, Handler, std::less<>>& Commands() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"check_auth", [](Call& c) { return Reply(check_auth(c.Svc())); }},
      {"start_login", [](Call& c) { return Reply(start_login(c.Svc())); }},
      {"poll_login",
       [](Call& c) {
         // Read before the agent is run, so a bad argument is rejected without side effects. The
         // other handlers with text arguments keep this order too.
         std::string code = c.RequiredText("deviceCode");
         return Reply(poll_login(c.Svc(), code));
       }},
      {"logout", [](Call& c) { return NullReply(logout(c.Svc())); }},
      {"get_exchange_link", [](Call& c) { return Reply(get_exchange_link(c.Svc())); }},
      {"run_audit_now", RunAuditNow},
      {"get_latest_scan",
       [](Call& c) {
         // Two layers of empty: the outer one when the guarded value could not be read, the inner
         // one while no scan has been stored. Both answer null.
         std::optional<std::optional<ScanResult>> scan = c.State().last_scan->Read();
         if (!scan || !*scan) return CommandReply::Value("null");
         return CommandReply::Value(WriteRecord(**scan));
       }},
      {"get_cli_stats", [](Call& c) { return Reply(get_stats(c.Svc())); }},
      {"get_usage_breakdown",
       [](Call& c) {
         // Without a groupBy, or with a null one, usage is grouped by "server".
         std::string group = c.OptionalText("groupBy").value_or("server");
         return Reply(get_usage_breakdown(c.Svc(), group));
       }},
      {"get_my_servers",
       [](Call& c) {
         Outcome<JsonText> r = get_my_servers(c.Svc());
         if (!r.ok()) return CommandReply::Error(r.error);
         // The result is JSON already. Passing it through TextReply would turn it into one quoted
         // string.
         return CommandReply::Value(r.value->text);
       }},
      {"sync_configs", [](Call& c) { return TextReply(sync_configs(c.Svc())); }},
      {"configure_client",
       [](Call& c) {
         std::string client = c.RequiredText("client");
         return TextReply(configure_client(c.Svc(), client));
       }},
      {"unconfigure_client",
       [](Call& c) {
         std::string client = c.RequiredText("client");
         return TextReply(unconfigure_client(c.Svc(), client));
       }},
      {"reveal_in_finder",
       [](Call& c) {
         std::string path = c.RequiredText("path");
         return NullReply(reveal_in_finder(c.Svc(), path));
       }},
      {"get_settings",
       [](Call& c) {
         // Settings that cannot be read from the slot are answered with the defaults rather than
         // an error.
         std::optional<AppSettings> settings = c.State().app_settings->Read();
         return CommandReply::Value(WriteRecord(settings.value_or(AppSettings{})));
       }},
      {"save_settings", SaveSettings},
      {"proxy_status", ProxyStatus},
      {"set_proxy_port", SetProxyPort},
      {"set_update_available",
       [](Call& c) {
         shell::AppHandle& app = c.App();
         std::optional<std::string> version = c.OptionalText("version");
         Backend& parts = c.Parts();
         // An absent or null version is passed on as an empty optional, and the reply is null
         // whether or not there is a tray.
         if (parts.tray) parts.tray->SetUpdateLabel(app, version);
         return CommandReply::Value("null");
       }},
  };
  return table;
}

// The commands that never wait on the agent: they read or write memory and files only, or start
// a program without waiting for it.
bool RunsNoAgent(const std::string& name) {
  // A command added to the table but not to this set is treated as one that waits. Listing one
  // here that does run the agent would make command_runs_agent deny it.
  static const std::set<std::string, std::less<>> quick = {"get_latest_scan", "get_settings", "save_settings",
                                                            "set_update_available", "reveal_in_finder"};
  return quick.count(name) != 0;
}

}  // namespace

// An unknown name gives false: "check_auth" is true, "get_settings" is false, and so is a name the
// table lacks.
bool command_runs_agent(const std::string& name) { return Commands().count(name) != 0 && !RunsNoAgent(name); }

Outcome<ScanResult> scan_and_publish(shell::AppHandle& app, AppState& state, Backend& backend) {
  Outcome<ScanResult> scan = run_audit_sync(backend.services);
  if (!scan.ok()) return scan;
  // Stored before "audit-update" goes out, so a page that answers the event with get_latest_scan
  // finds this scan and not the one before it.
  state.last_scan->Update([&](std::optional<ScanResult>& held) { held = *scan.value; });
  record_stats(backend.services);
  app.Emit("audit-update", WriteRecord(*scan.value));
  if (backend.tray) backend.tray->UpdateStatus(app, scan.value->summary);
  if (backend.unknown_server_notice) backend.unknown_server_notice->ScanFinished(app, *scan.value);
  return scan;
}

// Returns nothing for a name the table lacks, which the caller can tell apart from a command that
// ran and failed. Only Rejected is turned into a reply here; other exceptions pass through.
std::optional<CommandReply> dispatch_command(shell::AppHandle& app, const std::string& name, const json& args) {
  const auto& commands = Commands();
  auto it = commands.find(name);
  if (it == commands.end()) return std::nullopt;
  Call call(app, name, args);
  try {
    return it->second(call);
  } catch (const Rejected& r) {
    return CommandReply::Error(r.text);
  }
}

AppContext build_context_on_startup_thread(const std::function<AppContext()>& build) {
  // Lives on this stack frame and is shared with the new thread by pointer. That holds because the
  // thread is joined before the result is read or the frame is left.
  struct Job {
    const std::function<AppContext()>* build;
    std::optional<AppContext> result;
    std::string failure;
  } job{&build, std::nullopt, ""};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "app-context");
        // An exception leaving a thread function would terminate the process without our message,
        // so it is stopped here and its text kept for the joining thread.
        try {
          j->result = (*j->build)();
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code, and the thread handle has no defined value after a
  // failure, so joining must not be reached.
  if (rc != 0) {
    std::fprintf(stderr, "fatal: unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.failure.c_str());
    std::fflush(stderr);
    // _Exit runs no static destructors and no atexit handlers, and need not flush streams, hence
    // the flush just before it.
    std::_Exit(101);
  }
  return std::move(*job.result);
}

Services real_services() {
  Services s;
  s.runner = real_process_runner();
  s.spawner = real_child_spawner();
  s.clock = real_clock();
  s.agent = real_agent_locator(shell::StartupExecutable());
  s.tray = indicator_tray_host();
  return s;
}

// GLib calls these handlers from the main loop and not inside the signal itself, so Exit may take
// locks and allocate, which a raw signal handler must not.
void exit_on_termination_signals(shell::AppHandle& app) {
  struct Ending {
    shell::AppHandle* app;
    int status;
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          auto* ending = static_cast<Ending*>(data);
          ending->app->Exit(ending->status);
          // Keeps the source installed for a later signal of the same kind, so its Ending has to
          // stay allocated too.
          return G_SOURCE_CONTINUE;
        },
        new Ending{&app, 128 + sig});
  }
}

int run(const shell::AssetTable& page) {
  shell::StartupExecutable();  // recorded before anything can replace the file
  shell::UseImageWebKitHelpers();
  auto backend = std::make_shared<Backend>();
  backend->services = real_services();
  backend->tray = std::make_shared<TrayModule>(backend->services.tray);
  backend->proxy = std::make_shared<ProxySupervisor>(backend->services);
  backend->start_scheduler = start_scheduler;
  backend->in_background = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  PageAssets assets{&page};
  // Capturing assets by reference is fine because the call waits for the thread to finish.
  AppContext context = build_context_on_startup_thread([&] { return app_context(assets); });
  // Static, so it lasts until the process ends and the hooks below can use it without capturing
  // it.
  static SingleInstance instance;
  // Comes before RunApp, so a copy that cannot acquire the instance ends with status 0 without
  // having set up a tray, a proxy child or a window.
  if (!instance.Acquire(context.config.identifier)) return 0;
  // The login entry and the notifier need the identifier or the product name, so they can be made
  // only once the context exists.
  backend->autostart =
      autostart_for(context.config.identifier, context.config.product_name, shell::StartupExecutable());
  backend->unknown_server_notice = std::make_shared<UnknownServerNotice>(
      context.config.product_name, std::make_shared<shell::DesktopNotifier>());
  shell::Hooks hooks;
  hooks.setup = [backend](shell::AppHandle& app) {
    // Holds a reference to app, which must stay alive for as long as an activation can arrive.
    instance.OnActivate([&app] { show_window(app); });
    exit_on_termination_signals(app);
    return setup_app(app, backend);
  };
  hooks.window_event = handle_window_event;
  hooks.command = dispatch_command;
  hooks.command_waits = command_runs_agent;
  hooks.run_event = [](shell::AppHandle& app, shell::RunEvent event) {
    // A launch from now on starts a copy of its own, which waits for this one to end: this one
    // would only ignore its request.
    if (event == shell::RunEvent::ExitRequested) instance.Release();
    // Comes after the release because stopping the child can last its whole grace period, and a
    // new launch should not be held off for that time.
    handle_run_event(app, event);
  };
  auto plugins = std::make_shared<shell::PluginRegistry>(shell::PluginRegistry::Standard());
  plugins->Add(updater::ShellPlugin(UpdaterConfigFrom(context)));
  hooks.plugins = std::move(plugins);
  return shell::RunApp(ShellConfigFrom(context), std::move(hooks));
}

}  // namespace brisel::desktop
