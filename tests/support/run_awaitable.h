// The one way tests run a coroutine to its end and take its value (or the
// exception it threw). Every form waits at most a generous safety limit: a
// coroutine that never finishes fails the test with a message instead of
// hanging the suite.
//
//   run_awaitable(task)            on a private io_context
//   run_awaitable(io, task)        on the test's own io_context, run here
//   run_awaitable(executor, task)  on an executor other threads run
//   run_awaitable([&] { ... })     the callable makes the coroutine and is
//                                  kept alive until it ends (a lambda
//                                  coroutine must outlive its frame)
#pragma once

#include <chrono>
#include <concepts>
#include <future>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace velkor::test {

inline constexpr std::chrono::seconds kSafetyLimit{120};

// Thrown when a wait passes the safety limit; deliberately not a
// std::exception, so EXPECT_THROW of a real error cannot swallow it.
struct Hung {};

// The future's value once it is ready; fails the test and throws Hung when
// it is not ready within `limit`.
template <typename T>
T wait_for(std::future<T>& f, std::chrono::seconds limit = kSafetyLimit) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no result within " << limit.count() << " s";
    throw Hung{};
  }
  return f.get();
}

template <typename T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                std::chrono::seconds limit = kSafetyLimit) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "no result within " << limit.count() << " s";
    throw Hung{};
  }
  return future.get();
}

template <typename T>
T run_awaitable(boost::asio::awaitable<T> task, std::chrono::seconds limit = kSafetyLimit) {
  boost::asio::io_context io;
  return run_awaitable(io, std::move(task), limit);
}

template <typename T, typename Executor>
requires(!std::is_convertible_v<Executor&, boost::asio::execution_context&>) T
    run_awaitable(const Executor& ex, boost::asio::awaitable<T> task,
                  std::chrono::seconds limit = kSafetyLimit) {
  auto future = boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future);
  return wait_for(future, limit);
}

template <typename F>
requires std::invocable<F&>
auto run_awaitable(F make, std::chrono::seconds limit = kSafetyLimit) {
  return run_awaitable(make(), limit);
}

}  // namespace velkor::test
