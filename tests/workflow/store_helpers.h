// Helpers for the store tests: a clock that the test moves by hand, and the
// time it starts at (store operations run through run_awaitable).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "model/timestamp.h"
#include "support/run_awaitable.h"

namespace velkor::test {

// 2025-03-01T09:00:00Z
inline model::Timestamp start_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 1} + 9h;
}

class ManualClock {
 public:
  explicit ManualClock(model::Timestamp start) : state_(std::make_shared<State>(start)) {}
  model::Clock clock() const {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      return state->now;
    };
  }
  model::Timestamp now() const { return clock()(); }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(state_->mutex);
    state_->now += by;
  }

 private:
  struct State {
    explicit State(model::Timestamp t) : now(t) {}
    std::mutex mutex;
    model::Timestamp now;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velkor::test
