#include "util/runtime.h"

#include "util/detail/hand_over.h"
#include "util/wait_notice.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace velkor {

namespace detail {

struct QuickWaitState {
  std::atomic<int> waiting{0};
  // When the latest QuickWait began, in steady-clock nanoseconds.
  std::atomic<std::int64_t> latest{0};
  // A thread is spinning for the answer.
  std::atomic<bool> spinning{false};
  // Spins in a row that saw nothing arrive; until when no thread spins.
  std::atomic<int> misses{0};
  std::atomic<std::int64_t> rest_until{0};
  // Set by a context's only thread (an I/O thread) while it may be asleep
  // in epoll: a new QuickWait wakes it so that it is awake for the answer.
  std::atomic<bool> may_sleep{false};
  // A Runtime of several workers: the spinning worker takes work handed to
  // it (post_or_hand_over). Set before any worker starts.
  bool hands_over = false;
  // While `accepting`, work handed over waits in `handed` for the spinning
  // worker; `has_handed` lets it look without the lock.
  std::mutex hand_m;
  bool accepting = false;
  std::deque<std::unique_ptr<HandedWork>> handed;
  std::atomic<bool> has_handed{false};
};

namespace {
// Spinning workers that take handed work, in every Runtime of the process.
std::atomic<int> open_handoffs{0};
}  // namespace

bool quick_handoff_open() noexcept { return open_handoffs.load(std::memory_order_acquire) > 0; }

}  // namespace detail

namespace {

namespace asio = boost::asio;

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class QuickWaitService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit QuickWaitService(asio::execution_context& owner)
      : asio::execution_context::service(owner),
        state(std::make_shared<detail::QuickWaitState>()) {}
  void shutdown() override {}
  std::shared_ptr<detail::QuickWaitState> state;
};

asio::execution_context::id QuickWaitService::id;

// Spins in a row that see nothing arrive before spinning rests, and for how
// long.
constexpr int kQuickWaitMisses = 4;
// With more waits open at once, answers keep the context's threads busy
// anyway, and spinning would only take cores from the threads that answer.
constexpr int kQuickWaitMost = 2;
constexpr std::chrono::nanoseconds kQuickWaitRest = std::chrono::milliseconds(20);

bool quick_wait_due(const detail::QuickWaitState& quick) {
  int waiting = quick.waiting.load(std::memory_order_seq_cst);
  if (waiting <= 0 || waiting > kQuickWaitMost) return false;
  constexpr std::int64_t budget =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kQuickWaitSpin).count();
  std::int64_t now = steady_now_ns();
  return now - quick.latest.load(std::memory_order_acquire) < budget &&
         now >= quick.rest_until.load(std::memory_order_relaxed);
}

// A thread that ran out of work while a quick answer is due: it looks for
// work until the answer came (no QuickWait is left), the latest QuickWait is
// older than the budget, or another thread of the context already does this.
// An I/O thread (or a Runtime of one worker) polls its context; a worker of a
// Runtime of several takes only the completions handed to it.
// Spins that see nothing arrive in time make the context rest from spinning
// for a while: answers that slow are not worth a core.
void spin_for_quick_answer(asio::io_context& io, detail::QuickWaitState& quick) {
  if (quick.spinning.exchange(true, std::memory_order_acq_rel)) return;
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{quick.spinning};
  bool ran = false;
  // A Runtime's spinning worker takes the answer's completion straight from
  // the thread that has it (post_or_hand_over). Whatever is handed over and
  // not run when the spin ends is posted, however it ends.
  struct Handoffs {
    using Queue = std::deque<std::unique_ptr<detail::HandedWork>>;
    detail::QuickWaitState& quick;
    asio::io_context& io;
    bool open = false;
    explicit Handoffs(detail::QuickWaitState& q, asio::io_context& i) : quick(q), io(i) {
      if (!quick.hands_over) return;
      std::lock_guard lock(quick.hand_m);
      quick.accepting = open = true;
      detail::open_handoffs.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Handoffs() {
      if (!open) return;
      Queue left;
      {
        std::lock_guard lock(quick.hand_m);
        quick.accepting = false;
        left.swap(quick.handed);
        quick.has_handed.store(false, std::memory_order_relaxed);
      }
      detail::open_handoffs.fetch_sub(1, std::memory_order_acq_rel);
      post_all(left);
    }
    void post_all(Queue& queue) {
      for (auto& work : queue) asio::post(io, [work = std::move(work)]() mutable { work->run(); });
    }
    // The oldest handed work, none when nothing was handed. No more is
    // taken until `reopen`: work handed while it runs, and whatever waits
    // behind it now, is posted for a worker that is free, so that no answer
    // waits behind work that may take long.
    std::unique_ptr<detail::HandedWork> take_one() {
      std::unique_ptr<detail::HandedWork> work;
      Queue rest;
      {
        std::lock_guard lock(quick.hand_m);
        if (quick.handed.empty()) return nullptr;
        quick.accepting = false;
        work = std::move(quick.handed.front());
        quick.handed.pop_front();
        rest.swap(quick.handed);
        quick.has_handed.store(false, std::memory_order_relaxed);
      }
      post_all(rest);
      return work;
    }
    void reopen() {
      std::lock_guard lock(quick.hand_m);
      quick.accepting = true;
    }
  } handoffs(quick, io);
  while (!io.stopped() && quick_wait_due(quick)) {
    if (handoffs.open) {
      // A Runtime's worker takes only what is handed to it: what is posted
      // goes to another worker, so that an answer handed here never waits
      // behind posted work that may take long.
      if (quick.has_handed.load(std::memory_order_acquire)) {
        if (auto work = handoffs.take_one()) {
          work->run();
          ran = true;
          handoffs.reopen();
          continue;
        }
      }
    } else if (io.poll_one() > 0) {
      ran = true;
      continue;
    }
    // Any other thread ready on this core goes first: on a loaded machine
    // the spin takes no time from the threads that produce the answer.
    sched_yield();
  }
  // A miss: the budget ran out with the wait still open and nothing came.
  // (A wait answered through another thread is no miss.)
  bool missed = !ran && !io.stopped() && quick.waiting.load(std::memory_order_acquire) > 0;
  if (!missed) {
    quick.misses.store(0, std::memory_order_relaxed);
  } else if (quick.misses.fetch_add(1, std::memory_order_relaxed) + 1 >= kQuickWaitMisses) {
    quick.misses.store(0, std::memory_order_relaxed);
    quick.rest_until.store(steady_now_ns() + kQuickWaitRest.count(), std::memory_order_relaxed);
  }
}

// Runs `io` on this thread until it is stopped or out of work, one handler
// at a time so that it sees the moment it runs out of work. `only_thread`:
// no other thread runs `io` (an I/O thread); it says when it may go to sleep,
// so that a QuickWait begun meanwhile wakes it (and otherwise it sees the
// QuickWait before it sleeps).
void run_context(asio::io_context& io, detail::QuickWaitState& quick, bool only_thread) {
  for (;;) {
    try {
      for (;;) {
        if (quick_wait_due(quick)) spin_for_quick_answer(io, quick);
        if (only_thread) {
          quick.may_sleep.store(true, std::memory_order_seq_cst);
          if (quick_wait_due(quick)) {
            quick.may_sleep.store(false, std::memory_order_relaxed);
            continue;
          }
        }
        std::size_t ran = io.run_one();
        if (only_thread) quick.may_sleep.store(false, std::memory_order_relaxed);
        if (ran == 0) return;
      }
    } catch (...) {
      // A handler that throws must not take the runtime down; tasks catch
      // their own errors where they are spawned, this is the last guard.
    }
  }
}

// Marks the io_context of an I/O thread, so that it gets no thread of its own.
class IoThreadMark : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit IoThreadMark(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  void shutdown() override {}
};

asio::execution_context::id IoThreadMark::id;

// The I/O thread, kept as a service of the context it belongs to.
class IoThreadService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit IoThreadService(asio::execution_context& owner)
      : asio::execution_context::service(owner),
        io_(std::make_shared<asio::io_context>(1)),
        guard_(io_->get_executor()) {
    asio::use_service<IoThreadMark>(*io_);
    // The thread holds the context too: stopped from its own thread, it
    // outlives this service until the thread is done with it.
    auto* held = new std::shared_ptr<asio::io_context>(io_);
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
  std::optional<asio::any_io_executor> executor() {
    if (!started_) return std::nullopt;
    return asio::any_io_executor(io_->get_executor());
  }

 private:
  static void* run_held(void* arg) {
    std::unique_ptr<std::shared_ptr<asio::io_context>> held(
        static_cast<std::shared_ptr<asio::io_context>*>(arg));
    auto quick = asio::use_service<QuickWaitService>(**held).state;
    run_context(**held, *quick, true);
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

  std::shared_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  pthread_t thread_{};
  bool started_ = false;
};

asio::execution_context::id IoThreadService::id;

// A Runtime worker.
void* run_worker(void* arg) {
  auto* runtime = static_cast<std::pair<asio::io_context*, detail::QuickWaitState*>*>(arg);
  run_context(*runtime->first, *runtime->second, false);
  return nullptr;
}

}  // namespace

QuickWait::QuickWait(const asio::any_io_executor& executor)
    : state_(asio::use_service<QuickWaitService>(asio::query(executor, asio::execution::context))
                 .state) {
  state_->latest.store(steady_now_ns(), std::memory_order_release);
  state_->waiting.fetch_add(1, std::memory_order_seq_cst);
  // Its only thread may be asleep in epoll: woken now, it is awake when the
  // answer comes.
  if (state_->may_sleep.load(std::memory_order_seq_cst)) asio::post(executor, [] {});
}

QuickWait::~QuickWait() {
  if (state_) state_->waiting.fetch_sub(1, std::memory_order_acq_rel);
}

namespace detail {

bool hand_over(const asio::any_io_executor& executor, std::unique_ptr<HandedWork>& work) {
  const auto* plain = without_wait_notice(executor).target<asio::io_context::executor_type>();
  if (!plain) return false;  // a strand, or another kind of executor
  auto& context = plain->context();
  if (!asio::has_service<QuickWaitService>(context)) return false;
  auto& quick = *asio::use_service<QuickWaitService>(context).state;
  if (!quick.hands_over) return false;
  std::lock_guard lock(quick.hand_m);
  if (!quick.accepting) return false;
  quick.handed.push_back(std::move(work));
  quick.has_handed.store(true, std::memory_order_release);
  return true;
}

}  // namespace detail

boost::asio::any_io_executor io_thread_executor(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (boost::asio::has_service<IoThreadMark>(context)) return executor;
  if (auto own = boost::asio::use_service<IoThreadService>(context).executor()) return *own;
  return executor;
}

Runtime::Runtime(RuntimeOptions options)
    : io_(),
      blocking_(options.blocking_threads ? options.blocking_threads : 1),
      quick_(boost::asio::use_service<QuickWaitService>(io_).state),
      worker_args_(&io_, quick_.get()) {
  guard_ =
      std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor());
  std::size_t n = options.worker_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  quick_->hands_over = n >= 2;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size) pthread_attr_setstacksize(&attr, options.stack_size);
  for (std::size_t i = 0; i < n; ++i) {
    pthread_t t;
    int rc = pthread_create(&t, &attr, &run_worker, &worker_args_);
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
