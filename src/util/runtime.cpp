#include "util/runtime.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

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

// Marks the io_context of an I/O thread, so that it gets no thread of its own.
class IoThreadMark : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit IoThreadMark(boost::asio::execution_context& owner)
      : boost::asio::execution_context::service(owner) {}
  void shutdown() override {}
};

boost::asio::execution_context::id IoThreadMark::id;

// The I/O thread, kept as a service of the context it belongs to.
class IoThreadService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit IoThreadService(boost::asio::execution_context& owner)
      : boost::asio::execution_context::service(owner),
        io_(std::make_shared<boost::asio::io_context>(1)),
        guard_(io_->get_executor()) {
    boost::asio::use_service<IoThreadMark>(*io_);
    // The thread holds the context too: stopped from its own thread, it
    // outlives this service until the thread is done with it.
    auto* held = new std::shared_ptr<boost::asio::io_context>(io_);
    int rc = pthread_create(&thread_, nullptr, &run_held, held);
    if (rc != 0) {
      delete held;
      return;
    }
    started_ = true;
    pthread_setname_np(thread_, "velkor-io");
  }
  ~IoThreadService() override { stop(); }

  void shutdown() override { stop(); }

  // None when the thread could not start.
  std::optional<boost::asio::any_io_executor> executor() {
    if (!started_) return std::nullopt;
    return boost::asio::any_io_executor(io_->get_executor());
  }

 private:
  static void* run_held(void* arg) {
    std::unique_ptr<std::shared_ptr<boost::asio::io_context>> held(
        static_cast<std::shared_ptr<boost::asio::io_context>*>(arg));
    run_io(held->get());
    return nullptr;
  }

  void stop() {
    if (!started_) return;
    started_ = false;
    guard_.reset();
    io_->stop();
    if (pthread_equal(thread_, pthread_self())) {
      pthread_detach(thread_);
    } else {
      pthread_join(thread_, nullptr);
    }
    // Destroys the work still pending on it, while the owner is intact.
    io_.reset();
  }

  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  pthread_t thread_{};
  bool started_ = false;
};

boost::asio::execution_context::id IoThreadService::id;

}  // namespace

boost::asio::any_io_executor io_thread_executor(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (boost::asio::has_service<IoThreadMark>(context)) return executor;
  if (auto own = boost::asio::use_service<IoThreadService>(context).executor()) return *own;
  return executor;
}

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
