// FinishingGate: finishing a task goes ahead of starting more. While a task
// of a plan is being finished (its leftovers committed, its work checked
// and merged into the plan branch, its end recorded), the plan's launches
// that have not yet begun wait at the gate; those already under way go on.
// The merge then has the cores to itself, so a finished task's result and
// its dependents come as early as they would one at a time.
//
// A finishing task holds the gate of its plan through a `Hold`, which it
// may let go of early (before a conflict resolver's turn, which can take
// long and needs no priority). Any thread; waits never block a thread, and
// a launch waiting at the gate ends with the coroutine's cancellation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/core/noncopyable.hpp>

namespace velkor::workflow {

class FinishingGate : boost::noncopyable {
  struct State;

 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    // Lets go; the launches waiting at the gate go on once no other
    // finishing task of the plan holds it.
    void release();

   private:
    friend class FinishingGate;
    Hold(std::shared_ptr<State> state, std::string key);
    std::shared_ptr<State> state_;
    std::string key_;
  };

  FinishingGate();
  ~FinishingGate();

  // Held by a task of `plan_execution_id` while it is being finished.
  Hold hold(const std::string& plan_execution_id);
  // Returns once no task of `plan_execution_id` is being finished.
  boost::asio::awaitable<void> wait_until_clear(std::string plan_execution_id);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkor::workflow
