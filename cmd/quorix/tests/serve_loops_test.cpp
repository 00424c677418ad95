// The timing rules of serve's background loops: on a clock that moves only when the loop waits or a
// run says it took time, so a loaded machine cannot shift a run; and once on the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "cmd/quorix/cmd/serve.hpp"

namespace quorix::cmd {
namespace {

using namespace std::chrono_literals;
using brisel::httpx::Context;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// Runs the loop on a made-up clock until it has run `runs` times; returns when each run began.
// `takes(n)` is how long run n (from 1) lasts.
std::vector<ms> runOnFakeClock(ms first, ms period, std::size_t runs, const std::function<ms(std::size_t)>& takes) {
  const Clock::time_point t0{};
  Clock::time_point now = t0;
  LoopClock clock;
  clock.now = [&] { return now; };
  clock.sleepFor = [&](const Context& ctx, std::chrono::nanoseconds d) {
    if (ctx.Done()) return true;
    now += std::chrono::duration_cast<Clock::duration>(d);
    return false;
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<ms> starts;
  configSyncLoop(
      ctx, first, period,
      [&](const Context&) {
        starts.push_back(std::chrono::duration_cast<ms>(now - t0));
        now += takes(starts.size());
        if (starts.size() == runs) cancel();
      },
      clock);
  return starts;
}

TEST(ServeLoops, RunsOnTheSchedule) {
  const struct {
    const char* name;
    ms first, period;
    std::function<ms(std::size_t)> takes;
    std::vector<ms> want;
  } cases[] = {
      {"first delay then every period", 100ms, 200ms, [](std::size_t) { return 0ms; },
       {100ms, 300ms, 500ms, 700ms}},
      // The schedule does not drift by the time the runs take.
      {"runs shorter than the period", 100ms, 200ms, [](std::size_t) { return 150ms; },
       {100ms, 300ms, 500ms, 700ms}},
      // Periods at 100, 200, 300, ...; the first run lasts 350 ms, through three of them: the second
      // starts as soon as it ends, the next on the period after that.
      {"a long run delays the next and missed periods are dropped", 100ms, 100ms,
       [](std::size_t n) { return n == 1 ? 350ms : 0ms; }, {100ms, 450ms, 500ms, 600ms}},
      {"a run ending on a period starts the next at once", 100ms, 100ms,
       [](std::size_t n) { return n == 1 ? 200ms : 0ms; }, {100ms, 300ms, 400ms}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runOnFakeClock(c.first, c.period, c.want.size(), c.takes), c.want) << c.name;
  }
}

TEST(ServeLoops, TheRealClockWaitsOutEachPeriod) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<ms> starts;
  const auto t0 = Clock::now();
  configSyncLoop(ctx, 100ms, 200ms, [&](const Context&) {
    starts.push_back(std::chrono::duration_cast<ms>(Clock::now() - t0));
    if (starts.size() == 2) cancel();
  });
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(starts[0], 100ms);
  EXPECT_GE(starts[1], 300ms);
}

TEST(ServeLoops, EndingDuringTheFirstWaitRunsNothing) {
  const auto first = 5000ms;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<ms> starts;
  std::thread loop([&, c = ctx] { configSyncLoop(c, first, first, [&](const Context&) { starts.push_back(0ms); }); });
  std::this_thread::sleep_for(50ms);
  const auto stopped = Clock::now();
  cancel();
  loop.join();
  EXPECT_TRUE(starts.empty());
  // A loop that missed the cancel would wait out nearly all of its first delay.
  EXPECT_LT(Clock::now() - stopped, first / 2) << "the loop did not stop at its wait";
}

}  // namespace
}  // namespace quorix::cmd
