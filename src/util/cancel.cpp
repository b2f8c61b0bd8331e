/*
 * Implements one-shot cancellation on a state shared by source, tokens and registrations.
 * Registering stores a callback under an id, dropping the registration erases it, and triggering
 * empties the map and runs what it held. Where both mutexes are taken, `running` comes before `m`.
 */
#include "util/cancel.h"

#include <utility>
#include <vector>

namespace velkor {

namespace detail {

struct CancelState {
  std::mutex m;
  bool cancelled = false;
  // Ids start at 1; 0 is what a moved-from registration holds.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Serialises running the callbacks against dropping a registration, so a
  // callback never runs after its registration is gone.
  std::recursive_mutex running;
};

}  // namespace detail

CancelRegistration::CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { release(); }

void CancelRegistration::release() {
  if (!state_) return;
  // Waits while another thread runs the callbacks; being recursive, it lets a callback drop its
  // own registration.
  std::lock_guard running(state_->running);
  {
    std::lock_guard lock(state_->m);
    state_->callbacks.erase(id_);
  }
  state_.reset();
}

bool CancelToken::cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->m);
  return state_->cancelled;
}

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
  if (!state_) return {};
  std::unique_lock lock(state_->m);
  // Checked under the same lock as the insert, so a concurrent `cancel()` either finds the
  // callback in the map or is seen here.
  if (state_->cancelled) {
    // `m` is not recursive: a callback asking `cancelled()` would deadlock if it were still held.
    lock.unlock();
    callback();
    return {};
  }
  const std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancelRegistration(state_, id);
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

void CancelSource::cancel() {
  std::lock_guard running(state_->running);
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->m);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Moved out in id order, thus registration order, to run without `m`.
    for (auto& [id, callback] : state_->callbacks) callbacks.push_back(std::move(callback));
    state_->callbacks.clear();
  }
  for (auto& callback : callbacks) callback();
}

bool CancelSource::cancelled() const {
  std::lock_guard lock(state_->m);
  return state_->cancelled;
}

}  // namespace velkor
