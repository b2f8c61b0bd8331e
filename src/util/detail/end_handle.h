// EndHandle<State, Release, Copy>: one end of an async primitive in util/
// (a sender, a receiver, a lock guard) as a handle on the primitive's shared
// state. The end is let go of exactly once: when the handle is destroyed,
// when another handle is assigned over it, or at `reset()`; `Release` then
// runs on the state (it may lock the state and wake waiters). A moved-from
// handle holds nothing and releases nothing.
//
// Without `Copy` the handle is move-only (one receiver, one guard). With
// `Copy` it is copyable and every copy is one more end of the same kind
// (channel senders): `Copy` runs for the copy, `Release` later for each.
// `Release` and `Copy` are member functions of State or free functions
// taking a State& (the latter where State is only declared in the header).
// The handle adds no locking of its own; use each copy from one place at a
// time, as with a std::shared_ptr. Header only.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace velkor::detail {

template <typename State, auto Release, auto Copy = nullptr>
class EndHandle {
 public:
  EndHandle() = default;
  explicit EndHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  EndHandle(const EndHandle& other) requires(!std::is_null_pointer_v<decltype(Copy)>)
      : state_(other.state_) {
    if (state_) std::invoke(Copy, *state_);
  }
  EndHandle(EndHandle&& other) noexcept = default;
  // Takes the other end first; the end held before is released last.
  EndHandle& operator=(EndHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~EndHandle() { reset(); }

  // Lets go of the end now; the handle then holds nothing.
  void reset() {
    if (auto state = std::move(state_)) std::invoke(Release, *state);
  }

  explicit operator bool() const { return state_ != nullptr; }
  State* operator->() const { return state_.get(); }
  State& operator*() const { return *state_; }

  // The state, kept alive without counting as an end (for a pending
  // operation or a weak reference).
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkor::detail
