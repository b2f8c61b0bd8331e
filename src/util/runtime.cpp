#include "util/runtime.h"

#include <pthread.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace velkor {

namespace {

void* run_io(void* arg) {
  auto* io = static_cast<boost::asio::io_context*>(arg);
  for (;;) {
    try {
      io->run();
      return nullptr;
    } catch (...) {
      // A handler that throws must not take the runtime down; tasks catch
      // their own errors where they are spawned, this is the last guard.
    }
  }
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(), blocking_(options.blocking_threads ? options.blocking_threads : 1) {
  guard_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_.get_executor());
  std::size_t n = options.worker_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size) pthread_attr_setstacksize(&attr, options.stack_size);
  for (std::size_t i = 0; i < n; ++i) {
    pthread_t t;
    int rc = pthread_create(&t, &attr, &run_io, &io_);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      shutdown();
      throw std::runtime_error(std::string("cannot start runtime thread: ") + std::strerror(rc));
    }
    threads_.push_back(t);
  }
  pthread_attr_destroy(&attr);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto t : threads_) {
    if (pthread_equal(t, pthread_self())) {
      pthread_detach(t);
    } else {
      pthread_join(t, nullptr);
    }
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace velkor
