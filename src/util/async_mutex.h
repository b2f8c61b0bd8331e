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

#include "util/detail/waiter.h"

namespace velkor {

namespace detail {
struct AsyncMutexState;
struct AsyncRwLockState;
}  // namespace detail

class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  // Releases early; the destructor then does nothing.
  void unlock();
  bool owns_lock() const { return state_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(std::shared_ptr<detail::AsyncMutexState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::AsyncMutexState> state_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<AsyncMutexGuard> lock();
  std::optional<AsyncMutexGuard> try_lock();

 private:
  static boost::asio::awaitable<AsyncMutexGuard> lock_impl(
      std::shared_ptr<detail::AsyncMutexState> state);
  std::shared_ptr<detail::AsyncMutexState> state_;
};

// Guard of an AsyncRwLock, shared (read) or exclusive (write).
class AsyncRwLockGuard {
 public:
  AsyncRwLockGuard(AsyncRwLockGuard&& other) noexcept = default;
  AsyncRwLockGuard& operator=(AsyncRwLockGuard&& other) noexcept;
  AsyncRwLockGuard(const AsyncRwLockGuard&) = delete;
  AsyncRwLockGuard& operator=(const AsyncRwLockGuard&) = delete;
  ~AsyncRwLockGuard() { unlock(); }

  void unlock();
  bool owns_lock() const { return state_ != nullptr; }

 private:
  friend class AsyncRwLock;
  AsyncRwLockGuard(std::shared_ptr<detail::AsyncRwLockState> s, bool exclusive)
      : state_(std::move(s)), exclusive_(exclusive) {}
  std::shared_ptr<detail::AsyncRwLockState> state_;
  bool exclusive_ = false;
};

class AsyncRwLock {
 public:
  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<AsyncRwLockGuard> lock();         // exclusive
  boost::asio::awaitable<AsyncRwLockGuard> lock_shared();  // shared
  std::optional<AsyncRwLockGuard> try_lock();
  std::optional<AsyncRwLockGuard> try_lock_shared();

 private:
  static boost::asio::awaitable<AsyncRwLockGuard> lock_impl(
      std::shared_ptr<detail::AsyncRwLockState> state);
  static boost::asio::awaitable<AsyncRwLockGuard> lock_shared_impl(
      std::shared_ptr<detail::AsyncRwLockState> state);
  std::shared_ptr<detail::AsyncRwLockState> state_;
};

}  // namespace velkor
