#include "apps/desktop/backend/single_instance.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <thread>

namespace brisel::desktop {

namespace {

// A second name that every copy holding the identifier asks for and keeps until its process ends;
// the bus queues the asks, so a copy that finds an earlier one still holding it knows a quitting
// copy still runs, and is given the name the moment that copy is gone.
std::string LifeName(const std::string& identifier) { return identifier + ".Running"; }

// The bus's answer to a request for a name; 0 when there is none.
guint32 RequestName(GDBusConnection* bus, const std::string& name) {
  GError* error = nullptr;
  // No flags: queued behind the owner, never taking the name from it.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "cannot ask for %s on the session bus: %s\n", name.c_str(), error->message);
    g_error_free(error);
    return 0;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer;
}

// Whether this connection owns `name`.
bool Owns(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  const bool own = g_strcmp0(owner, g_dbus_connection_get_unique_name(bus)) == 0;
  g_variant_unref(reply);
  return own;
}

}  // namespace

struct SingleInstance::Impl {
  GApplication* app = nullptr;
  std::string identifier;
  std::function<void()> on_activate;
};

bool SingleInstance::Acquire(const std::string& identifier, std::chrono::milliseconds wait_for_quitting) {
  if (!g_application_id_is_valid(identifier.c_str())) return true;
  impl_ = new Impl;
  impl_->identifier = identifier;
  impl_->app = g_application_new(identifier.c_str(), static_cast<GApplicationFlags>(0));
  g_signal_connect(impl_->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->on_activate) impl->on_activate();
                   }),
                   impl_);
  GError* error = nullptr;
  if (!g_application_register(impl_->app, nullptr, &error)) {
    std::fprintf(stderr, "cannot check for another instance: %s\n", error->message);
    g_error_free(error);
    return true;
  }
  if (!g_application_get_is_remote(impl_->app)) {
    GDBusConnection* bus = g_application_get_dbus_connection(impl_->app);
    if (bus == nullptr) return true;
    // 2: queued behind a copy that has let the identifier go and is still quitting.
    const std::string life = LifeName(identifier);
    if (RequestName(bus, life) == 2) {
      const auto until = std::chrono::steady_clock::now() + wait_for_quitting;
      while (!Owns(bus, life) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return true;
  }
  g_application_activate(impl_->app);
  // The request is queued on the bus connection; it must leave before this process does.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  return false;
}

void SingleInstance::OnActivate(std::function<void()> fn) {
  if (impl_ != nullptr) impl_->on_activate = std::move(fn);
}

void SingleInstance::Release() {
  if (impl_ == nullptr || !g_application_get_is_registered(impl_->app) || g_application_get_is_remote(impl_->app)) {
    return;
  }
  // Sent without waiting for the answer: a slow bus must not hold up the quit.
  if (GDBusConnection* bus = g_application_get_dbus_connection(impl_->app)) {
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", impl_->identifier.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
  }
}

}  // namespace brisel::desktop
