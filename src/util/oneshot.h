// Oneshot: a channel for exactly one reply. `make_oneshot<T>()` returns the
// sender and the receiver, both move-only. The sender is consumed by
// `std::move(tx).send(value)`, so a second send cannot be written. If the
// sender is destroyed without sending (its owner ended, e.g. a session thread
// that went away with the command still queued), the waiting receiver gets
// the error "sender dropped". If the receiver is gone, `send` returns false
// and the value is dropped.
//
// Thread-safe: the sender may be used on any thread; the receiver is awaited
// from a coroutine on any executor and resumes there. A cancelled wait (e.g.
// by `with_timeout`) leaves a later reply to be dropped with the receiver.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/detail/end_handle.h"
#include "util/detail/waiter.h"
#include "util/result.h"

namespace velkor {

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  std::shared_ptr<Waiter> waiter;

  // Keeps the reply for the receiver. False when it is gone (`v` is dropped,
  // outside the lock).
  bool store(T v) {
    std::lock_guard lock(m);
    if (!receiver_alive) return false;
    value.emplace(std::move(v));
    return true;
  }

  // The sender handle going away, after a reply or without one: wakes the
  // receiver to take it or learn that none will come.
  void drop_sender() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(m);
      sender_alive = false;
      w = std::move(waiter);
    }
    if (w) w->wake();
  }

  // The receiver handle going away; a reply not taken is dropped outside
  // the lock.
  void drop_receiver() {
    std::optional<T> dropped;
    {
      std::lock_guard lock(m);
      receiver_alive = false;
      dropped = std::move(value);
      value.reset();
    }
  }
};

}  // namespace detail

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

template <typename T>
class OneshotSender {
 public:
  // Delivers the reply. False when the receiver is gone (value dropped).
  bool send(T value) && {
    const bool stored = state_->store(std::move(value));
    state_.reset();
    return stored;
  }

  // True when the receiver is gone, so a reply would be dropped.
  bool is_closed() const {
    std::lock_guard lock(state_->m);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  using State = detail::OneshotState<T>;
  explicit OneshotSender(std::shared_ptr<State> s) : state_(std::move(s)) {}

  detail::EndHandle<State, &State::drop_sender> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  // The reply, or the error "sender dropped" when the sender went away
  // without one (also on a second call after the reply was taken).
  boost::asio::awaitable<Result<T>> recv() { return recv_impl(state_.shared()); }

  // Without waiting: the reply or the error, or nullopt while the sender
  // may still answer.
  std::optional<Result<T>> try_recv() {
    std::lock_guard lock(state_->m);
    return take_locked(*state_);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  using State = detail::OneshotState<T>;
  explicit OneshotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

  static boost::asio::awaitable<Result<T>> recv_impl(
      std::shared_ptr<detail::OneshotState<T>> state) {
    for (;;) {
      if (co_await detail::cancellation_requested()) detail::throw_aborted();
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state->m);
        if (auto r = take_locked(*state)) co_return std::move(*r);
        w = detail::Waiter::create();
        state->waiter = w;
      }
      co_await detail::park(std::move(w));
    }
  }

  static std::optional<Result<T>> take_locked(detail::OneshotState<T>& s) {
    if (s.value) {
      Result<T> r(tl::in_place, std::move(*s.value));
      s.value.reset();
      s.taken = true;
      return r;
    }
    if (!s.sender_alive || s.taken) return Result<T>(Err("sender dropped"));
    return std::nullopt;
  }

  detail::EndHandle<State, &State::drop_receiver> state_;
};

}  // namespace velkor
