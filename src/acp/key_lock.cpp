/*
 * Ties the life of a key's map entry to the holds that use it, with the lock's shared_ptr count as
 * the user count. The constructor joins the entry, the acquire calls fill `guard_`, and the
 * destructor releases the guard and then erases an entry that no other hold shares.
 */
#include "acp/key_lock.h"

#include <mutex>
#include <utility>

namespace velkor::acp {

template <typename Lock, typename Guard>
KeyHold<Lock, Guard>::KeyHold(Shared<std::map<std::string, std::shared_ptr<Lock>>> locks,
                              std::string key)
    : locks_(std::move(locks)), key_(std::move(key)) {
  std::lock_guard lock(locks_->mutex);
  auto& slot = locks_->value[key_];
  if (!slot) slot = std::make_shared<Lock>();
  lock_ = slot;
}

template <typename Lock, typename Guard>
KeyHold<Lock, Guard>::~KeyHold() {
  // Unlock before erasing: were the entry gone first, a newcomer could make a fresh lock for the
  // key while this one was still held.
  guard_.reset();
  std::lock_guard lock(locks_->mutex);
  auto it = locks_->value.find(key_);
  // Copies of the pointer are made only under this lock: two means the
  // map's and ours.
  if (it != locks_->value.end() && it->second == lock_ && lock_.use_count() == 2) {
    locks_->value.erase(it);
  }
}

template <typename Lock, typename Guard>
bool KeyHold<Lock, Guard>::try_acquire() {
  if (!guard_) {
    if (auto guard = lock_->try_lock()) guard_.emplace(std::move(*guard));
  }
  return guard_.has_value();
}

template <typename Lock, typename Guard>
boost::asio::awaitable<void> KeyHold<Lock, Guard>::acquire() {
  return acquire_by(&Lock::lock);
}

template <typename Lock, typename Guard>
boost::asio::awaitable<void> KeyHold<Lock, Guard>::acquire_by(
    boost::asio::awaitable<Guard> (Lock::*take)()) {
  // A repeated call returns at once, since waiting for a lock this object already holds
  // exclusively would never end.
  if (guard_) co_return;
  auto lock = lock_;
  Guard guard = co_await ((*lock).*take)();
  guard_.emplace(std::move(guard));
}

template class KeyHold<AsyncMutex, AsyncMutexGuard>;
template class KeyHold<AsyncRwLock, AsyncRwLockGuard>;

boost::asio::awaitable<void> KeyRwLock::acquire_shared() {
  // The shared guard fills the same `guard_`, so a later `acquire()` on this object returns at
  // once and the hold stays shared.
  return acquire_by(&AsyncRwLock::lock_shared);
}

}  // namespace velkor::acp
