// ContinuingExecutor: an executor that runs everything handed to it as a
// continuation of the running handler. On a thread of the io_context, work
// it schedules goes to that thread's own queue and runs there once the
// current handler returns, instead of waking another thread of the pool to
// take it. Posting to it (`asio::post`, which asks for a "fork") is taken
// the same way: it offers no fork.
//
// For strands whose work follows from the work before it (a connection's
// reader, writer and request tasks): `make_continuing_strand(executor)`.
// The cost of a wake-up between threads on a busy machine is far above the
// cost of the work itself; other connections still spread over the pool,
// because the reactor hands their socket events to idle threads.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace velkor {

class ContinuingExecutor {
 public:
  // Over `inner`'s execution context and properties.
  static ContinuingExecutor over(boost::asio::any_io_executor inner) {
    return ContinuingExecutor(Tag{}, std::move(inner), false);
  }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute(std::forward<Function>(f));
  }

  boost::asio::execution_context& query(
      boost::asio::execution::context_as_t<boost::asio::execution_context&>) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  static constexpr boost::asio::execution::relationship_t query(
      boost::asio::execution::relationship_t) noexcept {
    return boost::asio::execution::relationship.continuation;
  }

  ContinuingExecutor require(boost::asio::execution::blocking_t::never_t) const {
    return ContinuingExecutor(
        Tag{}, boost::asio::require(inner_, boost::asio::execution::blocking.never), true);
  }
  ContinuingExecutor prefer(boost::asio::execution::blocking_t::possibly_t) const {
    return ContinuingExecutor(
        Tag{}, boost::asio::prefer(inner_, boost::asio::execution::blocking.possibly), false);
  }
  ContinuingExecutor prefer(boost::asio::execution::outstanding_work_t::tracked_t) const {
    return ContinuingExecutor(
        Tag{}, boost::asio::prefer(inner_, boost::asio::execution::outstanding_work.tracked),
        never_);
  }
  ContinuingExecutor prefer(boost::asio::execution::outstanding_work_t::untracked_t) const {
    return ContinuingExecutor(
        Tag{}, boost::asio::prefer(inner_, boost::asio::execution::outstanding_work.untracked),
        never_);
  }

  friend bool operator==(const ContinuingExecutor& a, const ContinuingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.never_ == b.never_;
  }
  friend bool operator!=(const ContinuingExecutor& a, const ContinuingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  // Tagged, so that no constructor offers a conversion from an executor
  // (the executor concepts are checked while this class is incomplete).
  struct Tag {};
  ContinuingExecutor(Tag, boost::asio::any_io_executor inner, bool never)
      : inner_(boost::asio::prefer(std::move(inner),
                                   boost::asio::execution::relationship.continuation)),
        never_(never) {}

  boost::asio::any_io_executor inner_;
  bool never_ = false;
};

// A strand whose work runs on as a continuation (see above).
inline boost::asio::strand<ContinuingExecutor> make_continuing_strand(
    boost::asio::any_io_executor executor) {
  return boost::asio::strand<ContinuingExecutor>(ContinuingExecutor::over(std::move(executor)));
}

}  // namespace velkor
