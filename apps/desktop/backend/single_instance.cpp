#include "apps/desktop/backend/single_instance.hpp"

#include <gio/gio.h>

#include <cstdio>

namespace brisel::desktop {

struct SingleInstance::Impl {
  GApplication* app = nullptr;
  std::function<void()> on_activate;
};

bool SingleInstance::Acquire(const std::string& identifier) {
  if (!g_application_id_is_valid(identifier.c_str())) return true;
  impl_ = new Impl;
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
  if (!g_application_get_is_remote(impl_->app)) return true;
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

}  // namespace brisel::desktop
