#include <gtest/gtest.h>
#include <glib.h>

#include <thread>

#include "apps/desktop/shell/ui_queue.hpp"

namespace brisel::shell {
namespace {

// Runs whatever the default context has queued, on this thread (the "UI thread" here).
void Drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(UiQueue, WorkAlwaysRunsOnTheLoopThreadAndIsDroppedAfterShutdown) {
  // The loop thread owns the default context, as the UI thread does while GTK runs.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  const std::thread::id ui = std::this_thread::get_id();
  std::vector<std::thread::id> ran;

  // No loop is running yet: handing work over from another thread must not run it there.
  std::thread worker([&] { PostToUi([&] { ran.push_back(std::this_thread::get_id()); }); });
  worker.join();
  EXPECT_TRUE(ran.empty());
  // Nor from this thread itself: it waits for the loop's next turn.
  PostToUi([&] { ran.push_back(std::this_thread::get_id()); });
  EXPECT_TRUE(ran.empty());
  Drain();
  EXPECT_EQ(ran, (std::vector<std::thread::id>{ui, ui}));

  // Queued before the loop ended but not run yet, and handed over afterwards: both dropped.
  ran.clear();
  PostToUi([&] { ran.push_back(std::this_thread::get_id()); });
  CloseUiQueue();
  std::thread late([&] { PostToUi([&] { ran.push_back(std::this_thread::get_id()); }); });
  late.join();
  Drain();
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(UiQueueClosed());
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace brisel::shell
