// ForwardingHandler<Handler>: the base of a completion handler that wraps
// another one (a stream layer's "do this, then call the caller's handler").
// It holds the wrapped handler and forwards what Asio asks of a handler to
// it: the executor it runs on, its allocator and its cancellation slot, so
// the wrapper completes exactly where and how the wrapped one would. It also
// marks the wrapper as the continuation of the operation that started it: a
// completion that follows at once runs on the same thread, without waking
// another. Header only.
#pragma once

#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>

namespace velkor::detail {

template <typename Handler>
struct ForwardingHandler {
  Handler handler;

  using executor_type = boost::asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept {
    return boost::asio::get_associated_executor(handler);
  }
  using allocator_type = boost::asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept {
    return boost::asio::get_associated_allocator(handler);
  }
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler);
  }
  friend bool asio_handler_is_continuation(ForwardingHandler*) { return true; }
};

}  // namespace velkor::detail
