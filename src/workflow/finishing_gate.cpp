/*
 * Counts holds per key and lets coroutines wait until a key has none. A Hold gives its count back
 * on release or destruction; the last one erases the entry and wakes whoever is parked on it.
 * Holds and waiting coroutines share the state, so it can outlive the gate.
 */
#include "workflow/finishing_gate.h"

#include <deque>
#include <utility>
#include <vector>

#include "util/detail/waiter.h"

namespace velkor::workflow {

struct FinishingGate::State {
  struct Entry {
    unsigned holds = 0;
    std::deque<std::shared_ptr<detail::Waiter>> waiters;
  };
  std::mutex m;
  // Guarded by m. An entry exists just while its key is held, so a missing key means clear.
  std::map<std::string, Entry> entries;

  void let_go(const std::string& key) {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(m);
      auto it = entries.find(key);
      if (it == entries.end() || --it->second.holds > 0) return;
      woken.assign(it->second.waiters.begin(), it->second.waiters.end());
      entries.erase(it);
    }
    // Woken after the lock is released, since a resumed waiter takes m again.
    for (auto& w : woken) w->wake();
  }
};

FinishingGate::FinishingGate() : state_(std::make_shared<State>()) {}
FinishingGate::~FinishingGate() = default;

FinishingGate::Hold::Hold(std::shared_ptr<State> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {}

FinishingGate::Hold::Hold(Hold&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), key_(std::move(other.key_)) {}

FinishingGate::Hold& FinishingGate::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

FinishingGate::Hold::~Hold() { release(); }

void FinishingGate::Hold::release() {
  // Clearing state_ first makes a second release, or one on a moved-from Hold, do nothing.
  if (auto state = std::exchange(state_, nullptr)) state->let_go(key_);
}

FinishingGate::Hold FinishingGate::hold(const std::string& plan_execution_id) {
  {
    std::lock_guard lock(state_->m);
    ++state_->entries[plan_execution_id].holds;
  }
  return Hold(state_, plan_execution_id);
}

boost::asio::awaitable<void> FinishingGate::wait_until_clear(std::string plan_execution_id) {
  std::shared_ptr<State> state = state_;
  // Checks again after each wake, as a new hold may have been taken meanwhile.
  for (;;) {
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lock(state->m);
      auto it = state->entries.find(plan_execution_id);
      if (it == state->entries.end()) co_return;
      w = detail::Waiter::create();
      // Queued under the same lock as the lookup, so the last release can't slip in between and
      // miss this waiter.
      it->second.waiters.push_back(w);
    }
    co_await detail::park(std::move(w));
  }
}

}  // namespace velkor::workflow
