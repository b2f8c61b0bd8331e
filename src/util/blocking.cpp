#include "util/blocking.h"

namespace velkor {

boost::asio::thread_pool& blocking_work_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

namespace detail {

boost::asio::execution_context::id BlockingJobs::id;

void BlockingJobs::begin() {
  std::lock_guard lock(mutex_);
  ++open_;
}

void BlockingJobs::end() {
  std::lock_guard lock(mutex_);
  if (--open_ == 0) idle_.notify_all();
}

// Runs while the context shuts down, before its scheduler drops the pending
// work: a job finishing now still finds the context to hand back to.
void BlockingJobs::shutdown() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return open_ == 0; });
}

}  // namespace detail

}  // namespace velkor
