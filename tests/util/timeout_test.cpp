#include "util/timeout.h"

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_awaitable.h"
#include "util/exception_text.h"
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

// Never ends by itself. Cancelled, it notes so and ends through its
// executor by a post, as the primitives of util/ and Asio's channels do:
// the step that ends it then waits queued on the race's strand.
struct EndOnlyWhenCancelled {
  std::atomic<bool>* cancelled;

  template <typename Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
    slot.assign([held, executor, flag = cancelled](asio::cancellation_type_t) {
      asio::post(executor, [held] {
        auto h = std::move(**held);
        held->reset();
        std::move(h)(boost::system::error_code(asio::error::operation_aborted));
      });
      *flag = true;
    });
  }
};

asio::awaitable<void> end_only_when_cancelled(std::atomic<bool>* cancelled) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      EndOnlyWhenCancelled{cancelled}, asio::use_awaitable);
}

// Loses a race to the time-out, then starts another race at once, which
// must run its course: a cancellation meant for the first race must not
// reach it.
asio::awaitable<std::optional<int>> lose_then_race_again(std::atomic<bool>* cancelled) {
  co_await velkor::with_timeout(end_only_when_cancelled(cancelled), 1ms);
  co_await asio::this_coro::reset_cancellation_state();
  co_return co_await velkor::with_timeout(hold_then(Owned{}, 1ms, 2), 60s);
}

// Loses a race to the time-out: 0.
asio::awaitable<std::optional<int>> lose_once(std::atomic<bool>* cancelled) {
  co_return co_await velkor::with_timeout(end_only_when_cancelled(cancelled), 1ms) ? 1 : 0;
}

struct Round {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::optional<int> second;
  std::exception_ptr error;
  asio::cancellation_signal stop;

  // The caller's completion handler. It names no executor, so that
  // co_spawn hands `stop` to the caller at once, on the emitting thread.
  struct Done {
    using cancellation_slot_type = asio::cancellation_slot;
    Round* round;
    cancellation_slot_type get_cancellation_slot() const noexcept { return round->stop.slot(); }
    void operator()(std::exception_ptr e, std::optional<int> value) const {
      round->error = e;
      round->second = value;
      round->done = true;
    }
  };

  template <typename Executor>
  void start(Executor executor, asio::awaitable<std::optional<int>> caller) {
    asio::co_spawn(executor, std::move(caller), Done{this});
  }
};

TEST_F(TimeoutTest, ACancellationThatMeetsTheEndOfTheRaceIsHarmless) {
  // On one thread, step by step: the caller's cancellation comes while the
  // race has been decided and its last step waits queued on its strand. The
  // race ends, the caller goes on to the next race, and only then is the
  // cancellation handed on.
  asio::io_context io;
  for (int round = 0; round < 200; ++round) {
    Round r;
    r.start(io.get_executor(), lose_then_race_again(&r.cancelled));
    while (!r.cancelled && !r.done) io.run_one();
    r.stop.emit(asio::cancellation_type::terminal);
    io.run();
    io.restart();
    ASSERT_TRUE(r.done) << "round " << round;
    ASSERT_FALSE(r.error) << "round " << round << ": " << velkor::exception_text(r.error);
    ASSERT_EQ(r.second, 2) << "round " << round;
  }

  // Across threads, for the sanitizers: callers on strands of the runtime,
  // each cancelled from its own strand at about the moment its race ends.
  // The race either ran out or was cancelled; nothing else may come of it.
  std::list<Round> rounds;  // kept to the end: a frame may still be unwinding
  for (int round = 0; round < 200; ++round) {
    Round& r = rounds.emplace_back();
    std::atomic<bool> emitted{false};
    auto strand = asio::make_strand(rt.executor());
    r.start(strand, lose_once(&r.cancelled));
    while (!r.cancelled && !r.done) std::this_thread::yield();
    asio::post(strand, [&] {
      r.stop.emit(asio::cancellation_type::terminal);
      emitted = true;
    });
    while (!r.done || !emitted) std::this_thread::yield();
    if (r.error) {
      EXPECT_EQ(velkor::exception_text(r.error), "Operation canceled [system:125]")
          << "round " << round;
    } else {
      EXPECT_EQ(r.second, 0) << "round " << round;
    }
  }
  EXPECT_EQ(Owned::live.load(), 0);
}

}  // namespace
