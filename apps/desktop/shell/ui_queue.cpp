/*
 * Hands closures to the GLib main loop as sources. One atomic flag is read both when work is
 * posted and when it is about to run, so closing also stops work already queued.
 */
#include "apps/desktop/shell/ui_queue.hpp"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace brisel::shell {

namespace {

std::atomic<bool> g_closed{false};

// Work handed over after the end is kept here, never run and never destroyed.
void KeepForever(std::function<void()> fn) {
  // Both objects are allocated and never freed, because a plain static would be destroyed at exit
  // and release the kept closures with it.
  static std::mutex* mutex = new std::mutex;
  static auto* kept = new std::vector<std::function<void()>>;
  std::lock_guard<std::mutex> lock(*mutex);
  kept->push_back(std::move(fn));
}

}  // namespace

void PostToUi(std::function<void()> fn) {
  if (g_closed.load()) {
    KeepForever(std::move(fn));
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (!g_closed.load()) (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void CloseUiQueue() { g_closed.store(true); }
bool UiQueueClosed() { return g_closed.load(); }

}  // namespace brisel::shell
