// Blocking work (deleting a worktree's files, copying, writing a patch) off
// the async workers: `co_await run_blocking(f)` runs `f` on a small
// process-wide thread pool and resumes the caller on its own executor with
// f's value. `f` must not throw (return errors as values) and must own what
// it touches: it is copied to the pool thread.
//
// The pool outlives every io_context, so a job may still run when the
// context of the coroutine that started it shuts down (a runtime stopped
// while a git step is under way). The context then waits, while it shuts
// down, for its jobs to hand their result back: the hand-back touches the
// context, which must still be there (the result is then dropped with the
// rest of the context's pending work).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor {

// The pool behind run_blocking: created on first use, joined at exit.
boost::asio::thread_pool& blocking_work_pool();

namespace detail {

// The run_blocking jobs of one execution context that have not yet handed
// their result back; the context's shutdown waits for them.
class BlockingJobs : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit BlockingJobs(boost::asio::execution_context& owner)
      : boost::asio::execution_context::service(owner) {}

  void begin();
  void end();
  void shutdown() override;

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t open_ = 0;
};

// The completion signature that hands back an R.
template <typename R>
struct HandBack {
  using type = void(R);
};
template <>
struct HandBack<void> {
  using type = void();
};

}  // namespace detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  using Signature = typename detail::HandBack<R>::type;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto& jobs =
      asio::use_service<detail::BlockingJobs>(asio::query(executor, asio::execution::context));
  auto start = [&jobs, executor](auto handler, F job) {
    jobs.begin();
    asio::post(blocking_work_pool(), [&jobs, work = asio::make_work_guard(executor),
                                      handler = std::move(handler),
                                      job = std::move(job)]() mutable {
      if constexpr (std::is_void_v<R>) {
        job();
        asio::post(work.get_executor(), std::move(handler));
      } else {
        asio::post(work.get_executor(), [handler = std::move(handler), value = job()]() mutable {
          std::move(handler)(std::move(value));
        });
      }
      work.reset();
      jobs.end();
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      std::move(start), asio::use_awaitable, std::move(f));
}

}  // namespace velkor
