#include "util/async_mutex.h"

#include <utility>

namespace velkor {

namespace detail {

struct AsyncMutexState {
  std::mutex m;
  bool locked = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Hands the lock to the first waiter still waiting, or frees it.
  void unlock() {
    std::lock_guard lock(m);
    if (!wake_first(waiters)) locked = false;  // else ownership passes to the waiter
  }
};

struct AsyncRwLockState {
  struct Entry {
    std::shared_ptr<Waiter> waiter;
    bool exclusive;
  };
  std::mutex m;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<Entry> waiters;

  void drop_finished_front_locked() {
    while (!waiters.empty() && waiters.front().waiter->done()) waiters.pop_front();
  }

  // Grants the lock to the waiters at the front of the queue: one writer,
  // or every reader up to the next writer.
  void grant_locked() {
    while (!waiters.empty() && !writer) {
      auto& front = waiters.front();
      if (front.exclusive) {
        if (front.waiter->done()) {  // gave up waiting
          waiters.pop_front();
          continue;
        }
        if (readers > 0) return;
        auto w = std::move(front.waiter);
        waiters.pop_front();
        if (w->wake()) writer = true;
      } else {
        auto w = std::move(front.waiter);
        waiters.pop_front();
        if (w->wake()) ++readers;
      }
    }
  }

  // Takes the lock at once when no holder excludes it and nobody waits
  // (a reader queues behind a waiting writer).
  bool try_take_locked(bool exclusive) {
    drop_finished_front_locked();
    if (writer || !waiters.empty() || (exclusive && readers > 0)) return false;
    if (exclusive)
      writer = true;
    else
      ++readers;
    return true;
  }

  void unlock_shared() {
    std::lock_guard lock(m);
    if (--readers == 0) grant_locked();
  }

  void unlock() {
    std::lock_guard lock(m);
    writer = false;
    grant_locked();
  }

  void release(bool exclusive) {
    if (exclusive)
      unlock();
    else
      unlock_shared();
  }
};

void unlock_mutex(AsyncMutexState& state) { state.unlock(); }
void unlock_exclusive(AsyncRwLockState& state) { state.unlock(); }
void unlock_shared(AsyncRwLockState& state) { state.unlock_shared(); }

}  // namespace detail

// --- AsyncMutex ---

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->m);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return AsyncMutexGuard(state_);
}

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() { return lock_impl(state_); }

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock_impl(
    std::shared_ptr<detail::AsyncMutexState> state) {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(state->m);
    if (!state->locked) {
      state->locked = true;
      co_return AsyncMutexGuard(state);
    }
    w = detail::Waiter::create();
    // If the hand-over is lost (the waiter's context was destroyed before it
    // resumed), pass the lock on.
    w->set_on_abandon([weak = std::weak_ptr<detail::AsyncMutexState>(state)] {
      if (auto s = weak.lock()) s->unlock();
    });
    state->waiters.push_back(w);
  }
  co_await detail::park(std::move(w));
  co_return AsyncMutexGuard(state);
}

// --- AsyncRwLock ---

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::AsyncRwLockState>()) {}
AsyncRwLock::~AsyncRwLock() = default;

std::optional<AsyncRwLockGuard> AsyncRwLock::try_lock() {
  std::lock_guard lock(state_->m);
  if (!state_->try_take_locked(true)) return std::nullopt;
  return AsyncRwLockGuard(state_, true);
}

std::optional<AsyncRwLockGuard> AsyncRwLock::try_lock_shared() {
  std::lock_guard lock(state_->m);
  if (!state_->try_take_locked(false)) return std::nullopt;
  return AsyncRwLockGuard(state_, false);
}

boost::asio::awaitable<AsyncRwLockGuard> AsyncRwLock::lock() { return lock_impl(state_, true); }

boost::asio::awaitable<AsyncRwLockGuard> AsyncRwLock::lock_shared() {
  return lock_impl(state_, false);
}

boost::asio::awaitable<AsyncRwLockGuard> AsyncRwLock::lock_impl(
    std::shared_ptr<detail::AsyncRwLockState> state, bool exclusive) {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(state->m);
    if (state->try_take_locked(exclusive)) co_return AsyncRwLockGuard(state, exclusive);
    w = detail::Waiter::create();
    w->set_on_abandon([weak = std::weak_ptr<detail::AsyncRwLockState>(state), exclusive] {
      if (auto s = weak.lock()) s->release(exclusive);
    });
    state->waiters.push_back({w, exclusive});
  }
  co_await detail::park(std::move(w));
  co_return AsyncRwLockGuard(state, exclusive);
}

}  // namespace velkor
