// Blocking work that the end of its process cuts short: `co_await
// run_blocking_stoppable(f)` runs `f(token)` through `run_blocking`
// (util/blocking.h) with a token that is triggered when the caller's
// execution context shuts down, before the context waits for its jobs to
// hand back. `f` looks at the token between its steps (the entries of a
// tree walk) and returns early once it is triggered; a job still queued
// behind the pool's busy threads then starts with it triggered. So the end
// of a process (the daemon's stop) does not wait for a long walk.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/blocking.h"
#include "util/cancel.h"

namespace velkor {

namespace detail {

// Triggers its token when its context shuts down. It is made after the
// context's BlockingJobs (see run_blocking_stoppable) and a context shuts
// its services down in the reverse order of their making: the token is
// triggered before BlockingJobs waits for the jobs.
class BlockingStop : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;
  explicit BlockingStop(boost::asio::execution_context& owner)
      : boost::asio::execution_context::service(owner) {}

  void shutdown() override { source_.cancel(); }
  CancelToken token() const { return source_.token(); }

 private:
  CancelSource source_;
};

}  // namespace detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&, const CancelToken&>> run_blocking_stoppable(F f) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  asio::use_service<detail::BlockingJobs>(context);
  CancelToken stop = asio::use_service<detail::BlockingStop>(context).token();
  auto job = [f = std::move(f), stop = std::move(stop)]() mutable { return f(stop); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velkor
