// Broadcast<T>: a multi-producer, multi-consumer broadcast channel with a
// fixed capacity. Every receiver sees every value sent after it subscribed,
// in send order per sender. A receiver that falls more than `capacity`
// values behind loses the oldest ones: its next `recv` reports `Lagged` with
// the number skipped and it then continues from the oldest value still kept.
// A value sent while no receiver exists is dropped (send returns 0; that is
// not an error).
//
// Each value is kept once, immutable, however many receivers there are:
// `recv_shared`/`try_recv_shared` hand out that one value by shared pointer
// (no copy per receiver); `recv`/`try_recv` hand out a copy of it.
//
// `Broadcast<T>` is the sending handle; copies share the channel and count as
// senders. When the last sender is destroyed (or `close()` is called),
// receivers get `Closed` once they have read what is left.
//
// A producer that would rather wait than make anyone lag awaits
// `wait_for_room` before it sends: it resumes once every receiver has at
// most the given number of values unread. A producer that only its own
// readers should slow down (a terminal's output) names a key: it then waits
// only for the receivers that took that key with `hold_for(key)` (the
// connections that have that terminal open); any other receiver that falls
// behind lags. A receiver whose own consumer has stopped taking anything (a
// client that no longer reads its socket) says so with
// `hold_producers(false)`: producers then go on without it, and it lags as
// usual, until it holds them again.
//
// Thread-safety: senders may be used from any thread; `send` never waits.
// A receiver may be awaited from a coroutine on any executor and resumes on
// that coroutine's executor; one receiver must not be awaited by two
// coroutines at once (use `subscribe()` for another listener), and it must
// outlive a pending `recv`. A `recv` cancelled while it waits takes nothing;
// to race it against another wait with `||` (a socket read, a timer), run
// the racing coroutine on a strand, so that cancellation and wake-up are
// ordered (`with_timeout` does this by itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/detail/end_handle.h"
#include "util/detail/waiter.h"

namespace velkor {

// The receiver fell behind; `skipped` values were lost.
struct Lagged {
  std::uint64_t skipped = 0;
  bool operator==(const Lagged&) const = default;
};

// Every sender is gone (or the channel was closed) and nothing is left.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <typename T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

namespace detail {

template <typename T>
struct BroadcastState {
  std::mutex m;
  std::size_t capacity;
  std::deque<std::shared_ptr<const T>> values;  // the last `capacity` values
  std::uint64_t next_seq = 0;                   // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
  // Each receiver's position (the sequence number it reads next), whether
  // producers that wait for room wait for it, and the keys of the keyed
  // producers it holds up.
  struct Cursor {
    std::uint64_t pos = 0;
    bool holds = true;
    std::vector<std::string> keys;
    bool has_key(std::string_view key) const {
      for (const auto& k : keys)
        if (k == key) return true;
      return false;
    }
  };
  std::list<Cursor> cursors;
  struct RoomWaiter {
    std::size_t backlog;
    std::optional<std::string> key;
    std::shared_ptr<Waiter> waiter;
  };
  std::vector<RoomWaiter> room_waiters;

  explicit BroadcastState(std::size_t cap) : capacity(cap ? cap : 1) {}

  // Without a key every holding receiver counts; with one, those holding
  // for that key.
  bool has_room_locked(std::size_t backlog, const std::optional<std::string>& key) const {
    if (closed || receivers == 0) return true;
    for (const Cursor& cursor : cursors) {
      if (!cursor.holds || (key && !cursor.has_key(*key))) continue;
      if (next_seq - cursor.pos > backlog) return false;
    }
    return true;
  }

  // The producers whose wait is over, to be woken outside the lock.
  void take_room_waiters_locked(std::vector<std::shared_ptr<Waiter>>& out) {
    if (room_waiters.empty()) return;
    std::erase_if(room_waiters, [&](RoomWaiter& r) {
      if (r.waiter->done()) return true;
      if (!has_room_locked(r.backlog, r.key)) return false;
      out.push_back(std::move(r.waiter));
      return true;
    });
  }

  // For the sending handles: a copy, and one going away (the last closes).
  void add_sender() {
    std::lock_guard lock(m);
    ++senders;
  }

  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(m);
      last = --senders == 0;
    }
    if (last) close();
  }

  void close() {
    std::vector<std::shared_ptr<Waiter>> to_wake;
    {
      std::lock_guard lock(m);
      closed = true;
      to_wake.swap(waiters);
      for (auto& r : room_waiters) to_wake.push_back(std::move(r.waiter));
      room_waiters.clear();
    }
    for (auto& w : to_wake) w->wake();
  }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Sends `value` to every current receiver; returns how many there are.
  // With none (or after close) the value is dropped and 0 is returned.
  std::size_t send(T value) const {
    if (receiver_count() == 0) return 0;
    return send_shared(std::make_shared<const T>(std::move(value)));
  }

  // The same for a value already shared; receivers get this very object.
  std::size_t send_shared(std::shared_ptr<const T> value) const {
    std::vector<std::shared_ptr<detail::Waiter>> to_wake;
    std::shared_ptr<const T> evicted;  // released outside the lock
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->m);
      receivers = state_->receivers;
      if (receivers == 0 || state_->closed) return 0;
      state_->values.push_back(std::move(value));
      if (state_->values.size() > state_->capacity) {
        evicted = std::move(state_->values.front());
        state_->values.pop_front();
      }
      ++state_->next_seq;
      to_wake.swap(state_->waiters);
    }
    for (auto& w : to_wake) w->wake();
    return receivers;
  }

  // Waits until every receiver that holds producers (with `key`: every one
  // that holds for that key) has at most `backlog` values unread (at once
  // when there is none or the channel is closed). Cancellation throws
  // boost::system::system_error(operation_aborted).
  boost::asio::awaitable<void> wait_for_room(std::size_t backlog,
                                             std::optional<std::string> key = {}) const {
    auto state = state_.shared();
    for (;;) {
      if (co_await detail::cancellation_requested()) detail::throw_aborted();
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state->m);
        if (state->has_room_locked(backlog, key)) co_return;
        w = detail::Waiter::create();
        std::erase_if(state->room_waiters, [](const auto& r) { return r.waiter->done(); });
        state->room_waiters.push_back({backlog, key, w});
      }
      co_await detail::park(std::move(w));
    }
  }

  // Without waiting: whether `wait_for_room` would return at once.
  bool has_room(std::size_t backlog, const std::optional<std::string>& key = {}) const {
    std::lock_guard lock(state_->m);
    return state_->has_room_locked(backlog, key);
  }

  // A new receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_.shared()); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->m);
    return state_->receivers;
  }

  // Closes the channel for every sender copy; receivers drain, then see Closed.
  void close() const { state_->close(); }

 private:
  using State = detail::BroadcastState<T>;
  detail::EndHandle<State, &State::drop_sender, &State::add_sender> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), pos_(other.pos_), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      pos_ = other.pos_;
      cursor_ = other.cursor_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  using Shared = std::shared_ptr<const T>;

  // The next value, `Lagged`, or `Closed`. Waits while nothing is there.
  // Cancellation throws boost::system::system_error(operation_aborted) and
  // consumes nothing.
  boost::asio::awaitable<BroadcastResult<T>> recv() {
    auto shared = recv_shared();
    // Named, not a temporary of the co_await expression (g++ 12).
    BroadcastResult<Shared> r = co_await std::move(shared);
    co_return copied(std::move(r));
  }

  // Without waiting: the next result, or nullopt when nothing is there yet.
  std::optional<BroadcastResult<T>> try_recv() {
    auto shared = try_recv_shared();
    if (!shared) return std::nullopt;
    return copied(std::move(*shared));
  }

  // As `recv`, with the value shared with every other receiver.
  boost::asio::awaitable<BroadcastResult<Shared>> recv_shared() {
    for (;;) {
      // A cancelled receive takes nothing, so the value stays for the next.
      if (co_await detail::cancellation_requested()) detail::throw_aborted();
      std::shared_ptr<detail::Waiter> w;
      std::vector<std::shared_ptr<detail::Waiter>> producers;
      std::optional<BroadcastResult<Shared>> got;
      {
        std::lock_guard lock(state_->m);
        got = poll_locked();
        if (got) {
          state_->take_room_waiters_locked(producers);
        } else {
          w = detail::Waiter::create();
          std::erase_if(state_->waiters, [](const auto& x) { return x->done(); });
          state_->waiters.push_back(w);
        }
      }
      if (got) {
        for (auto& p : producers) p->wake();
        co_return std::move(*got);
      }
      co_await detail::park(std::move(w));
    }
  }

  // As `try_recv`, with the value shared with every other receiver.
  std::optional<BroadcastResult<Shared>> try_recv_shared() {
    std::vector<std::shared_ptr<detail::Waiter>> producers;
    std::optional<BroadcastResult<Shared>> got;
    {
      std::lock_guard lock(state_->m);
      got = poll_locked();
      if (got) state_->take_room_waiters_locked(producers);
    }
    for (auto& p : producers) p->wake();
    return got;
  }

  // Whether producers waiting for room wait for this receiver (they do from
  // `subscribe` on). Letting them go wakes those that waited only for it;
  // the receiver keeps its place and lags as any other would.
  void hold_producers(bool hold) {
    std::vector<std::shared_ptr<detail::Waiter>> producers;
    {
      std::lock_guard lock(state_->m);
      cursor_->holds = hold;
      if (!hold) state_->take_room_waiters_locked(producers);
    }
    for (auto& p : producers) p->wake();
  }

  // Producers waiting for room under `key` wait for this receiver from now
  // on (while it holds producers at all); `stop_holding_for` ends that.
  void hold_for(std::string key) {
    std::lock_guard lock(state_->m);
    if (!cursor_->has_key(key)) cursor_->keys.push_back(std::move(key));
  }
  void stop_holding_for(std::string_view key) {
    std::vector<std::shared_ptr<detail::Waiter>> producers;
    {
      std::lock_guard lock(state_->m);
      std::erase_if(cursor_->keys, [&](const std::string& k) { return k == key; });
      state_->take_room_waiters_locked(producers);
    }
    for (auto& p : producers) p->wake();
  }

  // Appends every value there now (at most `max`) to `out` under one lock,
  // and returns what ended the run: nullopt when nothing more is there yet,
  // otherwise the `Lagged` or `Closed` met (not appended). Values before a
  // `Lagged` come first; the receiver continues after it as with `recv`.
  std::optional<BroadcastResult<Shared>> try_recv_many(std::vector<Shared>& out, std::size_t max) {
    std::vector<std::shared_ptr<detail::Waiter>> producers;
    std::optional<BroadcastResult<Shared>> end;
    {
      std::lock_guard lock(state_->m);
      for (std::size_t taken = 0; taken < max; ++taken) {
        auto r = poll_locked();
        if (!r) break;
        if (r->index() != 0) {
          end = std::move(r);
          break;
        }
        out.push_back(std::move(std::get<0>(*r)));
      }
      state_->take_room_waiters_locked(producers);
    }
    for (auto& p : producers) p->wake();
    return end;
  }

 private:
  friend class Broadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->m);
    ++state_->receivers;
    pos_ = state_->next_seq;
    cursor_ = state_->cursors.insert(state_->cursors.end(), Cursor{pos_, true, {}});
  }

  static BroadcastResult<T> copied(BroadcastResult<Shared> r) {
    if (auto* value = std::get_if<0>(&r))
      return BroadcastResult<T>(std::in_place_index<0>, **value);
    if (auto* lagged = std::get_if<1>(&r))
      return BroadcastResult<T>(std::in_place_index<1>, *lagged);
    return BroadcastResult<T>(std::in_place_index<2>);
  }

  std::optional<BroadcastResult<Shared>> poll_locked() {
    auto& s = *state_;
    const std::uint64_t oldest = s.next_seq - s.values.size();
    if (pos_ < oldest) {
      Lagged lagged{oldest - pos_};
      pos_ = oldest;
      cursor_->pos = pos_;
      return BroadcastResult<Shared>(std::in_place_index<1>, lagged);
    }
    if (pos_ < s.next_seq) {
      const auto& v = s.values[static_cast<std::size_t>(pos_ - oldest)];
      ++pos_;
      cursor_->pos = pos_;
      return BroadcastResult<Shared>(std::in_place_index<0>, v);
    }
    if (s.closed || s.senders == 0) return BroadcastResult<Shared>(std::in_place_index<2>);
    return std::nullopt;
  }

  void release() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::Waiter>> producers;
    {
      std::lock_guard lock(state_->m);
      --state_->receivers;
      state_->cursors.erase(cursor_);
      state_->take_room_waiters_locked(producers);
    }
    for (auto& p : producers) p->wake();
    state_.reset();
  }

  using Cursor = typename detail::BroadcastState<T>::Cursor;

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t pos_ = 0;
  typename std::list<Cursor>::iterator cursor_;
};

}  // namespace velkor
