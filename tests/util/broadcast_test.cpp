#include "util/broadcast.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_awaitable.h"
#include "util/runtime.h"
#include "util/timeout.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velkor::Broadcast;
using velkor::BroadcastResult;
using velkor::Closed;
using velkor::Lagged;
using velkor::test::run_awaitable;

namespace {

TEST(Broadcast, SendWithoutReceiversDropsAndCountsReceivers) {
  Broadcast<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx1 = tx.subscribe();
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  // The value sent before anyone subscribed is not delivered.
  EXPECT_EQ(rx1.try_recv(), BroadcastResult<int>(2));
  EXPECT_EQ(rx1.try_recv(), std::nullopt);
  EXPECT_EQ(rx2.try_recv(), BroadcastResult<int>(2));
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, SlowReceiverIsToldHowManyItLostAndFastOneIsNot) {
  velkor::Runtime rt({.worker_threads = 2});
  Broadcast<int> tx(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  constexpr int kCount = 10;
  std::vector<int> fast_seen;
  std::atomic<int> acked{0};
  // The fast receiver reads each value before the next is sent.
  auto fast_done = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<bool> {
        for (;;) {
          auto r = co_await fast.recv();
          if (std::holds_alternative<Closed>(r)) co_return true;
          if (std::holds_alternative<Lagged>(r)) co_return false;
          fast_seen.push_back(std::get<int>(r));
          ++acked;
          acked.notify_all();
        }
      },
      asio::use_future);
  for (int i = 0; i < kCount; ++i) {
    tx.send(i);
    for (int a = acked.load(); a <= i; a = acked.load()) acked.wait(a);
  }
  {
    auto last = std::move(tx);  // the only sender goes away
  }
  EXPECT_TRUE(velkor::test::wait_for(fast_done));
  EXPECT_EQ(fast_seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // The slow one lost the 6 oldest, then continues from the oldest kept
  // value, then sees Closed (and keeps seeing it).
  auto slow_seen =
      run_awaitable(rt.executor(), [&]() -> asio::awaitable<std::vector<BroadcastResult<int>>> {
        std::vector<BroadcastResult<int>> out;
        for (int i = 0; i < 6; ++i) out.push_back(co_await slow.recv());
        co_return out;
      }());
  std::vector<BroadcastResult<int>> want{Lagged{6}, 6, 7, 8, 9, Closed{}};
  EXPECT_EQ(slow_seen, want);
}

TEST(Broadcast, WaitingReceiverWakesOnSendFromAnotherThreadAndOnClose) {
  asio::io_context io;
  Broadcast<std::string> tx(1024);
  auto rx = tx.subscribe();
  auto got = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<BroadcastResult<std::string>>> {
        std::vector<BroadcastResult<std::string>> out;
        out.push_back(co_await rx.recv());
        out.push_back(co_await rx.recv());
        co_return out;
      },
      asio::use_future);
  std::thread sender([tx2 = tx] {
    tx2.send("hello");
    tx2.close();
  });
  // The parked receiver keeps the io_context busy until it is resumed.
  io.run();
  sender.join();
  std::vector<BroadcastResult<std::string>> want{std::string("hello"), Closed{}};
  EXPECT_EQ(velkor::test::wait_for(got), want);
}

TEST(Broadcast, TimedOutReceiveTakesNothing) {
  velkor::Runtime rt({.worker_threads = 2});
  Broadcast<int> tx(16);
  auto rx = tx.subscribe();
  EXPECT_EQ(run_awaitable(rt.executor(), velkor::with_timeout(rx.recv(), 10ms)), std::nullopt);
  tx.send(1);
  auto r = run_awaitable(rt.executor(), velkor::with_timeout(rx.recv(), 60s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, BroadcastResult<int>(1));
}

TEST(Broadcast, ManySendersAndReceiversAcrossThreadsLoseNothingWithinCapacity) {
  velkor::Runtime rt({.worker_threads = 4});
  constexpr int kSenders = 4, kPerSender = 200, kReceivers = 3;
  std::vector<std::future<std::vector<int>>> results;
  {
    Broadcast<int> tx(kSenders * kPerSender);
    for (int r = 0; r < kReceivers; ++r) {
      results.push_back(asio::co_spawn(
          rt.executor(),
          [rx = tx.subscribe()]() mutable -> asio::awaitable<std::vector<int>> {
            std::vector<int> got;
            for (;;) {
              auto v = co_await rx.recv();
              if (auto* i = std::get_if<int>(&v))
                got.push_back(*i);
              else if (std::holds_alternative<Closed>(v))
                co_return got;
              else
                got.push_back(-1);
            }
          },
          asio::use_future));
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([s, tx2 = tx] {
        for (int i = 0; i < kPerSender; ++i) tx2.send(s * kPerSender + i);
      });
    }
    for (auto& t : senders) t.join();
  }
  for (auto& f : results) {
    auto got = velkor::test::wait_for(f);
    ASSERT_EQ(got.size(), std::size_t(kSenders * kPerSender));
    // Each sender's values arrive in its own order.
    std::vector<int> last(kSenders, -1);
    for (int v : got) {
      ASSERT_GE(v, 0);
      EXPECT_GT(v % kPerSender, last[v / kPerSender]);
      last[v / kPerSender] = v % kPerSender;
    }
  }
}

}  // namespace

namespace {

// Every receiver is handed the one stored value, not a copy of it; a batch
// takes what is there and stops at a lag, which the next read reports.
TEST(Broadcast, SharedReceiveHandsOutTheOneValueAndBatchesStopAtALag) {
  Broadcast<std::string> tx(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  tx.send("first");
  auto from_a = a.try_recv_shared();
  auto from_b = b.try_recv_shared();
  ASSERT_TRUE(from_a && from_b);
  const auto& value_a = std::get<0>(*from_a);
  EXPECT_EQ(*value_a, "first");
  EXPECT_EQ(value_a.get(), std::get<0>(*from_b).get());
  // A copying receive still sees the same text.
  tx.send("second");
  EXPECT_EQ(a.try_recv(), BroadcastResult<std::string>(std::string("second")));

  // `b` is one behind; six more overrun a capacity of four.
  for (int i = 0; i < 6; ++i) tx.send("n" + std::to_string(i));
  std::vector<std::shared_ptr<const std::string>> batch;
  auto end = b.try_recv_many(batch, 100);
  EXPECT_TRUE(batch.empty());
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<Lagged>(*end), Lagged{3});
  end = b.try_recv_many(batch, 3);
  EXPECT_FALSE(end);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(*batch[0], "n2");
  EXPECT_EQ(*batch[2], "n4");
  end = b.try_recv_many(batch, 100);
  EXPECT_FALSE(end);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(*batch[3], "n5");

  // After the last sender: what is left, then Closed ends the batch.
  a = tx.subscribe();
  tx.send("last");
  { auto gone = std::move(tx); }
  batch.clear();
  end = a.try_recv_many(batch, 100);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(*batch[0], "last");
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<Closed>(*end));
}

}  // namespace

namespace {

// A producer that waits for room never makes a slow receiver lag, however
// far it runs ahead; a receiver that goes away stops holding it up.
TEST(Broadcast, ProducerWaitingForRoomLosesNothingForASlowReceiver) {
  velkor::Runtime rt({.worker_threads = 2});
  constexpr int kValues = 2000;
  Broadcast<int> tx(8);
  auto slow = tx.subscribe();
  auto gone = std::make_unique<velkor::BroadcastReceiver<int>>(tx.subscribe());
  auto produced = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kValues; ++i) {
          co_await tx.wait_for_room(4);
          tx.send(i);
        }
      },
      asio::use_future);
  // The second receiver never reads; dropping it must free the producer.
  gone.reset();
  auto consume = [&]() -> asio::awaitable<std::vector<BroadcastResult<int>>> {
    std::vector<BroadcastResult<int>> out;
    for (int i = 0; i < kValues; ++i) out.push_back(co_await slow.recv());
    co_return out;
  };
  auto got = run_awaitable(rt.executor(), consume());
  velkor::test::wait_for(produced);
  std::vector<BroadcastResult<int>> want;
  for (int i = 0; i < kValues; ++i) want.push_back(i);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(tx.has_room(0));
}

// A receiver whose reader has stopped taking anything lets the waiting
// producer go, keeps its place and lags; once it holds producers again they
// wait for it as before.
TEST(Broadcast, AReceiverThatLetsProducersGoHoldsNobodyUpButStillLags) {
  velkor::Runtime rt({.worker_threads = 2});
  Broadcast<int> tx(8);
  auto stuck = tx.subscribe();
  for (int i = 0; i < 6; ++i) tx.send(i);
  ASSERT_FALSE(tx.has_room(4));
  auto waiting = asio::co_spawn(rt.executor(), tx.wait_for_room(4), asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  stuck.hold_producers(false);
  velkor::test::wait_for(waiting);
  EXPECT_TRUE(tx.has_room(0));

  for (int i = 6; i < 12; ++i) tx.send(i);
  EXPECT_EQ(stuck.try_recv(), BroadcastResult<int>(Lagged{4}));
  EXPECT_EQ(stuck.try_recv(), BroadcastResult<int>(4));
  stuck.hold_producers(true);
  EXPECT_FALSE(tx.has_room(4));  // 7 unread
  for (int i = 5; i < 9; ++i) EXPECT_EQ(stuck.try_recv(), BroadcastResult<int>(i));
  EXPECT_TRUE(tx.has_room(4));
}

// A keyed producer (a terminal's output) waits only for the receivers that
// hold its key (the clients that have that terminal open): one far behind
// without the key holds it up no more than it holds up a producer of
// another key; once it lets the key go, it holds nobody up again.
TEST(Broadcast, AKeyedProducerWaitsOnlyForTheReceiversThatHoldItsKey) {
  velkor::Runtime rt({.worker_threads = 2});
  Broadcast<int> tx(8);
  auto other = tx.subscribe();
  auto reader = tx.subscribe();
  for (int i = 0; i < 6; ++i) tx.send(i);
  EXPECT_FALSE(tx.has_room(4));  // every holding receiver counts without a key
  EXPECT_TRUE(tx.has_room(4, "t1"));

  reader.hold_for("t1");
  EXPECT_FALSE(tx.has_room(4, "t1"));
  EXPECT_TRUE(tx.has_room(4, "t2"));
  auto waiting = asio::co_spawn(rt.executor(), tx.wait_for_room(4, "t1"), asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Its own reader catching up lets it go, while the other is still behind.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.try_recv(), BroadcastResult<int>(i));
  velkor::test::wait_for(waiting);
  EXPECT_FALSE(tx.has_room(4));

  for (int i = 6; i < 9; ++i) tx.send(i);
  EXPECT_FALSE(tx.has_room(4, "t1"));
  reader.stop_holding_for("t1");
  EXPECT_TRUE(tx.has_room(4, "t1"));
}

}  // namespace
