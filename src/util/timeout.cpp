/*
 * Races an operation against a steady timer and reports which ended first. The void form lives
 * here and mirrors the templates in the header: the operation's outcome is captured as a value,
 * the race picks a winner, and a captured exception is rethrown only if the operation won.
 */
#include "util/timeout.h"

namespace velkor {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

asio::awaitable<void> timer_wait(std::chrono::steady_clock::duration d) { co_await sleep_for(d); }

// A null pointer means `op` finished normally. Without the capture, a throwing `op` would leave
// `||` waiting for the timer.
asio::awaitable<std::exception_ptr> capture_void(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

asio::awaitable<bool> race_timer_void(asio::awaitable<void> op,
                                      std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (capture_void(std::move(op)) || timer_wait(limit));
  // Index 0 is the operation, index 1 the timer.
  if (r.index() != 0) co_return false;
  if (auto error = std::get<0>(r)) std::rethrow_exception(error);
  co_return true;
}

}  // namespace detail

asio::awaitable<bool> with_timeout(asio::awaitable<void> op,
                                   std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, detail::race_timer_void(std::move(op), limit));
}

}  // namespace velkor
