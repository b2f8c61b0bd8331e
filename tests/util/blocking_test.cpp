#include "util/blocking.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/run_awaitable.h"
#include "util/blocking_stop.h"
#include "util/runtime.h"

namespace velkor {
namespace {

TEST(RunBlocking, RunsOffTheCallersThreadAndResumesOnIt) {
  boost::asio::io_context io;
  const auto caller = std::this_thread::get_id();
  auto result = test::run_awaitable(io, [&]() -> boost::asio::awaitable<std::string> {
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    bool ran = false;
    co_await run_blocking([&ran] { ran = true; });
    EXPECT_TRUE(ran);
    co_return std::string("done");
  }());
  EXPECT_EQ(result, "done");
}

// A runtime stopped while one of its coroutines waits on a job: its context
// waits for the job to hand back (the hand-back touches the context), then
// drops the coroutine with its other pending work; it never resumes.
TEST(RunBlocking, AContextShutDownUnderAJobWaitsForItsHandBack) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  std::atomic<bool> resumed{false};
  {
    Runtime runtime(RuntimeOptions{1, 0, 1});
    boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> boost::asio::awaitable<void> {
          co_await run_blocking([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
            return 1;
          });
          resumed = true;
        },
        boost::asio::detached);
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(resumed);
}

// A job that takes the token is told of its context's shutdown, and one
// still queued behind the pool's busy threads starts with it triggered: the
// shutdown waits for neither to run its course.
TEST(RunBlocking, AContextShutDownStopsTheJobsThatTakeItsToken) {
  const std::size_t jobs = 12;  // more than the pool's threads
  std::atomic<std::size_t> asked{0};
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> stopped{0};
  std::atomic<std::size_t> ran_out{0};
  {
    Runtime runtime(RuntimeOptions{1, 0, 1});
    for (std::size_t i = 0; i < jobs; ++i) {
      boost::asio::co_spawn(
          runtime.executor(),
          [&]() -> boost::asio::awaitable<void> {
            // Counted in the handler that hands the job to the pool, which
            // the runtime's shutdown lets finish.
            ++asked;
            co_await run_blocking_stoppable([&](const CancelToken& stop) {
              ++started;
              // A walk that would take long: a step at a time, the token
              // looked at between steps; a generous guard keeps a fault
              // from hanging the test.
              for (int step = 0; step < 60'000; ++step) {
                if (stop.cancelled()) {
                  ++stopped;
                  return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              ++ran_out;
            });
          },
          boost::asio::detached);
    }
    while (asked < jobs || started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The shutdown waited for every job, the queued ones included.
  EXPECT_EQ(ran_out, 0u);
  EXPECT_EQ(stopped, jobs);
}

}  // namespace
}  // namespace velkor
