// Channel<T>: a bounded multi-producer, single-consumer queue between
// coroutines (e.g. the 32-command queue of an agent session, or a
// connection's writer queue).
//
// `make_channel<T>(capacity)` returns a sender and the receiver. Senders are
// copyable handles; when the last copy is destroyed the channel closes for
// the receiver, which still reads what is queued and then gets nullopt. The
// receiver is move-only; destroying it (or `close()`) makes every send fail
// and drops the queued values.
//
// `async_send` waits while the queue is full (back-pressure), in arrival
// order; `try_send` never waits. All operations are thread-safe: senders may
// live on any thread or executor; a waiting coroutine resumes on its own
// executor; nothing ever blocks a thread. A send or receive cancelled while
// it waits (e.g. by `with_timeout`) neither sends nor takes a value. To wait
// on several channels at once, use `async_wait_ready` (see there).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/detail/end_handle.h"
#include "util/detail/waiter.h"

namespace velkor {

enum class SendStatus { Sent, Full, Closed };

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity);

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex m;
  std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;  // by the receiver
  std::shared_ptr<Waiter> recv_waiter;
  std::deque<std::shared_ptr<Waiter>> send_waiters;

  explicit ChannelState(std::size_t cap) : capacity(cap ? cap : 1) {}

  bool send_closed() const { return closed || !receiver_alive; }

  // Gives a free slot to the first waiting sender that can take it.
  void wake_one_sender_locked() { wake_first(send_waiters); }

  void wake_one_sender() {
    std::lock_guard lock(m);
    if (queue.size() < capacity || send_closed()) wake_one_sender_locked();
  }

  // For the sender handles: a copy, and one going away (the last wakes the
  // receiver, which then sees the end of the stream).
  void add_sender() {
    std::lock_guard lock(m);
    ++senders;
  }

  void drop_sender() {
    std::shared_ptr<Waiter> receiver;
    {
      std::lock_guard lock(m);
      if (--senders == 0) receiver = std::move(recv_waiter);
    }
    if (receiver) receiver->wake();
  }

  // The receiver handle going away: no more sends, and the queue is dropped.
  void drop_receiver() { close_for_senders(true); }

  // Closes for senders; with `drop`, the queued values go too.
  void close_for_senders(bool drop) {
    std::deque<T> dropped;
    std::deque<std::shared_ptr<Waiter>> to_wake;
    {
      std::lock_guard lock(m);
      if (drop) {
        receiver_alive = false;
        dropped.swap(queue);
      } else {
        closed = true;
      }
      to_wake.swap(send_waiters);
    }
    for (auto& w : to_wake) w->wake();
    // `dropped` is destroyed here, outside the lock: values may hold
    // handles whose destructors take other locks.
  }
};

}  // namespace detail

template <typename T>
class ChannelSender {
 public:
  // Queues `value`, waiting while the channel is full. False when the
  // receiver is gone or closed (the value is dropped).
  // The returned operation holds its own sender copy, so the channel stays
  // open for it even if this handle is gone before it runs.
  boost::asio::awaitable<bool> async_send(T value) const {
    return send_impl(*this, std::move(value));
  }

  // Queues `value` if there is room; never waits. Moves from `value` only
  // when it returns Sent.
  SendStatus try_send(T&& value) const {
    std::shared_ptr<detail::Waiter> receiver;
    {
      std::lock_guard lock(state_->m);
      if (state_->send_closed()) return SendStatus::Closed;
      if (state_->queue.size() >= state_->capacity) return SendStatus::Full;
      state_->queue.push_back(std::move(value));
      receiver = std::move(state_->recv_waiter);
    }
    if (receiver) receiver->wake();
    return SendStatus::Sent;
  }

  // True when the receiver is gone or has closed the channel.
  bool is_closed() const {
    std::lock_guard lock(state_->m);
    return state_->send_closed();
  }

  // Nothing is queued at this moment (other senders may add at any time).
  bool empty() const {
    std::lock_guard lock(state_->m);
    return state_->queue.empty();
  }

 private:
  static boost::asio::awaitable<bool> send_impl(ChannelSender self, T value) {
    auto state = self.state_.shared();
    bool woken = false;  // handed a free slot by the receiver
    for (;;) {
      if (co_await detail::cancellation_requested()) {
        if (woken) state->wake_one_sender();  // pass the slot on
        detail::throw_aborted();
      }
      std::shared_ptr<detail::Waiter> w;
      std::shared_ptr<detail::Waiter> receiver;
      {
        std::lock_guard lock(state->m);
        if (state->send_closed()) co_return false;
        auto& waiters = state->send_waiters;
        while (!waiters.empty() && waiters.front()->done()) waiters.pop_front();
        // A new sender queues behind those already waiting.
        if (state->queue.size() < state->capacity && (woken || waiters.empty())) {
          state->queue.push_back(std::move(value));
          receiver = std::move(state->recv_waiter);
        } else {
          w = detail::Waiter::create();
          w->set_on_abandon([weak = std::weak_ptr<detail::ChannelState<T>>(state)] {
            if (auto s = weak.lock()) s->wake_one_sender();
          });
          if (woken)
            waiters.push_front(w);
          else
            waiters.push_back(w);
        }
      }
      if (!w) {
        if (receiver) receiver->wake();
        co_return true;
      }
      co_await detail::park(std::move(w));
      woken = true;
    }
  }

  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t capacity);
  using State = detail::ChannelState<T>;
  explicit ChannelSender(std::shared_ptr<State> s) : state_(std::move(s)) {}

  detail::EndHandle<State, &State::drop_sender, &State::add_sender> state_;
};

template <typename T>
class ChannelReceiver {
 public:
  // The next value; nullopt once every sender is gone (or the channel was
  // closed) and the queue is empty. One coroutine at a time may wait here.
  boost::asio::awaitable<std::optional<T>> async_recv() { return recv_impl(state_.shared()); }

  // Waits until a value is queued or no more can arrive; takes nothing.
  // For loops that wait on several sources at once with `||`: there both
  // sides may finish (e.g. when both are ready at the start) and the loser's
  // result is discarded, so a select waits for readiness and then takes
  // with try_recv() (a plain async_recv() there could lose a value).
  boost::asio::awaitable<void> async_wait_ready() { return wait_ready_impl(state_.shared()); }

  // The next value if one is queued; never waits.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->m);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->wake_one_sender_locked();
    return out;
  }

  // True when no more values can arrive: every sender is gone or the
  // channel was closed (values may still be queued).
  bool is_closed() const {
    std::lock_guard lock(state_->m);
    return state_->senders == 0 || state_->closed;
  }

  // Refuses further sends; what is queued can still be read.
  void close() { state_->close_for_senders(false); }

 private:
  static boost::asio::awaitable<void> wait_ready_impl(
      std::shared_ptr<detail::ChannelState<T>> state) {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state->m);
        if (!state->queue.empty() || state->senders == 0 || state->closed) co_return;
        w = detail::Waiter::create();
        state->recv_waiter = w;
      }
      co_await detail::park(std::move(w));
    }
  }

  static boost::asio::awaitable<std::optional<T>> recv_impl(
      std::shared_ptr<detail::ChannelState<T>> state) {
    for (;;) {
      if (co_await detail::cancellation_requested()) detail::throw_aborted();
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state->m);
        if (!state->queue.empty()) {
          std::optional<T> out(std::move(state->queue.front()));
          state->queue.pop_front();
          state->wake_one_sender_locked();
          co_return out;
        }
        if (state->senders == 0 || state->closed) co_return std::nullopt;
        w = detail::Waiter::create();
        state->recv_waiter = w;
      }
      co_await detail::park(std::move(w));
    }
  }

  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t capacity);
  using State = detail::ChannelState<T>;
  explicit ChannelReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

  detail::EndHandle<State, &State::drop_receiver> state_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace velkor
