/*
 * Exercises a bounded channel between coroutines and plain threads: waiting for room, closing from
 * either end, timeouts, ordering and selecting between two queues. Senders are copied, and the
 * stream ends for the receiver once the last copy is gone and the queue is empty, so several tests
 * move their own sender into a short-lived local to drop it. Coroutines run on the fixture's
 * runtime while the test body waits on futures or uses the non-waiting calls directly.
 */
#include "util/channel.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_awaitable.h"
#include "util/runtime.h"
#include "util/timeout.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velkor::make_channel;
using velkor::SendStatus;
using velkor::test::run_awaitable;
using velkor::test::wait_for;

namespace {

// Counts live instances, to see that dropped values are destroyed.
struct Tracked {
  std::shared_ptr<std::atomic<int>> live;
  int v = 0;
  Tracked(std::shared_ptr<std::atomic<int>> l, int value) : live(std::move(l)), v(value) {
    ++*live;
  }
  Tracked(const Tracked& o) : live(o.live), v(o.v) { ++*live; }
  // Copies live instead of moving it: the moved-from object still runs its destructor, which needs
  // the pointer to take back its own count.
  Tracked(Tracked&& o) noexcept : live(o.live), v(o.v) { ++*live; }
  ~Tracked() { --*live; }
};

class ChannelTest : public ::testing::Test {
 protected:
  velkor::Runtime rt{{.worker_threads = 4}};
};

TEST_F(ChannelTest, SendOnFullChannelWaitsUntilAReceive) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  int three = 3;
  EXPECT_EQ(tx.try_send(std::move(three)), SendStatus::Full);
  EXPECT_EQ(three, 3);  // not moved from on failure

  std::atomic<bool> sent{false};
  auto sender = asio::co_spawn(
      rt.executor(),
      [&, tx = tx]() -> asio::awaitable<bool> {
        bool ok = co_await tx.async_send(3);
        sent = true;
        co_return ok;
      },
      asio::use_future);
  // Still full: the send cannot finish. Confirm it parked, not just that it is slow:
  // a timed-out send must not have queued its value.
  EXPECT_FALSE(run_awaitable(rt.executor(), [&]() -> asio::awaitable<bool> {
    co_return (co_await velkor::with_timeout(tx.async_send(99), 50ms)).has_value();
  }()));
  EXPECT_FALSE(sent.load());

  // Taking 1 lets the parked 3 into the queue behind 2. The reads that follow give 2, 3 and then
  // nothing, so the timed-out 99 was never queued.
  EXPECT_EQ(rx.try_recv(), 1);  // frees one slot
  EXPECT_TRUE(wait_for(sender));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(ChannelTest, ReceiverEndsWhenTheLastSenderIsDroppedAfterDraining) {
  auto [tx, rx] = make_channel<std::string>(32);
  auto received = asio::co_spawn(
      rt.executor(),
      [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto v = co_await rx.async_recv()) got.push_back(*v);
        co_return got;
      },
      asio::use_future);
  {
    auto copy = tx;
    std::thread other(
        [c = std::move(copy)] { EXPECT_EQ(c.try_send("from thread"), SendStatus::Sent); });
    other.join();
    EXPECT_EQ(tx.try_send("last"), SendStatus::Sent);
    // The last sender dies at the end of this block, which ends the receiving loop; otherwise the
    // wait below would not finish.
    auto gone = std::move(tx);
  }
  EXPECT_EQ(wait_for(received), (std::vector<std::string>{"from thread", "last"}));
}

TEST_F(ChannelTest, DroppedReceiverFailsSendsAndDestroysQueuedValues) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = make_channel<Tracked>(1);
  ASSERT_EQ(tx.try_send(Tracked(live, 1)), SendStatus::Sent);
  // A sender waiting for room is released with false when the receiver goes.
  auto blocked = asio::co_spawn(rt.executor(), tx.async_send(Tracked(live, 2)), asio::use_future);
  // Tests the optional from the timeout, not the bool inside it: empty means the send was still
  // waiting after 20 ms.
  EXPECT_FALSE(
      run_awaitable(rt.executor(), velkor::with_timeout(tx.async_send(Tracked(live, 3)), 20ms)));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(wait_for(blocked));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(Tracked(live, 4)), SendStatus::Closed);
  // Covers the queued value 1, the waiting 2, the timed-out 3 and the refused 4.
  EXPECT_EQ(live->load(), 0);
}

TEST_F(ChannelTest, CloseRefusesSendsButLetsTheQueueDrain) {
  auto [tx, rx] = make_channel<int>(4);
  ASSERT_EQ(tx.try_send(7), SendStatus::Sent);
  rx.close();
  EXPECT_EQ(tx.try_send(8), SendStatus::Closed);
  // The queue still has three free slots, so false here comes from the close, not from lack of
  // room.
  EXPECT_FALSE(run_awaitable(rt.executor(), tx.async_send(9)));
  auto r = run_awaitable(
      rt.executor(), [&]() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
        auto a = co_await rx.async_recv();
        auto b = co_await rx.async_recv();
        co_return std::pair{a, b};
      }());
  EXPECT_EQ(r.first, 7);
  EXPECT_EQ(r.second, std::nullopt);
}

TEST_F(ChannelTest, TimedOutReceiveTakesNothing) {
  auto [tx, rx] = make_channel<int>(4);
  auto first = run_awaitable(rt.executor(), velkor::with_timeout(rx.async_recv(), 20ms));
  EXPECT_FALSE(first.has_value());
  // If the abandoned receive were still registered it could swallow this 5, and the next receive
  // would time out.
  ASSERT_EQ(tx.try_send(5), SendStatus::Sent);
  auto second = run_awaitable(rt.executor(), velkor::with_timeout(rx.async_recv(), 60s));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 5);
}

TEST_F(ChannelTest, ManyProducersUnderBackPressureDeliverEverythingInPerSenderOrder) {
  constexpr int kSenders = 8, kPerSender = 300;
  auto [tx, rx] = make_channel<int>(4);
  std::vector<std::future<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(asio::co_spawn(
        rt.executor(),
        [s, tx = tx]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerSender; ++i) {
            // Packs sender and index into one number: 725 is sender 2, index 125, recovered below
            // by dividing by 300.
            bool ok = co_await tx.async_send(s * kPerSender + i);
            if (!ok) throw std::runtime_error("closed");
          }
        },
        asio::use_future));
  }
  { auto gone = std::move(tx); }
  // The test's own sender is gone by now, so this loop ends once the eight coroutines have
  // released their copies.
  auto got = run_awaitable(rt.executor(), [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.async_recv()) out.push_back(*v);
    co_return out;
  }());
  for (auto& f : senders) wait_for(f);
  ASSERT_EQ(got.size(), std::size_t(kSenders * kPerSender));
  // Starting at -1 lets index 0 pass; the strict comparison also rejects a repeated value.
  std::vector<int> last(kSenders, -1);
  for (int v : got) {
    EXPECT_GT(v % kPerSender, last[v / kPerSender]);
    last[v / kPerSender] = v % kPerSender;
  }
}

}  // namespace

namespace {

// A connection's writer waits on two queues at once: waiting for readiness,
// then taking without waiting, loses no message even when both are ready.
TEST_F(ChannelTest, SelectingBetweenTwoChannelsByReadinessLosesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr int kEach = 500;
  auto [a_tx, a_rx] = make_channel<int>(8);
  auto [b_tx, b_rx] = make_channel<int>(8);
  // Takes the sender by value so that the coroutine holds it through its last send; its channel
  // can then close by itself.
  auto fill = [](velkor::ChannelSender<int> tx, int base) -> asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) co_await tx.async_send(base + i);
  };
  auto fa = asio::co_spawn(rt.executor(), fill(a_tx, 0), asio::use_future);
  auto fb = asio::co_spawn(rt.executor(), fill(b_tx, kEach), asio::use_future);
  {
    auto x = std::move(a_tx);
    auto y = std::move(b_tx);
  }
  auto got = run_awaitable(rt.executor(), [&]() -> asio::awaitable<int> {
    int count = 0;
    bool a_open = true, b_open = true;
    // Leaves once either channel ends; the two loops after it drain the other with plain receives,
    // and the flags skip a channel already finished.
    while (a_open && b_open) {
      // Waiting takes no value, so the wait that loses and is cancelled cannot drop one. Both
      // queues are then tried, whichever became ready.
      co_await (a_rx.async_wait_ready() || b_rx.async_wait_ready());
      if (a_rx.try_recv())
        ++count;
      else if (a_rx.is_closed())
        a_open = false;
      if (b_rx.try_recv())
        ++count;
      else if (b_rx.is_closed())
        b_open = false;
    }
    while (a_open && co_await a_rx.async_recv()) ++count;
    while (b_open && co_await b_rx.async_recv()) ++count;
    co_return count;
  }());
  wait_for(fa);
  wait_for(fb);
  EXPECT_EQ(got, 2 * kEach);
}

}  // namespace
