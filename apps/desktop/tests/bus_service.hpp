#pragma once
// Stand-ins for desktop services on the (private) session bus that the tests run under.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace desktop_test {

// Stands in for a desktop service on the session bus: owns name and serves one object at path,
// its interface described by xml and answered by vtable with user_data, from a thread and a bus
// connection of its own (so that the name goes when it goes, also in the process it serves). The
// constructor returns once the name is owned.
class FakeBusService {
 public:
  FakeBusService(std::string name, std::string path, std::string xml, const GDBusInterfaceVTable* vtable,
                 void* user_data)
      : name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, vtable, user_data] {
      g_main_context_push_thread_default(context_);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (address != nullptr) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
      }
      guint object = 0, owner = 0;
      if (bus_ != nullptr) {
        object = g_dbus_connection_register_object(bus_, path_.c_str(), info->interfaces[0], vtable, user_data, nullptr,
                                                   nullptr);
        auto settled = [](GDBusConnection*, const gchar*, gpointer self) {
          auto* service = static_cast<FakeBusService*>(self);
          std::lock_guard<std::mutex> lock(service->mutex_);
          service->settled_ = true;
          service->cv_.notify_all();
        };
        owner = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, settled, settled, this,
                                             nullptr);
      } else {
        std::lock_guard<std::mutex> lock(mutex_);
        settled_ = true;
        cv_.notify_all();
      }
      g_dbus_node_info_unref(info);
      g_main_loop_run(loop_);
      if (bus_ != nullptr) {
        g_bus_unown_name(owner);
        g_dbus_connection_unregister_object(bus_, object);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      }
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return settled_; });
  }
  ~FakeBusService() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (bus_ != nullptr) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  // The service's connection, for calls back to the program; null without a session bus.
  GDBusConnection* bus() const { return bus_; }

 private:
  std::string name_, path_, xml_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool settled_ = false;
};

// Stands in for the desktop's notification daemon: records each Notify as "app|title|body" (its
// actions in Actions()), offers the capabilities it was given and can report a click.
class FakeNotifications {
 public:
  explicit FakeNotifications(std::vector<std::string> capabilities = {}) : capabilities_(std::move(capabilities)) {
    host_ = std::make_unique<FakeBusService>(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "</interface></node>",
        VTable(), this);
  }

  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<std::vector<std::string>> Actions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return actions_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
    actions_.clear();
  }

  // What the daemon sends when the user clicks the notification it answered with id (1, 2, ...).
  void Click(guint32 id, const char* action = "default") {
    g_dbus_connection_emit_signal(host_->bus(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, action),
                                  nullptr);
    g_dbus_connection_flush_sync(host_->bus(), nullptr, nullptr);
  }

 private:
  static const GDBusInterfaceVTable* VTable() {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* fake = static_cast<FakeNotifications*>(self);
          if (g_strcmp0(method, "GetCapabilities") == 0) {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            for (const std::string& c : fake->capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
          }
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          guint32 replaces = 0;
          GVariantIter* actions = nullptr;
          g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, nullptr,
                        nullptr);
          std::vector<std::string> action_list;
          const gchar* action = nullptr;
          while (g_variant_iter_next(actions, "&s", &action)) action_list.push_back(action);
          g_variant_iter_free(actions);
          guint32 id = 0;
          {
            std::lock_guard<std::mutex> lock(fake->mutex_);
            fake->received_.push_back(std::string(app) + "|" + summary + "|" + body);
            fake->actions_.push_back(action_list);
            id = static_cast<guint32>(fake->received_.size());
          }
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        },
        nullptr, nullptr, {}};
    return &vtable;
  }

  std::vector<std::string> capabilities_;
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<std::vector<std::string>> actions_;
  // Last: it answers from its own thread as soon as it stands.
  std::unique_ptr<FakeBusService> host_;
};

}  // namespace desktop_test
