// A cancel handle for work another task may have to end: a `CancelSource`
// is triggered once (`cancel()`), and every `CancelToken` taken from it sees
// that and runs the callbacks registered on it. A token from
// `CancelToken::never()` is never triggered; it is the handle of work that
// nothing can end early.
//
// Thread-safe: a source may be triggered from any thread; callbacks run on
// the triggering thread (or at once, on the registering thread, when the
// source was triggered already), so they should only hand work on (post to
// an executor, cancel a timer). A callback runs at most once, and never
// after its `CancelRegistration` is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velkor {

namespace detail {
struct CancelState;
}

// Undoes one registration when dropped: its callback no longer runs.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id);
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  void release();
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancelToken {
 public:
  // Never triggered.
  static CancelToken never() { return CancelToken(); }
  CancelToken() = default;

  bool cancelled() const;
  // Runs `callback` once the source is triggered (at once when it was
  // triggered already), unless the registration was dropped before.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancelSource {
 public:
  CancelSource();

  CancelToken token() const { return CancelToken(state_); }
  // Triggers the source: every token sees it and the callbacks run. A
  // second call does nothing.
  void cancel();
  bool cancelled() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace velkor
