// Helpers for the store tests: run one store operation to completion, and a
// clock that the test moves by hand.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "workflow/timestamp.h"

namespace velkor::workflow::testing {

template <typename T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return result.get();
}

class ManualClock {
 public:
  explicit ManualClock(Timestamp start) : state_(std::make_shared<State>(start)) {}
  Clock clock() const {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      return state->now;
    };
  }
  Timestamp now() const { return clock()(); }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(state_->mutex);
    state_->now += by;
  }

 private:
  struct State {
    explicit State(Timestamp t) : now(t) {}
    std::mutex mutex;
    Timestamp now;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velkor::workflow::testing
