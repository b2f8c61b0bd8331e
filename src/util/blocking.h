// Blocking work (deleting a worktree's files, copying, writing a patch) off
// the async workers: `co_await run_blocking(f)` runs `f` on a small
// process-wide thread pool and resumes the caller on its own executor with
// f's value. `f` must not throw (return errors as values) and must own what
// it touches: it is copied to the pool thread.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor {

// The pool behind run_blocking: created on first use, joined at exit.
boost::asio::thread_pool& blocking_work_pool();

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto on_pool = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  co_return co_await boost::asio::co_spawn(blocking_work_pool(), std::move(on_pool),
                                           boost::asio::use_awaitable);
}

}  // namespace velkor
