#include "util/stream_order.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_awaitable.h"
#include "util/runtime.h"

namespace asio = boost::asio;
using velkor::StreamOrder;
using velkor::StreamTurn;

namespace {

constexpr auto kLimit = std::chrono::seconds(60);

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Places taken in one order by tasks that start in the reverse order, on
// several threads, each holding its turn across waits: the line's order
// holds; another line goes on beside a line that is held; a place given up
// before its turn (a request that failed early) holds no one up; and
// nothing is left once every place is given up.
TEST(StreamOrder, TurnsComeInTheOrderPlacesWereTaken) {
  velkor::Runtime rt{{.worker_threads = 4}};
  StreamOrder order;
  constexpr int kTurns = 200;
  std::vector<StreamTurn> turns;
  for (int i = 0; i < kTurns; ++i) turns.push_back(order.take("terminal 1"));
  StreamTurn dropped = order.take("terminal 1");
  StreamTurn last = order.take("terminal 1");
  StreamTurn other = order.take("terminal 2");
  EXPECT_EQ(order.lines(), 2u);

  std::mutex m;
  std::vector<int> seen;
  std::vector<std::future<void>> tasks;
  for (int i = kTurns - 1; i >= 0; --i) {
    tasks.push_back(asio::co_spawn(
        rt.executor(),
        [&, i, turn = turns[i]]() -> asio::awaitable<void> {
          auto waiting = turn.wait();
          co_await std::move(waiting);
          {
            std::lock_guard lock(m);
            seen.push_back(i);
          }
          co_await yield();
          turn.done();
        },
        asio::use_future));
  }
  turns.clear();
  // The other line's turn has come, though the first line's is far behind.
  velkor::test::run_awaitable(rt.executor(), other.wait());
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(kLimit), std::future_status::ready);
  dropped = StreamTurn();
  auto reached = asio::co_spawn(rt.executor(), last.wait(), asio::use_future);
  ASSERT_EQ(reached.wait_for(kLimit), std::future_status::ready);

  std::vector<int> expected;
  for (int i = 0; i < kTurns; ++i) expected.push_back(i);
  EXPECT_EQ(seen, expected);
  last.done();
  // A wait after `done` does not wait.
  velkor::test::run_awaitable(rt.executor(), last.wait());
  other = StreamTurn();
  EXPECT_EQ(order.lines(), 0u);
  rt.shutdown();
}

}  // namespace
