#include "util/notify.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_awaitable.h"
#include "util/runtime.h"
#include "util/timeout.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velkor::test::run_awaitable;

namespace {

TEST(Notify, KeepsOnePermitAndATimedOutWaitConsumesNothing) {
  velkor::Runtime rt({.worker_threads = 2});
  velkor::Notify notify;
  EXPECT_FALSE(run_awaitable(rt.executor(), velkor::with_timeout(notify.notified(), 10ms)));
  notify.notify_one();
  notify.notify_one();  // still one permit
  EXPECT_TRUE(run_awaitable(rt.executor(), velkor::with_timeout(notify.notified(), 60s)));
  EXPECT_FALSE(run_awaitable(rt.executor(), velkor::with_timeout(notify.notified(), 10ms)));

  // A waiter gets a notification sent while it waits (or just before).
  auto waiting =
      asio::co_spawn(rt.executor(), velkor::with_timeout(notify.notified(), 60s), asio::use_future);
  notify.notify_one();
  EXPECT_TRUE(velkor::test::wait_for(waiting));
}

}  // namespace
