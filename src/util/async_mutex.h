// AsyncMutex and AsyncRwLock: locks for coroutines that may be held across
// `co_await` (a std::mutex must never be). Waiting suspends the coroutine;
// it never blocks a thread. Usable from coroutines on any executor, from
// any thread; a waiter resumes on its own executor.
//
// Both are first-come first-served: a released lock is handed to the
// longest waiter, so writers are not starved by a stream of readers (a
// reader that arrives while a writer waits queues behind it). A lock is held
// by its guard and released when the guard is destroyed (or `unlock()`ed).
// A cancelled wait takes nothing.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/core/noncopyable.hpp>

#include "util/detail/end_handle.h"
#include "util/detail/waiter.h"

namespace velkor {

namespace detail {
struct AsyncMutexState;
struct AsyncRwLockState;
// What a guard runs when it lets go of its lock.
void unlock_mutex(AsyncMutexState& state);
void unlock_exclusive(AsyncRwLockState& state);
void unlock_shared(AsyncRwLockState& state);
}  // namespace detail

// Move-only.
class AsyncMutexGuard {
 public:
  // Releases early; the destructor then does nothing.
  void unlock() { state_.reset(); }
  bool owns_lock() const { return static_cast<bool>(state_); }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(std::shared_ptr<detail::AsyncMutexState> s) : state_(std::move(s)) {}
  detail::EndHandle<detail::AsyncMutexState, &detail::unlock_mutex> state_;
};

class AsyncMutex : boost::noncopyable {
 public:
  AsyncMutex();
  ~AsyncMutex();

  boost::asio::awaitable<AsyncMutexGuard> lock();
  std::optional<AsyncMutexGuard> try_lock();

 private:
  static boost::asio::awaitable<AsyncMutexGuard> lock_impl(
      std::shared_ptr<detail::AsyncMutexState> state);
  std::shared_ptr<detail::AsyncMutexState> state_;
};

// Guard of an AsyncRwLock, shared (read) or exclusive (write). Move-only.
class AsyncRwLockGuard {
 public:
  void unlock() {
    exclusive_.reset();
    shared_.reset();
  }
  bool owns_lock() const { return exclusive_ || shared_; }

 private:
  friend class AsyncRwLock;
  using ExclusiveEnd = detail::EndHandle<detail::AsyncRwLockState, &detail::unlock_exclusive>;
  using SharedEnd = detail::EndHandle<detail::AsyncRwLockState, &detail::unlock_shared>;
  AsyncRwLockGuard(std::shared_ptr<detail::AsyncRwLockState> s, bool exclusive) {
    if (exclusive)
      exclusive_ = ExclusiveEnd(std::move(s));
    else
      shared_ = SharedEnd(std::move(s));
  }
  // At most one of the two holds the lock.
  ExclusiveEnd exclusive_;
  SharedEnd shared_;
};

class AsyncRwLock : boost::noncopyable {
 public:
  AsyncRwLock();
  ~AsyncRwLock();

  boost::asio::awaitable<AsyncRwLockGuard> lock();         // exclusive
  boost::asio::awaitable<AsyncRwLockGuard> lock_shared();  // shared
  std::optional<AsyncRwLockGuard> try_lock();
  std::optional<AsyncRwLockGuard> try_lock_shared();

 private:
  static boost::asio::awaitable<AsyncRwLockGuard> lock_impl(
      std::shared_ptr<detail::AsyncRwLockState> state, bool exclusive);
  std::shared_ptr<detail::AsyncRwLockState> state_;
};

}  // namespace velkor
