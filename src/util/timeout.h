// Timers for coroutines: `sleep_for` and `with_timeout`.
//
// `with_timeout(op, limit)` runs `op` and gives up after `limit`: it yields
// the result, or nullopt (false for a void op) when the limit passed first;
// `op` is then cancelled and awaited, so nothing of it runs on afterwards.
// An exception from `op` propagates. The race between `op` and the timer runs
// on its own strand, so the primitives of util/ lose nothing to a time-out
// even on the multi-threaded runtime; `op` must react to cancellation (every
// Asio operation and every primitive in util/ does). A caller cancelled
// while the race ends harms nothing (util/run_on.h).
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/run_on.h"

namespace velkor {

// Waits `d` on the calling coroutine's executor. Cancellation throws
// boost::system::system_error(operation_aborted).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {

boost::asio::awaitable<void> timer_wait(std::chrono::steady_clock::duration d);

// `||` waits for one op to *succeed*; an op that throws must end the race
// too, so its outcome travels as a value.
template <typename T>
boost::asio::awaitable<std::pair<std::optional<T>, std::exception_ptr>> capture(
    boost::asio::awaitable<T> op) {
  try {
    co_return std::pair<std::optional<T>, std::exception_ptr>(co_await std::move(op), nullptr);
  } catch (...) {
    co_return std::pair<std::optional<T>, std::exception_ptr>(std::nullopt,
                                                              std::current_exception());
  }
}

boost::asio::awaitable<std::exception_ptr> capture_void(boost::asio::awaitable<void> op);

template <typename T>
boost::asio::awaitable<std::optional<T>> race_timer(boost::asio::awaitable<T> op,
                                                    std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (capture(std::move(op)) || timer_wait(limit));
  if (r.index() != 0) co_return std::nullopt;
  auto& [value, error] = std::get<0>(r);
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

boost::asio::awaitable<bool> race_timer_void(boost::asio::awaitable<void> op,
                                             std::chrono::steady_clock::duration limit);

}  // namespace detail

template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await run_on(strand, detail::race_timer(std::move(op), limit));
}

// For an op without a value: true when it finished within the limit.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration limit);

}  // namespace velkor
