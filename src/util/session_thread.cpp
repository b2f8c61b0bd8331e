#include "util/session_thread.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace velkor {

namespace asio = boost::asio;

struct SessionThread::Impl {
  // Guards `alive` and every hand-off to the context, so that nothing is
  // posted into a context that is being destroyed.
  std::mutex m;
  bool alive = true;
  std::optional<asio::io_context> io{std::in_place, 1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      std::in_place, io->get_executor()};
  asio::io_context::executor_type ex = io->get_executor();
  std::atomic<std::thread::id> thread_id{};

  void run() {
    for (;;) {
      try {
        io->run();
        break;
      } catch (const std::exception& e) {
        spdlog::error("[Session] handler failed on session thread: {}", e.what());
      } catch (...) {
        spdlog::error("[Session] handler failed on session thread");
      }
    }
    {
      std::lock_guard lock(m);
      alive = false;
      work.reset();
    }
    // Drop the tasks still on the context here, on this thread. Their
    // destructors may call back into post() (which now refuses) or wake
    // waiters elsewhere; no lock is held.
    io.reset();
  }
};

SessionThread::SessionThread() : impl_(std::make_shared<Impl>()) {}

SessionThread::~SessionThread() {
  stop();
  join();
}

void SessionThread::start(const std::string& name) {
  auto impl = impl_;
  thread_ = std::thread([impl, name] {
    impl->thread_id = std::this_thread::get_id();
    if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    impl->run();
  });
  // The id is also known here, before any task can ask.
  impl_->thread_id = thread_.get_id();
}

asio::any_io_executor SessionThread::executor() const { return impl_->ex; }

bool SessionThread::running_in_this_thread() const {
  return impl_->thread_id == std::this_thread::get_id();
}

bool SessionThread::post(std::function<void()> fn) {
  std::lock_guard lock(impl_->m);
  if (!impl_->alive) return false;
  asio::post(impl_->ex, std::move(fn));
  return true;
}

bool SessionThread::spawn(asio::awaitable<void> task,
                          std::function<void(std::exception_ptr)> on_done) {
  std::lock_guard lock(impl_->m);
  if (!impl_->alive) return false;
  asio::co_spawn(impl_->ex, std::move(task), [on_done = std::move(on_done)](std::exception_ptr e) {
    if (on_done) {
      on_done(e);
      return;
    }
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::error("[Session] task failed: {}", ex.what());
    } catch (...) {
      spdlog::error("[Session] task failed");
    }
  });
  return true;
}

void SessionThread::stop() {
  std::lock_guard lock(impl_->m);
  if (!impl_->alive) return;
  impl_->work.reset();
  impl_->io->stop();
}

void SessionThread::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread ends by itself; it owns what it needs
    return;
  }
  thread_.join();
}

}  // namespace velkor
