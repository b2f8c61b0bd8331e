// SessionThread: one operating-system thread running its own single-threaded
// io_context. Each agent session lives on one: its readers and per-command
// tasks are coroutines on this context and never run in parallel with each
// other. Other threads reach it by `post`/`spawn` (or, better, through the
// channels of util/, which are safe across threads).
//
// Lifecycle: `start(name)` launches the thread; `stop()` asks it to end:
// the context stops, and every task still on it is dropped without running
// further (its coroutine frames are destroyed on the session thread, so
// their destructors, e.g. of a child process handle, run there). `join()`
// waits for the end; called on the session thread itself it does not wait
// (the thread ends after the current handler returns). The destructor stops
// and joins. `post`/`spawn` after the end are ignored (return false).
//
// `executor()` is for code running on the session thread (and to compare
// executors); do not hold it past the thread's end.
//
// A thread that nobody joins (it ends when its main task ends) owns itself:
//   auto t = std::make_shared<SessionThread>();
//   t->start("");
//   t->spawn(main_task(...), [t](std::exception_ptr) { t->stop(); });
// The completion holds the last reference; it is released on the thread
// itself, which then ends and cleans up on its own.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velkor {

class SessionThread {
 public:
  SessionThread();
  ~SessionThread();  // stop() + join()
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;

  // Starts the thread; `name` is its OS name (cut to 15 bytes). Throws
  // std::system_error when the thread cannot be created. Call once.
  void start(const std::string& name);

  boost::asio::any_io_executor executor() const;
  bool running_in_this_thread() const;

  // Runs `fn` on the session thread. False once the thread has ended.
  bool post(std::function<void()> fn);

  // Runs the coroutine on the session thread. `on_done` (optional) runs
  // there when it ends, with the exception it threw or null; without one, an
  // exception is logged. False once the thread has ended.
  bool spawn(boost::asio::awaitable<void> task,
             std::function<void(std::exception_ptr)> on_done = nullptr);

  // Same for a callable returning the coroutine (e.g. a capturing lambda):
  // the callable is kept alive until the coroutine ends, so its captures
  // stay valid.
  template <typename F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&> bool spawn(
      F f, std::function<void(std::exception_ptr)> on_done = nullptr) {
    return spawn(call_owned(std::move(f)), std::move(on_done));
  }

  void stop();
  void join();

 private:
  template <typename F>
  static boost::asio::awaitable<void> call_owned(F f) {
    co_await f();
  }

  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace velkor
