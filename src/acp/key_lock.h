// KeyLock: holds the async mutex of one key in a shared map of per-key
// locks (`KeyLocks`, e.g. `AcpState::turn_locks`), so that work on one key
// runs one at a time while work on different keys runs side by side. The
// map's entry of a key is made by the first holder or waiter and goes with
// the last one, so the map holds only keys in use.
//
// A KeyLock is used by one coroutine; the map may be shared by any number of
// threads and executors (its std::mutex is held only to look up, add or drop
// an entry, never across a wait).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acp/turn_data.h"
#include "util/async_mutex.h"

namespace velkor::acp {

using KeyLocks = Shared<std::map<std::string, std::shared_ptr<AsyncMutex>>>;
// The same for locks that many may hold at once (shared) while one alone
// holds them exclusively; see KeyRwLock.
using KeyRwLocks = Shared<std::map<std::string, std::shared_ptr<AsyncRwLock>>>;

// What KeyLock and KeyRwLock share: the key's entry in its map and the
// lock once taken (exclusively, the only way a KeyLock takes it). Made for
// those two alone (key_lock.cpp instantiates it).
template <typename Lock, typename Guard>
class KeyHold {
 public:
  // Takes (or makes) the key's entry; does not lock yet.
  KeyHold(Shared<std::map<std::string, std::shared_ptr<Lock>>> locks, std::string key);
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  // Unlocks if locked, and drops the key's entry when nobody else holds or
  // awaits it.
  ~KeyHold();

  // Locks without waiting; false when another holder has it.
  bool try_acquire();
  // Waits for the lock. A cancelled wait takes nothing (`held()` stays
  // false), except when the lock was handed over just as the wait was
  // cancelled: then `held()` is true and the lock is kept until release.
  boost::asio::awaitable<void> acquire();
  bool held() const { return guard_.has_value(); }

 protected:
  // `acquire` with the lock taken by `take`.
  boost::asio::awaitable<void> acquire_by(boost::asio::awaitable<Guard> (Lock::*take)());

 private:
  Shared<std::map<std::string, std::shared_ptr<Lock>>> locks_;
  std::string key_;
  std::shared_ptr<Lock> lock_;
  std::optional<Guard> guard_;
};

extern template class KeyHold<AsyncMutex, AsyncMutexGuard>;
extern template class KeyHold<AsyncRwLock, AsyncRwLockGuard>;

class KeyLock : public KeyHold<AsyncMutex, AsyncMutexGuard> {
 public:
  using KeyHold::KeyHold;
};

// KeyLock's counterpart over a KeyRwLocks map: the key's lock taken shared
// (`acquire_shared`) or exclusive (`acquire`). First come, first served, as
// AsyncRwLock is: a shared taker that comes while an exclusive one waits
// queues behind it.
class KeyRwLock : public KeyHold<AsyncRwLock, AsyncRwLockGuard> {
 public:
  using KeyHold::KeyHold;

  boost::asio::awaitable<void> acquire_shared();
};

}  // namespace velkor::acp
