// Waiter: the one parking primitive under every async primitive in util/
// (broadcast, channel, oneshot, mutexes). A coroutine that must wait creates
// a Waiter while holding its primitive's lock, queues it there, unlocks and
// `co_await park(w)`. Any thread may later `wake()` it; the coroutine then
// resumes on its own executor. Parking never blocks a thread.
//
// Guarantees:
// - exactly one of wake or cancellation wins; `wake()` returns true only when
//   this call woke a waiter that will (or did) resume because of it;
// - a parked coroutine counts as outstanding work on its executor, like any
//   pending Asio operation;
// - if the waiter's execution context is destroyed while it is parked, the
//   waiter is released (later wakes return false and go to the next waiter);
//   if it is destroyed after a successful wake but before the coroutine
//   resumed, the abandon hook runs so a handed-over lock is passed on.
// - cancellation (terminal, e.g. from `with_timeout` or `||`) makes `park`
//   throw `boost::system::system_error(operation_aborted)`.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace velkor::detail {

struct ParkingLot;
struct ParkedHandler;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  static std::shared_ptr<Waiter> create();
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Wakes the waiter from any thread. Returns false when it was already
  // woken, cancelled, or its execution context is gone.
  bool wake();

  // True once the waiter can no longer be woken (woken, cancelled or dead).
  bool done() const;

  // Runs if a successful wake is lost because the waiter's context was
  // destroyed before the coroutine resumed. Set before queuing the waiter.
  void set_on_abandon(std::function<void()> fn) { on_abandon_ = std::move(fn); }

  enum class State { Idle, Parked, Woken, Cancelled, Dead };

 private:
  friend boost::asio::awaitable<void> park(std::shared_ptr<Waiter> w);
  friend struct ParkingLot;
  friend struct ParkedHandler;
  void cancel();

  mutable std::mutex m_;
  State state_ = State::Idle;
  std::shared_ptr<ParkingLot> lot_;
  std::unique_ptr<ParkedHandler> handler_;
  std::function<void()> on_abandon_;
};

// Wakes the first waiter of a first-come first-served queue that can still
// be woken, taking it and the finished ones before it off the queue. False
// when none could be (the queue is then empty). Call it holding the lock
// of the primitive that owns the queue.
bool wake_first(std::deque<std::shared_ptr<Waiter>>& queue);

// Suspends the calling coroutine until `w` is woken. Returns at once when it
// was woken before parking.
boost::asio::awaitable<void> park(std::shared_ptr<Waiter> w);

// True when the calling coroutine has been asked to stop (terminal
// cancellation, as sent to the losing side of `||` or `with_timeout`).
// Primitives check it before taking anything, so a cancelled receive loses
// nothing; on a strand or a single-threaded context this is exact.
boost::asio::awaitable<bool> cancellation_requested();

// Throws boost::system::system_error(operation_aborted).
[[noreturn]] void throw_aborted();

}  // namespace velkor::detail
