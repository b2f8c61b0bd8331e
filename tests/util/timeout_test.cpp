#include "util/timeout.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_awaitable.h"
#include "util/runtime.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velkor::test::run_awaitable;

namespace {

class TimeoutTest : public ::testing::Test {
 protected:
  velkor::Runtime rt{{.worker_threads = 4}};
};

// Counts live copies: what an operation owns is destroyed exactly once,
// whether it wins the race or is cancelled.
struct Owned {
  static inline std::atomic<int> live{0};
  Owned() { ++live; }
  Owned(const Owned&) { ++live; }
  Owned(Owned&&) noexcept { ++live; }
  ~Owned() { --live; }
};

asio::awaitable<int> hold_then(Owned, std::chrono::steady_clock::duration d, int v) {
  co_await velkor::sleep_for(d);
  co_return v;
}

TEST_F(TimeoutTest, ResultWithinTheLimitNothingAfterItAndErrorsPropagate) {
  auto quick = run_awaitable(
      rt.executor(), velkor::with_timeout([]() -> asio::awaitable<int> { co_return 7; }(), 60s));
  EXPECT_EQ(quick, 7);

  std::atomic<bool> finished{false};
  auto slow = run_awaitable(rt.executor(), velkor::with_timeout(
                                               [&]() -> asio::awaitable<int> {
                                                 co_await velkor::sleep_for(1h);
                                                 finished = true;
                                                 co_return 1;
                                               }(),
                                               10ms));
  EXPECT_EQ(slow, std::nullopt);
  EXPECT_FALSE(finished.load());  // cancelled, not left running

  EXPECT_EQ(run_awaitable(rt.executor(), velkor::with_timeout(hold_then(Owned{}, 0s, 3), 60s)), 3);
  EXPECT_EQ(run_awaitable(rt.executor(), velkor::with_timeout(hold_then(Owned{}, 1h, 3), 10ms)),
            std::nullopt);
  EXPECT_EQ(Owned::live.load(), 0);

  EXPECT_THROW(run_awaitable(rt.executor(), velkor::with_timeout(
                                                []() -> asio::awaitable<void> {
                                                  throw std::runtime_error("boom");
                                                  co_return;
                                                }(),
                                                60s)),
               std::runtime_error);
}

}  // namespace
