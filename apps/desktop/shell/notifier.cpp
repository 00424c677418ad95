/*
 * Sends desktop notifications over the session bus from one worker thread that runs its own GLib
 * main context. Send and Flush put jobs on that context with Post, and jobs of equal priority run
 * in the order they were posted, which Flush relies on. Each delivery connects if needed, asks the
 * service what it supports, sends the notice and, when it is clickable, stores its handler under
 * the id the service returned. The service's signals arrive on the same context, so the bus, the
 * handlers and the failure flag are touched by one thread and need no lock.
 */
#include "apps/desktop/shell/notifier.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <utility>

namespace brisel::shell {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;
// Clicks are remembered for the latest notifications only; a service that never says a
// notification closed cannot make the list grow.
constexpr std::size_t kRememberedClicks = 16;

// D-Bus strings must be UTF-8.
std::string Valid(const std::string& text) {
  // Invalid bytes are replaced, not refused, so a badly encoded title still gives a notification.
  // The result is a new string that must be freed.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

}  // namespace

// Returns a floating reference, which the D-Bus call it is passed to takes over; a caller that
// keeps it elsewhere must sink it.
GVariant* NotifyParameters(const std::string& app_name, const std::string& title, const std::string& body,
                           bool default_action) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are a flat list of key and label pairs: with default_action the array is "default",
  // "Show", otherwise it is empty. The key must match the one the ActionInvoked handler compares
  // with.
  if (default_action) {
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Show");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The 0 replaces no earlier notification, and -1 leaves the display time to the service.
  // g_variant_new copies the strings, so the temporaries need only last for this statement, and it
  // consumes both builders.
  return g_variant_new("(susssasa{sv}i)", Valid(app_name).c_str(), 0u, "", Valid(title).c_str(), Valid(body).c_str(),
                       &actions, &hints, -1);
}

struct DesktopNotifier::Loop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // Only on the notifier's thread.
  GDBusConnection* bus = nullptr;
  guint action_signal = 0;
  guint closed_signal = 0;
  // Click handlers by the id the service gave; an entry goes when it is clicked, closed, pushed
  // out by newer ones or the connection is dropped.
  std::map<guint32, std::function<void()>> clicks;
  std::deque<guint32> click_order;
  bool failing = false;

  Loop() {
    // Started in the constructor body, once every field is initialised, because the thread uses
    // them at once.
    thread = std::thread([this] {
      // GDBus delivers signals to the context that is the thread's default when subscribing.
      // Without this push the handlers would run on another thread.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      Disconnect();
      g_main_context_pop_thread_default(context);
    });
  }

  ~Loop() {
    g_main_loop_quit(loop);
    // The thread still uses the context and the connection in Disconnect, so both references are
    // released only after the join.
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Called from another thread, this queues the job; called on the notifier's own thread, as from
  // a click handler, GLib runs the job before returning. The heap copy is freed by the destroy
  // callback, whether or not the job ran.
  void Post(std::function<void()> job) {
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void Disconnect() {
    if (bus == nullptr) return;
    g_dbus_connection_signal_unsubscribe(bus, action_signal);
    g_dbus_connection_signal_unsubscribe(bus, closed_signal);
    g_object_unref(bus);
    bus = nullptr;
    // No more signals come from the dropped connection, so its handlers could not be reached
    // again.
    clicks.clear();
    click_order.clear();
  }

  // Reports the first failure of a row only. Deliver resets the flag after a Notify call succeeds,
  // not after a mere connection.
  void Fail(const char* message) {
    if (!failing) std::fprintf(stderr, "[notify] desktop notifications are unavailable: %s\n", message);
    failing = true;
  }

  bool Connect() {
    if (bus != nullptr && !g_dbus_connection_is_closed(bus)) return true;
    Disconnect();
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      Fail(error->message);
      g_error_free(error);
      return false;
    }
    // Only the service's own signals count: the bus filters by the name's current owner.
    action_signal = g_dbus_connection_signal_subscribe(
        bus, kName, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
          // g_variant_get needs the exact type, so a signal of another shape is ignored.
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
          guint32 id = 0;
          const gchar* action = nullptr;
          g_variant_get(params, "(u&s)", &id, &action);
          if (g_strcmp0(action, "default") == 0) static_cast<Loop*>(self)->Clicked(id);
        },
        this, nullptr);
    closed_signal = g_dbus_connection_signal_subscribe(
        bus, kName, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
          guint32 id = 0, reason = 0;
          g_variant_get(params, "(uu)", &id, &reason);
          // The id stays in click_order; erasing it again when it is trimmed there does nothing.
          static_cast<Loop*>(self)->clicks.erase(id);
        },
        this, nullptr);
    return true;
  }

  void Clicked(guint32 id) {
    auto it = clicks.find(id);
    if (it == clicks.end()) return;
    // Taken out of the map before it runs: the handler may send another notice, which runs inline
    // and can change or clear the map.
    std::function<void()> on_click = std::move(it->second);
    clicks.erase(it);
    on_click();
  }

  // Whether the service offers actions and reads markup in the body.
  std::pair<bool, bool> Capabilities() {
    bool actions = false, markup = false;
    GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, kInterface, "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, nullptr);
    // No answer counts as no capability: the notice still goes out, without a click action and
    // with its body unescaped.
    if (reply == nullptr) return {false, false};
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &capability)) {
      if (g_strcmp0(capability, "actions") == 0) actions = true;
      if (g_strcmp0(capability, "body-markup") == 0) markup = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return {actions, markup};
  }

  void Deliver(const Notice& notice) {
    if (!Connect()) return;
    auto [actions, markup] = Capabilities();
    const bool clickable = actions && notice.on_click;
    std::string body = notice.body;
    // A service that reads markup would interpret plain text, so "Q&A" is sent as "Q&amp;A".
    // Escaping needs valid UTF-8, hence Valid first.
    if (markup) {
      gchar* escaped = g_markup_escape_text(Valid(body).c_str(), -1);
      body = escaped;
      g_free(escaped);
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kName, kPath, kInterface, "Notify", NotifyParameters(notice.app_name, notice.title, body, clickable),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      Fail(error->message);
      g_error_free(error);
      return;
    }
    failing = false;
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (!clickable) return;
    // A click signal that arrived during the call is still waiting on this thread's context, so
    // the handler is stored before Clicked looks for it.
    clicks[id] = notice.on_click;
    click_order.push_back(id);
    // With 16 ids remembered, a 17th makes the size 17 and drops the oldest. Closed notices count
    // too, until they reach the front.
    while (click_order.size() > kRememberedClicks) {
      clicks.erase(click_order.front());
      click_order.pop_front();
    }
  }
};

DesktopNotifier::DesktopNotifier() : loop_(std::make_unique<Loop>()) {}

DesktopNotifier::~DesktopNotifier() = default;

// The bare pointer stays valid because destroying the Loop joins the thread before its memory
// goes.
void DesktopNotifier::Send(Notice notice) {
  Loop* loop = loop_.get();
  loop->Post([loop, notice = std::move(notice)] { loop->Deliver(notice); });
}

void DesktopNotifier::Flush() {
  std::promise<void> done;
  std::future<void> waited = done.get_future();
  // The promise lives on this stack frame; waiting below keeps it alive until the job has set it.
  loop_->Post([&done] { done.set_value(); });
  waited.wait();
}

}  // namespace brisel::shell
