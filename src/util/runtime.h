// Runtime: the process's multi-threaded async runtime. One io_context run by
// N worker threads (each with a configurable stack size, 8 MiB on the
// desktop) plus a separate pool for blocking work (file walks, PTY reads,
// libgit2 calls) so that it never stalls the async workers.
//
// Owned by whoever builds it (the desktop start-up or `daemon run`); it must
// outlive every task spawned on it. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velkor {

namespace detail {
struct QuickWaitState;
}  // namespace detail

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per hardware thread
  std::size_t stack_size = 0;      // bytes; 0: the system default
  std::size_t blocking_threads = 16;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // stops and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops accepting work and joins all threads. Idempotent.
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::shared_ptr<detail::QuickWaitState> quick_;
  std::pair<boost::asio::io_context*, detail::QuickWaitState*> worker_args_;
  std::vector<pthread_t> threads_;
  bool stopped_ = false;
};

inline constexpr std::size_t kDesktopStackSize = 8 * 1024 * 1024;

// The I/O thread of `executor`'s execution context (a Runtime's io_context,
// or a test's): an io_context of its own, built with concurrency hint 1 and
// run by exactly one thread, which both waits for the sockets to be ready
// and runs the handlers they wake. Work that stays on it (a connection's
// reader, writer and timer) takes no hop between threads; work handed to it
// from elsewhere costs one.
//
// One per owning context, started on first use and stopped with it: when
// the owning context shuts down, the thread is joined and the work still
// pending on it is destroyed (before the owner's own). Asked on an I/O
// thread's executor, returns that executor. Should the thread not start,
// returns `executor` itself (slower, never wrong). Thread-safe.
boost::asio::any_io_executor io_thread_executor(const boost::asio::any_io_executor& executor);

// QuickWait: a coroutine of `executor`'s context expects an answer (a reply
// from another thread or process) within microseconds, and holds one of these
// while it waits. A thread of that context (a Runtime worker, or an I/O
// thread) that runs out of work then keeps looking for new work for up to
// kQuickWaitSpin after the latest QuickWait began, yielding its core to any
// other ready thread between looks, instead of going to sleep at once: the
// answer's completion, posted from another thread, then finds it awake, and
// no thread has to be woken for it. In a Runtime of several workers the
// completion of a parked coroutine (util/detail/waiter.h) is handed to that
// worker directly (post_or_hand_over, util/detail/hand_over.h), so that posting it wakes none of
// the workers asleep either; that worker then takes nothing else (posted work goes to the others),
// so a handed answer never waits behind long work. An I/O thread asleep in epoll is woken when a
// QuickWait begins, so that it is awake when the answer arrives.
//
// At most one thread per context spins. No QuickWait alive, more than two
// alive at once (their answers keep the threads busy anyway), or the latest
// older than kQuickWaitSpin: no thread spins. Four spins in a row that saw
// nothing arrive make the context rest from spinning for 20 ms (answers that
// slow are not worth a core). Contexts run by neither a Runtime nor an I/O
// thread ignore it. Thread-safe; the object belongs to the waiting coroutine
// (or to whatever holds the wait, such as a table of pending calls), and may
// outlive its context.
//
// The budget is about two loopback round trips to the daemon on a loaded
// machine: a spin that ends before the answer can come saves nothing.
inline constexpr std::chrono::microseconds kQuickWaitSpin{100};

class QuickWait {
 public:
  explicit QuickWait(const boost::asio::any_io_executor& executor);
  ~QuickWait();
  QuickWait(QuickWait&&) noexcept = default;
  QuickWait& operator=(QuickWait&&) = delete;
  QuickWait(const QuickWait&) = delete;
  QuickWait& operator=(const QuickWait&) = delete;

 private:
  std::shared_ptr<detail::QuickWaitState> state_;
};

}  // namespace velkor
