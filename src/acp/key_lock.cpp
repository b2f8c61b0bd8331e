#include "acp/key_lock.h"

#include <mutex>
#include <utility>

namespace velkor::acp {

KeyLock::KeyLock(KeyLocks locks, std::string key) : locks_(std::move(locks)), key_(std::move(key)) {
  std::lock_guard lock(locks_->mutex);
  auto& slot = locks_->value[key_];
  if (!slot) slot = std::make_shared<AsyncMutex>();
  mutex_ = slot;
}

KeyLock::~KeyLock() {
  guard_.reset();
  std::lock_guard lock(locks_->mutex);
  auto it = locks_->value.find(key_);
  // Copies of the pointer are made only under this lock: two means the
  // map's and ours.
  if (it != locks_->value.end() && it->second == mutex_ && mutex_.use_count() == 2) {
    locks_->value.erase(it);
  }
}

bool KeyLock::try_acquire() {
  if (!guard_) {
    if (auto guard = mutex_->try_lock()) guard_.emplace(std::move(*guard));
  }
  return guard_.has_value();
}

boost::asio::awaitable<void> KeyLock::acquire() {
  if (guard_) co_return;
  auto mutex = mutex_;
  AsyncMutexGuard guard = co_await mutex->lock();
  guard_.emplace(std::move(guard));
}

KeyRwLock::KeyRwLock(KeyRwLocks locks, std::string key)
    : locks_(std::move(locks)), key_(std::move(key)) {
  std::lock_guard lock(locks_->mutex);
  auto& slot = locks_->value[key_];
  if (!slot) slot = std::make_shared<AsyncRwLock>();
  lock_ = slot;
}

KeyRwLock::~KeyRwLock() {
  guard_.reset();
  std::lock_guard lock(locks_->mutex);
  auto it = locks_->value.find(key_);
  if (it != locks_->value.end() && it->second == lock_ && lock_.use_count() == 2) {
    locks_->value.erase(it);
  }
}

bool KeyRwLock::try_acquire() {
  if (!guard_) {
    if (auto guard = lock_->try_lock()) guard_.emplace(std::move(*guard));
  }
  return guard_.has_value();
}

boost::asio::awaitable<void> KeyRwLock::acquire() {
  if (guard_) co_return;
  auto lock = lock_;
  AsyncRwLockGuard guard = co_await lock->lock();
  guard_.emplace(std::move(guard));
}

boost::asio::awaitable<void> KeyRwLock::acquire_shared() {
  if (guard_) co_return;
  auto lock = lock_;
  AsyncRwLockGuard guard = co_await lock->lock_shared();
  guard_.emplace(std::move(guard));
}

}  // namespace velkor::acp
