// Notify: a wake-up signal between coroutines that stores at most one
// wake-up. `notify_one()` wakes one waiting coroutine, or, when none waits,
// leaves a single permit that the next `notified()` consumes at once.
// Thread-safe; never blocks a thread; a waiter resumes on its own executor.
// A cancelled `notified()` consumes nothing.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/core/noncopyable.hpp>

#include "util/detail/waiter.h"

namespace velkor {

class Notify : boost::noncopyable {
 public:
  Notify();
  ~Notify();

  void notify_one();
  boost::asio::awaitable<void> notified();

 private:
  struct State;
  static boost::asio::awaitable<void> notified_impl(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velkor
