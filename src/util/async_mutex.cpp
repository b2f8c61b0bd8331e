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
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      if (w->wake()) return;  // ownership passes to w
    }
    locked = false;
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

  void unlock_shared() {
    std::lock_guard lock(m);
    if (--readers == 0) grant_locked();
  }

  void unlock() {
    std::lock_guard lock(m);
    writer = false;
    grant_locked();
  }
};

}  // namespace detail

// --- AsyncMutex ---

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() {
  if (auto s = std::move(state_)) s->unlock();
}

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

AsyncRwLockGuard& AsyncRwLockGuard::operator=(AsyncRwLockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void AsyncRwLockGuard::unlock() {
  if (auto s = std::move(state_)) {
    if (exclusive_)
      s->unlock();
    else
      s->unlock_shared();
  }
}

std::optional<AsyncRwLockGuard> AsyncRwLock::try_lock() {
  std::lock_guard lock(state_->m);
  state_->drop_finished_front_locked();
  if (state_->writer || state_->readers > 0 || !state_->waiters.empty()) return std::nullopt;
  state_->writer = true;
  return AsyncRwLockGuard(state_, true);
}

std::optional<AsyncRwLockGuard> AsyncRwLock::try_lock_shared() {
  std::lock_guard lock(state_->m);
  state_->drop_finished_front_locked();
  if (state_->writer || !state_->waiters.empty()) return std::nullopt;
  ++state_->readers;
  return AsyncRwLockGuard(state_, false);
}

boost::asio::awaitable<AsyncRwLockGuard> AsyncRwLock::lock() { return lock_impl(state_); }

boost::asio::awaitable<AsyncRwLockGuard> AsyncRwLock::lock_impl(
    std::shared_ptr<detail::AsyncRwLockState> state) {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(state->m);
    state->drop_finished_front_locked();
    if (!state->writer && state->readers == 0 && state->waiters.empty()) {
      state->writer = true;
      co_return AsyncRwLockGuard(state, true);
    }
    w = detail::Waiter::create();
    w->set_on_abandon([weak = std::weak_ptr<detail::AsyncRwLockState>(state)] {
      if (auto s = weak.lock()) s->unlock();
    });
    state->waiters.push_back({w, true});
  }
  co_await detail::park(std::move(w));
  co_return AsyncRwLockGuard(state, true);
}

boost::asio::awaitable<AsyncRwLockGuard> AsyncRwLock::lock_shared() {
  return lock_shared_impl(state_);
}

boost::asio::awaitable<AsyncRwLockGuard> AsyncRwLock::lock_shared_impl(
    std::shared_ptr<detail::AsyncRwLockState> state) {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(state->m);
    state->drop_finished_front_locked();
    if (!state->writer && state->waiters.empty()) {
      ++state->readers;
      co_return AsyncRwLockGuard(state, false);
    }
    w = detail::Waiter::create();
    w->set_on_abandon([weak = std::weak_ptr<detail::AsyncRwLockState>(state)] {
      if (auto s = weak.lock()) s->unlock_shared();
    });
    state->waiters.push_back({w, false});
  }
  co_await detail::park(std::move(w));
  co_return AsyncRwLockGuard(state, false);
}

}  // namespace velkor
