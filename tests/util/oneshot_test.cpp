#include "util/oneshot.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_awaitable.h"
#include "util/runtime.h"
#include "util/timeout.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velkor::make_oneshot;
using velkor::Result;
using velkor::test::run_awaitable;
using velkor::test::wait_for;

namespace {

class OneshotTest : public ::testing::Test {
 protected:
  velkor::Runtime rt{{.worker_threads = 2}};
};

TEST_F(OneshotTest, WaitingReceiverGetsTheValueSentFromAnotherThread) {
  auto [tx, rx] = make_oneshot<std::string>();
  auto got = asio::co_spawn(rt.executor(), rx.recv(), asio::use_future);
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send("reply")); });
  t.join();
  EXPECT_EQ(wait_for(got), Result<std::string>("reply"));
}

TEST_F(OneshotTest, SenderDroppedUnansweredReportsSenderDropped) {
  auto [tx, rx] = make_oneshot<int>();
  auto got = asio::co_spawn(rt.executor(), rx.recv(), asio::use_future);
  // The sender goes away on another thread, as when a session thread ends
  // with the command still queued.
  std::thread t([tx = std::move(tx)] {});
  t.join();
  auto r = wait_for(got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sender dropped");
}

TEST_F(OneshotTest, SendToADroppedReceiverReturnsFalse) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(std::move(tx).send(1));
}

TEST_F(OneshotTest, ReplyOfResultTypeAndTimedOutWait) {
  // Replies are often results themselves; an Err reply stays a value.
  auto [tx, rx] = make_oneshot<Result<int>>();
  EXPECT_FALSE(run_awaitable(rt.executor(), velkor::with_timeout(rx.recv(), 20ms)).has_value());
  EXPECT_TRUE(std::move(tx).send(velkor::Err("agent said no")));
  auto r = run_awaitable(rt.executor(), rx.recv());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Result<int>(velkor::Err("agent said no")));
}

}  // namespace
