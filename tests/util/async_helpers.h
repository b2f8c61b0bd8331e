// Test helpers for coroutines: run one on an executor and wait for its
// result with a generous safety limit, so that a bug fails instead of hanging.
#pragma once

#include <chrono>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace velkor::testing {

inline constexpr std::chrono::seconds kSafetyLimit{60};

// Thrown when a wait passes the safety limit; deliberately not a
// std::exception, so EXPECT_THROW of a real error cannot swallow it.
struct Hung {};

template <typename T>
T wait_for(std::future<T>& f, std::chrono::seconds limit = kSafetyLimit) {
  if (f.wait_for(limit) != std::future_status::ready) throw Hung{};
  return f.get();
}

template <typename T, typename Executor>
T run_on(const Executor& ex, boost::asio::awaitable<T> a,
         std::chrono::seconds limit = kSafetyLimit) {
  auto f = boost::asio::co_spawn(ex, std::move(a), boost::asio::use_future);
  return wait_for(f, limit);
}

}  // namespace velkor::testing
