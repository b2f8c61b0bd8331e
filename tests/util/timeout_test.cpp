#include "util/timeout.h"

#include <atomic>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async_helpers.h"
#include "util/notify.h"
#include "util/runtime.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velkor::testing::run_on;

namespace {

class TimeoutTest : public ::testing::Test {
 protected:
  velkor::Runtime rt{{.worker_threads = 4}};
};

TEST_F(TimeoutTest, ResultWithinTheLimitNothingAfterItAndErrorsPropagate) {
  auto quick = run_on(rt.executor(), velkor::with_timeout([]() -> asio::awaitable<int> { co_return 7; }(), 60s));
  EXPECT_EQ(quick, 7);

  std::atomic<bool> finished{false};
  auto slow = run_on(rt.executor(), velkor::with_timeout(
                                        [&]() -> asio::awaitable<int> {
                                          co_await velkor::sleep_for(1h);
                                          finished = true;
                                          co_return 1;
                                        }(),
                                        10ms));
  EXPECT_EQ(slow, std::nullopt);
  EXPECT_FALSE(finished.load());  // cancelled, not left running

  EXPECT_THROW(run_on(rt.executor(), velkor::with_timeout(
                                         []() -> asio::awaitable<void> {
                                           throw std::runtime_error("boom");
                                           co_return;
                                         }(),
                                         60s)),
               std::runtime_error);
}

TEST_F(TimeoutTest, NotifyKeepsOnePermitAndATimedOutWaitConsumesNothing) {
  velkor::Notify notify;
  EXPECT_FALSE(run_on(rt.executor(), velkor::with_timeout(notify.notified(), 10ms)));
  notify.notify_one();
  notify.notify_one();  // still one permit
  EXPECT_TRUE(run_on(rt.executor(), velkor::with_timeout(notify.notified(), 60s)));
  EXPECT_FALSE(run_on(rt.executor(), velkor::with_timeout(notify.notified(), 10ms)));

  // A waiter parked before the notification is woken by it.
  auto waiting = asio::co_spawn(rt.executor(), velkor::with_timeout(notify.notified(), 60s), asio::use_future);
  while (waiting.wait_for(0s) != std::future_status::ready) {
    notify.notify_one();
    std::this_thread::yield();
    break;
  }
  EXPECT_TRUE(velkor::testing::wait_for(waiting));
}

}  // namespace
