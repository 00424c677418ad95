/*
 * Runs the desktop window: a GTK window with one WebKit view, whose page comes from embedded
 * assets and talks to the program through script messages. A call from the page enters at
 * OnMessage and goes to a plugin on the UI thread or to a worker thread, and its answer returns
 * through a PendingReply. Events travel the other way as JavaScript evaluated in the page. The
 * widgets and the listeners are used on the UI thread, to which other threads post their work.
 * RunApp needs GTK initialised before the window is built, and Quit leads to EndLoop, which stops
 * the loop.
 */
#include "apps/desktop/shell/app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "apps/desktop/shell/json_depth.hpp"
#include "apps/desktop/shell/plugin.hpp"
#include "apps/desktop/shell/spawn.hpp"
#include "apps/desktop/shell/ui_queue.hpp"
#include "apps/desktop/shell/url_rule.hpp"

namespace brisel::shell {

namespace {

using nlohmann::json;

void RunOnUi(std::function<void()> fn) { PostToUi(std::move(fn)); }

// Runs fn on the UI thread and waits for it; nothing when the loop has ended first.
template <typename R>
std::optional<R> RunOnUiSync(std::function<R()> fn) {
  // The thread that owns the main context calls fn directly; if it posted and waited, it would
  // block the very loop that has to run the posted function.
  if (g_main_context_is_owner(nullptr)) return fn();
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<R> value;
  };
  // Shared by the waiting caller and the posted function, because the caller may give up while the
  // function is still held by the queue. With these on the caller's stack, a late run would write
  // to a dead frame.
  auto shared = std::make_shared<Shared>();
  RunOnUi([shared, fn] {
    R v = fn();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->value = std::move(v);
    shared->cv.notify_all();
  });
  // Nothing signals this condition variable when the queue closes, so the wait wakes every 50 ms
  // to look. The result is then empty unless fn finished first, and callers must supply a
  // fallback.
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (!shared->value && !UiQueueClosed()) shared->cv.wait_for(lock, std::chrono::milliseconds(50));
  return shared->value;
}

long long EpochMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Quote(const std::string& text) { return JsonQuote(text); }

// One reply channel back to the page's promise; answered exactly once, on the UI thread.
class PendingReply final : public ReplySink {
 public:
  // Takes its own references to the reply and the context, since the answer may be sent long after
  // the signal handler that delivered them has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The page's promise would stay pending forever if the last reference went away unanswered, so
  // dropping it counts as an error reply. This also makes the destructor touch WebKit objects,
  // which ties it to the UI thread.
  ~PendingReply() override {
    if (reply_ != nullptr) Send(CommandReply::Error("The command was dropped without an answer."));
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // A null reply_ marks the call as answered, so a second Send does nothing. value_json is pasted
  // in as it is and must already be valid JSON, while the error text is quoted here: a value of 42
  // gives {"ok":true,"value":42}. The page receives this envelope as a string, not as an object.
  void Send(const CommandReply& r) override {
    if (reply_ == nullptr) return;
    std::string envelope =
        r.ok ? "{\"ok\":true,\"value\":" + r.value_json + "}" : "{\"ok\":false,\"error\":" + Quote(r.error) + "}";
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

using ReplyPtr = std::shared_ptr<ReplySink>;

// handler is the number the page passed in and gets back with each event; the listener's own id is
// the key of the map that holds it.
struct Listener {
  std::string event;
  long long handler = 0;
};

class App;

// The program's own commands run here, one at a time in arrival order, so that a long agent run
// never blocks the window.
class CommandWorker {
 public:
  struct Job {
    std::string name;
    json args;
    // Called on the thread that ran the command, so it has to move to the UI thread by itself
    // before it touches the page.
    std::function<void(CommandReply)> done;
  };

  explicit CommandWorker(std::function<CommandReply(const std::string&, const json&)> run) : run_(std::move(run)) {
    // The thread is detached and Loop has no way out, so this object must stay alive until the
    // process ends. It may start before the rest of App is constructed, but it touches only the
    // queue until a first job is posted.
    std::thread([this] { Loop(); }).detach();
  }

  void Post(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // On a thread of its own, beside the queue; queued when no thread can be made.
  void RunAlone(Job job) {
    // Held by a shared pointer so that the job still exists in the catch block when the thread
    // cannot be created; moved into the thread's closure, it would be lost together with its
    // reply.
    auto shared = std::make_shared<Job>(std::move(job));
    try {
      // A command started here can overlap the queued one and others started the same way, so the
      // arrival order kept by the queue does not hold for it.
      std::thread([this, shared] { shared->done(run_(shared->name, shared->args)); }).detach();
    } catch (const std::system_error&) {
      Post(std::move(*shared));
    }
  }

 private:
  void Loop() {
    for (;;) {
      Job job;
      {
        // The lock covers only taking the job, not running it; otherwise Post, called on the UI
        // thread, would wait for a whole command. The predicate also catches a job posted before
        // the wait began.
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.done(run_(job.name, job.args));
    }
  }

  std::function<CommandReply(const std::string&, const json&)> run_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
};

class App final : public AppHandle, public PluginHost {
 public:
  App(ShellConfig config, Hooks hooks)
      : config_(std::move(config)),
        hooks_(std::move(hooks)),
        worker_([this](const std::string& name, const json& args) { return RunCommand(name, args); }) {}

  int Run();

  // AppHandle
  void Emit(const std::string& event, const std::string& payload_json) override {
    // The listeners are looked up when the posted function runs, not at the time of the call, so a
    // listener added in between still gets the event.
    RunOnUi([this, event, payload_json] { EmitOnUi(event, payload_json); });
  }
  bool HasWindow(const std::string& label) override { return label == config_.window.label && window_ != nullptr; }
  void ShowWindow(const std::string& label) override {
    WithWindow(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  void HideWindow(const std::string& label) override {
    WithWindow(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  void FocusWindow(const std::string& label) override {
    WithWindow(label, [](GtkWindow* w) { gtk_window_present(w); });
  }
  void UnminimizeWindow(const std::string& label) override {
    WithWindow(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  bool IsWindowVisible(const std::string& label) override {
    if (!HasWindow(label)) return false;
    // Waits for the UI thread and answers false once the loop has ended, so a caller on another
    // thread must not hold a lock that the UI thread needs.
    return RunOnUiSync<bool>([this] { return gtk_widget_get_visible(window_) != FALSE; }).value_or(false);
  }
  bool IsWindowFocused(const std::string& label) override {
    if (!HasWindow(label)) return false;
    return RunOnUiSync<bool>([this] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) != FALSE; })
        .value_or(false);
  }
  void NavigatePage(const std::string& label, const std::string& path) override {
    if (!HasWindow(label)) return;
    RunOnUi([this, path] {
      // Tested when the function runs, since the view may have moved to another address after the
      // call was made.
      if (view_ == nullptr || !IsOwnPage()) return;
      // The page's router follows the address on a history step, as it does for the back button.
      const std::string quoted = Quote(path);
      // The path goes in as a quoted JSON string, so a quote or backslash in it cannot end the
      // literal. When the page is already at the path, no second history entry is pushed.
      const std::string script = "if (location.pathname !== " + quoted + ") { history.pushState(null, \"\", " +
                                 quoted + "); dispatchEvent(new PopStateEvent(\"popstate\")); }";
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  std::string OpenUrl(const std::string& url) override { return SpawnDetached({"xdg-open", url}); }
  void Exit(int code) override {
    RunOnUi([this, code] { Quit(code, false); });
  }
  void Restart() override {
    RunOnUi([this] { Quit(0, true); });
  }
  DirResult DataDir() override { return AppDataDir(config_.identifier); }
  ManagedState& State() override { return state_; }

  // PluginHost
  AppHandle& Handle() override { return *this; }
  const ShellConfig& Config() const override { return config_; }
  long long Listen(const std::string& event, long long handler) override {
    // Ids start at 1 and go on rising even after the map is cleared for a new document, so a late
    // Unlisten with an old id cannot remove a newer listener.
    long long id = ++next_listener_;
    listeners_[id] = Listener{event, handler};
    return id;
  }
  void Unlisten(long long id) override { listeners_.erase(id); }
  // Skips the queue and therefore must be called on the UI thread. The script is handed to the
  // view before this returns, which keeps its order with scripts the caller sends afterwards.
  void EmitNow(const std::string& event, const std::string& payload_json) override { EmitOnUi(event, payload_json); }
  void SendToChannel(long long channel, const std::string& message_json) override {
    if (view_ == nullptr) return;
    // The message must be valid JSON, as it becomes an argument of the call without quoting. The
    // && test makes the script do nothing in a document where the receiving function is not
    // defined.
    std::string script = "window.__BRISEL_EVENT__ && window.__BRISEL_EVENT__(" + std::to_string(channel) + "," +
                         message_json + ")";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void QuitSoon(int code, bool restart) override {
    // An idle source lets the caller return, and ordinary events already waiting go first, before
    // Quit hides the window. The heap-allocated function is freed by the destroy callback when the
    // source is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([this, code, restart] { Quit(code, restart); }),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

 private:
  void WithWindow(const std::string& label, void (*action)(GtkWindow*)) {
    if (!HasWindow(label)) return;
    // Once the program is ending, its window stays hidden, whoever asks for it.
    RunOnUi([this, action] {
      if (!exiting_) action(GTK_WINDOW(window_));
    });
  }

  void BuildWindow();
  void EmitOnUi(const std::string& event, const std::string& payload_json);
  void OnMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void RunPlugin(const std::string& name, const json& args, const ReplyPtr& reply);
  CommandReply RunCommand(const std::string& name, const json& args);
  void Quit(int code, bool restart);
  void EndLoop(int code, bool restart);
  bool IsOwnPage() const;

  static void OnScheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean OnMessageSignal(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnFocusIn(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnFocusOut(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnMap(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  ShellConfig config_;
  Hooks hooks_;
  ManagedState state_;
  CommandWorker worker_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The origin is compared with the addresses of navigations and of the current page, while
  // start_url_ is only loaded. A debug build may replace both together.
  std::string origin_ = kPageOrigin;
  std::string start_url_ = std::string(kPageOrigin) + "/";
  std::map<long long, Listener> listeners_;  // UI thread only
  long long next_listener_ = 0;
  // Set once by Quit on the UI thread and never reset; it turns away a second quit and later
  // requests to show or focus the window.
  bool exiting_ = false;
  int exit_code_ = 0;
  bool timing_ = std::getenv("BRISEL_DESKTOP_TIMING") != nullptr;
};

// Reads the current address anew on each call, since the view can navigate between two messages.
// Without an address, the page does not count as the program's own.
bool App::IsOwnPage() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && ClassifyNavigation(uri, origin_) == Navigation::Allow;
}

// window.open never opens a window here: an address that shell open would take goes to the
// desktop's handler, anything else is dropped.
GtkWidget* App::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* app = static_cast<App*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri != nullptr ? uri : "";
  if (IsOpenableUrl(url)) {
    std::string error = app->OpenUrl(url);
    if (!error.empty()) std::fprintf(stderr, "failed to open %s: %s\n", url.c_str(), error.c_str());
  }
  return nullptr;
}

void App::OnScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<App*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<AssetResponse> found = LookupAsset(*app->config_.assets, path != nullptr ? path : "");
  if (!found) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page is embedded in this program");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The string moves to the heap because the GBytes uses its memory without copying, and WebKit
  // may read the stream after this function returns. The free function deletes it when the last
  // reference to the bytes goes.
  auto* body = new std::string(std::move(found->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, found->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The type also as a header, so the page's own requests see it; no policy header is added.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", found->content_type.c_str());
  // The response takes ownership of the headers here, so they are not freed below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean App::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer self) {
  // FALSE leaves responses to WebKit's default handling. They must leave here, because the cast
  // below holds only for navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* app = static_cast<App*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  Navigation verdict = ClassifyNavigation(uri != nullptr ? uri : "", app->origin_);
  // The program's own address is accepted only for a navigation in place. Asked for in a new
  // window, it falls through, is ignored, and is not passed to the desktop either, as its verdict
  // is not OpenExternally.
  if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Other origins and new windows never open in the program. The decision does not say which
  // frame navigates, so only what a person asked for goes on to the desktop's handler: a new
  // window, or a navigation with a user gesture. A frame loading an outside address has none.
  webkit_policy_decision_ignore(decision);
  bool asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action);
  if (verdict == Navigation::OpenExternally && asked) {
    std::string error = app->OpenUrl(uri);
    if (!error.empty()) std::fprintf(stderr, "failed to open %s: %s\n", uri, error.c_str());
  }
  return TRUE;
}

gboolean App::OnMessageSignal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
  static_cast<App*>(self)->OnMessage(value, reply);
  // TRUE stops further handlers of the signal. The answer may still come later, because the
  // pending reply holds its own reference.
  return TRUE;
}

void App::OnMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Created before any check, so that each early return below has a way to answer and a forgotten
  // path still ends in the destructor's error.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!IsOwnPage()) {
    pending->Send(CommandReply::Error("Commands are answered only for the program's own page."));
    return;
  }
  std::string name;
  json args;
  {
    // A message that is not a string becomes empty text, which cannot pass as a command object and
    // ends in an error reply. raw only views text, so text is freed after the last use of raw,
    // once on each path.
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string_view raw = text != nullptr ? text : "";
    // Before parsing: the arguments are copied and printed recursively further on.
    if (!JsonDepthWithin(raw)) {
      g_free(text);
      pending->Send(CommandReply::Error("The command call is nested more than " + std::to_string(kMaxJsonDepth) +
                                        " levels deep."));
      return;
    }
    // With exceptions turned off, invalid JSON yields a discarded value; it is not an object, so
    // the next test catches it as well.
    json message = json::parse(raw, nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      pending->Send(CommandReply::Error("The command call is malformed."));
      return;
    }
    name = message["cmd"].get<std::string>();
    // Absent and null arguments both become an empty object: {"cmd":"x"} arrives as the name x
    // with {}. Arguments of another type pass through unchanged.
    args = message.contains("args") && !message["args"].is_null() ? message["args"] : json::object();
  }
  if (!IsPluginCommand(name)) {
    // The reply holds web-view objects: its last reference must drop on the UI thread, so the
    // worker hands its reference over instead of keeping a copy.
    CommandWorker::Job job{name, std::move(args), [pending](CommandReply r) mutable {
                             RunOnUi([p = std::move(pending), r] { p->Send(r); });
                           }};
    // A command that the hook reports as waiting gets its own thread, so the commands queued
    // behind it are not held up. Without the hook, each command goes through the queue.
    if (hooks_.command_waits && hooks_.command_waits(name)) {
      worker_.RunAlone(std::move(job));
    } else {
      worker_.Post(std::move(job));
    }
    return;
  }
  // Plugin commands run only after the authority has raised no objection; a returned text is the
  // refusal, and it goes back to the page as the error.
  if (std::optional<std::string> refusal = config_.authority->Check(name, config_.window.label, true)) {
    pending->Send(CommandReply::Error(*refusal));
    return;
  }
  RunPlugin(name, args, pending);
}

// Runs on worker threads, so the command hook must not touch GTK directly. A missing hook and a
// name the hook does not know give the same reply. A standard exception becomes an error reply
// here, because one escaping from a detached thread would end the process.
CommandReply App::RunCommand(const std::string& name, const json& args) {
  try {
    std::optional<CommandReply> reply;
    if (hooks_.command) reply = hooks_.command(*this, name, args);
    if (!reply) return CommandReply::Error("Command " + name + " not found");
    return *reply;
  } catch (const std::exception& e) {
    return CommandReply::Error(e.what());
  }
}

void App::RunPlugin(const std::string& name, const json& args, const ReplyPtr& reply) {
  // Relies on the caller having tested the name with IsPluginCommand. For example,
  // plugin:window|show leaves window|show, which splits at the bar into the plugin window and its
  // command show; a name without a bar finds no plugin.
  const std::string rest = name.substr(7);  // after "plugin:"
  const std::size_t bar = rest.find('|');
  const Plugin* plugin =
      bar == std::string::npos || !hooks_.plugins ? nullptr : hooks_.plugins->Find(rest.substr(0, bar));
  // True means the plugin has taken the call and owes the answer, which it may send later by
  // keeping the pointer. False falls through to the error below.
  if (plugin != nullptr && plugin->handle(*this, rest.substr(bar + 1), args, reply)) return;
  reply->Send(CommandReply::Error("Command " + name + " is not supported by this program"));
}

void App::EmitOnUi(const std::string& event, const std::string& payload_json) {
  if (view_ == nullptr) return;
  // Evaluation is only started here and the page runs it later, so no listener is added or removed
  // during the loop. A listener with id 3 and handler 7 for the event tick with payload null is
  // called with 7 and {"event":"tick","id":3,"payload":null}.
  for (const auto& [id, listener] : listeners_) {
    if (listener.event != event) continue;
    std::string script = "window.__BRISEL_EVENT__ && window.__BRISEL_EVENT__(" + std::to_string(listener.handler) +
                         ",{\"event\":" + Quote(event) + ",\"id\":" + std::to_string(id) +
                         ",\"payload\":" + payload_json + "})";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

gboolean App::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  if (app->hooks_.window_event) {
    // TRUE keeps GTK from destroying the window, so the hook decides whether a close request
    // really closes it or, for example, only hides it.
    return app->hooks_.window_event(*app, app->config_.window.label, WindowEvent::CloseRequested) ? TRUE : FALSE;
  }
  return FALSE;
}

gboolean App::OnFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  app->EmitOnUi("brisel://focus", "null");
  if (app->hooks_.window_event) app->hooks_.window_event(*app, app->config_.window.label, WindowEvent::Focused);
  // FALSE lets GTK go on with its own focus handling, which the view needs to receive the
  // keyboard; the hook's result is not used for focus events.
  return FALSE;
}

gboolean App::OnFocusOut(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  app->EmitOnUi("brisel://blur", "null");
  if (app->hooks_.window_event) app->hooks_.window_event(*app, app->config_.window.label, WindowEvent::Blurred);
  return FALSE;
}

gboolean App::OnMap(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  if (app->timing_) std::fprintf(stderr, "[timing] window-mapped %lld\n", EpochMillis());
  return FALSE;
}

void App::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* app = static_cast<App*>(self);
  // A new document has no listeners of the old one.
  if (event == WEBKIT_LOAD_COMMITTED) app->listeners_.clear();
  if (event == WEBKIT_LOAD_FINISHED && app->timing_) std::fprintf(stderr, "[timing] page-loaded %lld\n", EpochMillis());
}

void App::BuildWindow() {
  const WindowConfig& wc = config_.window;

  DirResult data = AppDataDir(config_.identifier);
  DirResult cache = AppCacheDir(config_.identifier);
  WebKitWebContext* context = nullptr;
  if (data.ok() && cache.ok()) {
    // Browser storage lives in the data folder so the page's preferences survive a restart.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (data.path + "/webview").c_str(), "base-cache-directory",
        (cache.path + "/webview").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    // When either folder cannot be determined, the window still opens, with WebKit's default
    // storage places instead of the program's own.
    context = webkit_web_context_new();
  }
  // Registered before the view exists, as the first load already uses this scheme. The two
  // security settings that follow let the page count as a secure context and let requests to the
  // scheme take part in CORS.
  webkit_web_context_register_uri_scheme(context, kScheme, &App::OnScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Runs before the page's own scripts, so they can use the bridge from their first line. Only the
  // top frame gets it, not the frames embedded in the page.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The part after the colons must match the handler name registered next. Connecting first leaves
  // no moment in which a message could arrive without a receiver.
  g_signal_connect(ucm, "script-message-with-reply-received::brisel", G_CALLBACK(&App::OnMessageSignal), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "brisel", nullptr);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(context);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  const char* dev = std::getenv("BRISEL_DEV_SERVER");
  // Takes effect only with the value 1 and a configured address. The origin has to change along
  // with the start address, or the development page would be treated as foreign and its commands
  // refused.
  if (dev != nullptr && std::string(dev) == "1" && !config_.dev_url.empty()) {
    start_url_ = config_.dev_url;
    origin_ = config_.dev_url;
    // An origin has no trailing slash, while the configured address may have one; the start
    // address keeps it.
    if (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
  }
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // window.open reaches the "create" signal below, which never makes a window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&App::OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&App::OnCreate), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&App::OnLoadChanged), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, wc.resizable);
  gtk_window_set_decorated(window, wc.decorations);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, wc.focus);
  if (wc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  const Icon& icon = config_.window_icon;
  // Four bytes per pixel are required, so a 32 by 32 icon needs exactly 4096. An icon of another
  // size is left out, because the pixbuf would read rows beyond the end of the data.
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&App::OnDelete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&App::OnFocusIn), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&App::OnFocusOut), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(&App::OnMap), this);

  // Loaded after the signals are connected, so that the first navigation already passes the policy
  // check. A window configured as hidden loads its page too and has it ready when shown.
  webkit_web_view_load_uri(view_, start_url_.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (wc.visible) gtk_widget_show(window_);
}

void App::Quit(int code, bool restart) {
  if (exiting_) return;
  exiting_ = true;
  // The window goes at once. The exit handlers may wait for child processes to end, so they run
  // on a thread of their own while the loop goes on serving the display, the tray and the bus.
  if (window_ != nullptr) {
    gtk_widget_hide(window_);
    // Sends the hide request to the display now instead of on a later turn of the loop, which
    // matters when the handlers have to run on this thread below.
    gdk_display_flush(gtk_widget_get_display(window_));
  }
  // ExitRequested comes before Exit, and the loop is told to end only after both have returned, so
  // the handlers can still post work to the UI thread and wait for it.
  auto handle = [this, code, restart] {
    if (hooks_.run_event) {
      hooks_.run_event(*this, RunEvent::ExitRequested);
      hooks_.run_event(*this, RunEvent::Exit);
    }
    RunOnUi([this, code, restart] { EndLoop(code, restart); });
  };
  try {
    std::thread(handle).detach();
  } catch (const std::system_error&) {
    // Without a thread the handlers run here and the loop stands still meanwhile, but the program
    // still ends.
    handle();
  }
}

void App::EndLoop(int code, bool restart) {
  if (restart) {
    // The file recorded at start-up (after an upgrade replaced it, /proc/self/exe names the
    // deleted old file, while this path holds the new one), or the image file it runs from.
    std::string self = RestartExecutable();
    // The new process starts after the exit handlers have finished but before this one is gone, so
    // both exist for a moment. A failed start is only reported, and the program exits all the
    // same.
    std::string error = self.empty() ? "cannot find the program's own file" : SpawnDetached({self});
    if (!error.empty()) std::fprintf(stderr, "restart failed: %s\n", error.c_str());
  }
  exit_code_ = code;
  gtk_main_quit();
}

int App::Run() {
  BuildWindow();
  // The setup hook runs as a source inside the loop, ahead of ordinary events, so the window
  // already exists and synchronous UI calls made by the hook run directly.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<App*>(data);
        if (app->hooks_.setup) {
          if (std::optional<std::string> error = app->hooks_.setup(*app)) {
            std::fprintf(stderr, "error while running the setup step: %s\n", error->c_str());
            // Leaves the process at once, without passing through Quit, so the exit handlers do
            // not run after a failed setup.
            std::exit(1);
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  // Tells threads still waiting in RunOnUiSync that their function will not run, so they stop
  // waiting and return with nothing.
  CloseUiQueue();
  return exit_code_;
}

}  // namespace

int RunApp(const ShellConfig& config, Hooks hooks) {
  // This form of initialisation returns FALSE without a display instead of ending the process,
  // which leaves room for a message and exit status 1.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  StartupExecutable();
  // Set before the window is created, because GTK takes the name by which the desktop identifies
  // the window from the program name.
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  // The worker thread may still be inside a command when the loop ends, so the application lives
  // until the process does.
  static App* app = nullptr;
  app = new App(config, std::move(hooks));
  return app->Run();
}

}  // namespace brisel::shell
