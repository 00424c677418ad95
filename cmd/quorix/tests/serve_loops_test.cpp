// The timing rules of serve's background loops, with short periods.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/quorix/cmd/serve.hpp"

namespace quorix::cmd {
namespace {

using namespace std::chrono_literals;
using brisel::httpx::Context;
using Clock = std::chrono::steady_clock;

// Runs the loop on a thread until `run_for` has passed and returns when each run began.
std::vector<std::chrono::milliseconds> runLoop(std::chrono::milliseconds first, std::chrono::milliseconds period,
                                               std::chrono::milliseconds run_for,
                                               const std::function<void(int)>& work = nullptr) {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> starts;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto t0 = Clock::now();
  std::thread loop([&, c = ctx] {
    configSyncLoop(c, first, period, [&](const Context&) {
      int n = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        starts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
        n = static_cast<int>(starts.size());
      }
      if (work) work(n);
    });
  });
  std::this_thread::sleep_for(run_for);
  auto stopped = Clock::now();
  cancel();
  loop.join();
  EXPECT_LT(Clock::now() - stopped, 400ms) << "the loop did not stop at its wait";
  return starts;
}

TEST(ServeLoops, FirstDelayThenEveryPeriod) {
  auto starts = runLoop(100ms, 200ms, 750ms);
  ASSERT_EQ(starts.size(), 4u);  // 100, 300, 500, 700
  EXPECT_GE(starts[0], 100ms);
  EXPECT_LT(starts[0], 180ms);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 180ms) << i;
    EXPECT_LE(starts[i] - starts[i - 1], 260ms) << i;
  }
}

TEST(ServeLoops, EndingDuringTheFirstWaitRunsNothing) {
  auto starts = runLoop(5000ms, 5000ms, 50ms);
  EXPECT_TRUE(starts.empty());
}

TEST(ServeLoops, ALongRunDelaysTheNextAndMissedPeriodsAreDropped) {
  // Periods at 100, 200, 300, ...; the first run lasts 350 ms, through three of them.
  auto starts = runLoop(100ms, 100ms, 620ms, [](int n) {
    if (n == 1) std::this_thread::sleep_for(350ms);
  });
  ASSERT_GE(starts.size(), 3u);
  // The second run starts as soon as the first ends; the next on the period after that.
  EXPECT_GE(starts[1], 440ms);
  EXPECT_LT(starts[1], 520ms);
  EXPECT_GE(starts[2], 490ms);
  EXPECT_LT(starts[2] - starts[1], 110ms);
  EXPECT_LE(starts.size(), 4u);
}

}  // namespace
}  // namespace quorix::cmd
