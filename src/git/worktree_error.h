// The error type of the worktree engine's git runner and registry. Ten
// kinds, each with its display text; the two git kinds keep the reason the
// run failed (the system's error text, or git's standard error) as a cause
// of their own, outside the display text, for callers that must tell one
// git failure from another. Plain value type; any thread.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace velkor::git {

class WorktreeError {
 public:
  enum class Kind {
    GitCommandFailed,    // git could not be started or awaited
    GitOperationFailed,  // git ran and failed
    CreationFailed,
    CleanupFailed,
    ValidationFailed,
    NotFound,
    ConcurrentOperation,
    ResourceLeak,
    Io,
    Other,
  };

  // `message` is "git <args>"; `reason` the system's text for the failed
  // start or wait.
  static WorktreeError git_command_failed(std::string message, std::string reason);
  // `message` is "git <args>"; `stderr_text` git's standard error, decoded.
  static WorktreeError git_operation_failed(std::string message, std::string stderr_text);
  // `message` is "git <args>"; `text` says what ended the run (its limit or
  // a stop). Of kind GitOperationFailed, and `ended_early`.
  static WorktreeError git_step_ended(std::string message, std::string text);
  static WorktreeError creation_failed(std::string text);
  static WorktreeError cleanup_failed(std::string text);
  static WorktreeError validation_failed(std::string text);
  static WorktreeError not_found(std::string path);
  static WorktreeError concurrent_operation(std::string text);
  static WorktreeError resource_leak(std::string text);
  static WorktreeError io(std::string io_error_text);
  static WorktreeError other(std::string text);

  Kind kind() const { return kind_; }
  // The text the kind holds (for the git kinds: the "git <args>" message).
  const std::string& text() const { return text_; }
  // The underlying cause: for GitCommandFailed the system's error text, for
  // GitOperationFailed git's standard error; nothing for the other kinds.
  const std::optional<std::string>& cause() const { return cause_; }
  // Whether git did not end by itself: its limit or a stop ended it. The
  // same step again would wait as long.
  bool ended_early() const { return ended_early_; }

  // "Git operation failed: git worktree prune", "Worktree not found: /r/x", …
  std::string display() const;

 private:
  WorktreeError(Kind kind, std::string text, std::optional<std::string> cause = std::nullopt)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string text_;
  std::optional<std::string> cause_;
  bool ended_early_ = false;
};

template <typename T>
using WorktreeResult = tl::expected<T, WorktreeError>;

inline tl::unexpected<WorktreeError> Fail(WorktreeError error) {
  return tl::unexpected<WorktreeError>(std::move(error));
}

}  // namespace velkor::git
