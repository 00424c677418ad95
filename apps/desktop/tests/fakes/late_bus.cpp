// Preloaded into the program by the tray test. The session bus reaches the tray library's own
// first request for it late, after the library has already seen the desktop's watcher appear: the
// order a busy machine produces now and then at start-up.

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

struct Late {
  GAsyncReadyCallback callback;
  gpointer data;
  GAsyncResult* result = nullptr;
};

bool InTrayLibrary(void* fn) {
  Dl_info info{};
  return dladdr(fn, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "appindicator") != nullptr;
}

void Deliver(GObject*, GAsyncResult* result, gpointer data) {
  auto* late = static_cast<Late*>(data);
  late->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(
      1500,
      [](gpointer p) -> gboolean {
        auto* l = static_cast<Late*>(p);
        l->callback(nullptr, l->result, l->data);
        g_object_unref(l->result);
        delete l;
        return G_SOURCE_REMOVE;
      },
      late);
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Fn = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "g_bus_get"));
  static bool delayed = false;
  if (!delayed && callback != nullptr && InTrayLibrary(reinterpret_cast<void*>(callback))) {
    delayed = true;
    real(type, cancellable, &Deliver, new Late{callback, data});
    return;
  }
  real(type, cancellable, callback, data);
}
