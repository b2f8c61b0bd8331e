// `run_on(executor, op)`: runs a coroutine on another executor (a strand,
// mostly) and awaits it, as `co_await co_spawn(executor, op, use_awaitable)`
// would, cancellation included. Use it for every such await.
//
// Why not co_spawn's own: when the awaiting coroutine is cancelled, the
// co_spawn of Boost 1.81 hands the request to the other executor with a
// raw pointer to a signal that lives in the awaiting coroutine's slot; the
// awaited coroutine may finish first, the awaiting one then clears its slot,
// and the request, run later, emits a freed signal. Here the signal is owned
// by everyone that may still use it (a shared_ptr): the handler in the
// caller's slot and every request on its way. A request is emitted only
// from `executor` itself, so it never crosses the awaited coroutine's own
// steps, and a request that meets the end of the race touches nothing
// freed (the coroutine has let go of its slots by then: it emits into
// nothing).
//
// `op` is an awaitable, or a function returning one (co_spawn's forms): a
// function object is kept alive until it has finished. Its result type must
// be default-constructible (co_spawn's rule). An exception from `op` is
// rethrown to the caller.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor {

namespace detail {

// The handler in the caller's cancellation slot: it passes each request on
// to the awaited coroutine's executor, with its own share of the signal.
// There the signal's handler (co_spawn's) dispatches to that same executor,
// which runs it at once: nothing is left queued with a raw pointer.
struct RunOnCancellation {
  boost::asio::any_io_executor executor;
  std::shared_ptr<boost::asio::cancellation_signal> signal;

  void operator()(boost::asio::cancellation_type_t type) {
    boost::asio::dispatch(executor, [signal = signal, type] { signal->emit(type); });
  }
};

template <typename T>
struct RunOnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct RunOnSignature<void> {
  using type = void(std::exception_ptr);
};

template <typename Op>
struct RunOnResult {
  using type = typename std::invoke_result_t<Op>::value_type;
};
template <typename T>
struct RunOnResult<boost::asio::awaitable<T>> {
  using type = T;
};

struct InitiateRunOn {
  template <typename Handler, typename Op>
  void operator()(Handler handler, boost::asio::any_io_executor executor, Op op) const {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) {  // nothing can cancel the caller
      boost::asio::co_spawn(executor, std::move(op), std::move(handler));
      return;
    }
    // Installed before the spawn: nothing emits the caller's slot while this
    // runs, and once the spawn is made the caller may already be resumed.
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    slot.template emplace<RunOnCancellation>(executor, signal);
    boost::asio::co_spawn(executor, std::move(op),
                          boost::asio::bind_cancellation_slot(signal->slot(), std::move(handler)));
  }
};

}  // namespace detail

template <typename Op>
auto run_on(boost::asio::any_io_executor executor, Op op)
    -> boost::asio::awaitable<typename detail::RunOnResult<Op>::type> {
  using T = typename detail::RunOnResult<Op>::type;
  using Signature = typename detail::RunOnSignature<T>::type;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      detail::InitiateRunOn{}, boost::asio::use_awaitable, std::move(executor), std::move(op));
}

}  // namespace velkor
