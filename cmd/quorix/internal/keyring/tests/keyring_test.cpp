/*
 * Runs the in-memory keyring through storing, replacing and deleting, and checks that
 * CallWithTimeout gives back either the call's result or the time-out error. The fixture installs
 * a fresh Memory as the process-wide default with a 100 ms limit, then restores both settings,
 * because later tests would otherwise inherit them.
 */
#include <gtest/gtest.h>

#include "cmd/quorix/internal/keyring/keyring.hpp"

namespace quorix::keyring {
namespace {

using namespace std::chrono_literals;
namespace errors = brisel::errors;

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_shared<Memory>();
    SetDefault(mem);
    SetCallTimeout(100ms);
  }
  void TearDown() override {
    SetDefault(nullptr);
    SetCallTimeout(3s);
  }
  std::shared_ptr<Memory> mem;
};

TEST_F(KeyringTest, MemoryKeepsItemsPerServiceAndUser) {
  EXPECT_TRUE(errors::Is(mem->Get("s", "u").err(), ErrNotFound));
  ASSERT_FALSE(mem->Set("s", "u", "one"));
  ASSERT_FALSE(mem->Set("s", "u", "two"));  // replaced
  ASSERT_FALSE(mem->Set("s", "other", "x"));
  EXPECT_EQ(*mem->Get("s", "u"), "two");
  ASSERT_FALSE(mem->Delete("s", "u"));
  EXPECT_TRUE(errors::Is(mem->Delete("s", "u"), ErrNotFound));
  EXPECT_EQ(*mem->Get("s", "other"), "x");
}

TEST_F(KeyringTest, CallWithTimeoutReturnsTheResultOrGivesUp) {
  auto timeout = errors::Sentinel("too slow");
  ASSERT_FALSE(mem->Set("s", "u", "v"));
  auto got = CallWithTimeout<Result<std::string>>([](Keyring& k) { return k.Get("s", "u"); }, timeout);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "v");

  // The delay is four times the 100 ms limit, so the wait must give up first; the 300 ms bound
  // below leaves slack for scheduling yet stays under the delay.
  mem->SetDelay(400ms);
  auto start = std::chrono::steady_clock::now();
  auto late = CallWithTimeout<error>([](Keyring& k) { return k.Set("s", "u", "late"); }, timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(late, timeout);
  // The call still finishes on its own thread; its answer is dropped.
  std::this_thread::sleep_for(500ms);
  // Peek looks at the stored item directly, showing that a timed-out Set still takes effect.
  EXPECT_EQ(mem->Peek("s", "u"), "late");
}

}  // namespace
}  // namespace quorix::keyring
