// Telling whoever runs a task that the task waits on something of another
// process's making (a lock another process holds), so that it is not counted
// among the work under way meanwhile: a daemon connection takes no further
// request while a number of its requests are under way, and a request that
// only waits for another process's lock must not hold the others.
//
// The notice travels with the task's executor: `with_wait_notice` wraps an
// executor, every coroutine run on the result (and every coroutine it
// awaits) finds the notice through `this_coro::executor`, and an
// `OutsideWait` made from that executor brackets one wait. A task whose
// executor carries no notice waits as before; nothing is told. Work the task
// posts or times through the wrapped executor runs on the executor it wraps.
//
// Any thread. A notice's calls come in pairs, possibly from several threads
// at once when the task waits on two things side by side.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace velkor {

class WaitNotice {
 public:
  virtual ~WaitNotice() = default;
  virtual void wait_began() = 0;
  virtual void wait_ended() = 0;
};

// An executor that runs everything on the one it wraps and carries a
// notice. Declared here so that code that looks at which executor it was
// given (util/runtime.cpp) can see through it.
class NoticedExecutor {
 public:
  NoticedExecutor(boost::asio::any_io_executor inner, std::shared_ptr<WaitNotice> notice)
      : inner_(std::move(inner)), notice_(std::move(notice)) {}

  const boost::asio::any_io_executor& inner() const noexcept { return inner_; }
  const std::shared_ptr<WaitNotice>& notice() const noexcept { return notice_; }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  NoticedExecutor require(boost::asio::execution::blocking_t::never_t p) const {
    return {boost::asio::require(inner_, p), notice_};
  }
  NoticedExecutor prefer(boost::asio::execution::blocking_t::possibly_t p) const {
    return {boost::asio::prefer(inner_, p), notice_};
  }
  NoticedExecutor prefer(boost::asio::execution::outstanding_work_t::tracked_t p) const {
    return {boost::asio::prefer(inner_, p), notice_};
  }
  NoticedExecutor prefer(boost::asio::execution::outstanding_work_t::untracked_t p) const {
    return {boost::asio::prefer(inner_, p), notice_};
  }
  NoticedExecutor prefer(boost::asio::execution::relationship_t::fork_t p) const {
    return {boost::asio::prefer(inner_, p), notice_};
  }
  NoticedExecutor prefer(boost::asio::execution::relationship_t::continuation_t p) const {
    return {boost::asio::prefer(inner_, p), notice_};
  }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const NoticedExecutor& a, const NoticedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.notice_ == b.notice_;
  }
  friend bool operator!=(const NoticedExecutor& a, const NoticedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  boost::asio::any_io_executor inner_;
  std::shared_ptr<WaitNotice> notice_;
};

// `executor`, carrying `notice`.
boost::asio::any_io_executor with_wait_notice(boost::asio::any_io_executor executor,
                                              std::shared_ptr<WaitNotice> notice);

// The executor `executor` wraps when it carries a notice; else itself.
inline const boost::asio::any_io_executor& without_wait_notice(
    const boost::asio::any_io_executor& executor) {
  if (const auto* noticed = executor.target<NoticedExecutor>()) return noticed->inner();
  return executor;
}

// One wait of another process's making, told to the notice `executor`
// carries (if any) for as long as this lives.
class OutsideWait {
 public:
  explicit OutsideWait(const boost::asio::any_io_executor& executor);
  ~OutsideWait();
  OutsideWait(const OutsideWait&) = delete;
  OutsideWait& operator=(const OutsideWait&) = delete;

 private:
  std::shared_ptr<WaitNotice> notice_;
};

}  // namespace velkor
