/*
 * Builds the engine's errors through named factories and turns them into display text. The
 * constructor is private, so code outside the class gets a new error from a factory, which fixes
 * the kind. Only the three git factories pass a cause; display() leaves it out, so a caller that
 * reports a git failure has to add cause() to show the reason.
 */
#include "git/worktree_error.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace velkor::git {

WorktreeError WorktreeError::git_command_failed(std::string message, std::string reason) {
  return {Kind::GitCommandFailed, std::move(message), std::move(reason)};
}
WorktreeError WorktreeError::git_operation_failed(std::string message, std::string stderr_text) {
  return {Kind::GitOperationFailed, std::move(message), std::move(stderr_text)};
}
// Shares its kind with git_operation_failed, so callers tell the two apart by ended_early(). The
// constructor has no parameter for that flag, hence the assignment before the return.
WorktreeError WorktreeError::git_step_ended(std::string message, std::string text) {
  WorktreeError error{Kind::GitOperationFailed, std::move(message), std::move(text)};
  error.ended_early_ = true;
  return error;
}
WorktreeError WorktreeError::creation_failed(std::string text) {
  return {Kind::CreationFailed, std::move(text)};
}
WorktreeError WorktreeError::cleanup_failed(std::string text) {
  return {Kind::CleanupFailed, std::move(text)};
}
WorktreeError WorktreeError::validation_failed(std::string text) {
  return {Kind::ValidationFailed, std::move(text)};
}
WorktreeError WorktreeError::not_found(std::string path) {
  return {Kind::NotFound, std::move(path)};
}
WorktreeError WorktreeError::concurrent_operation(std::string text) {
  return {Kind::ConcurrentOperation, std::move(text)};
}
WorktreeError WorktreeError::resource_leak(std::string text) {
  return {Kind::ResourceLeak, std::move(text)};
}
WorktreeError WorktreeError::io(std::string io_error_text) {
  return {Kind::Io, std::move(io_error_text)};
}
WorktreeError WorktreeError::other(std::string text) { return {Kind::Other, std::move(text)}; }

namespace {

// The display head of each kind, in the order of WorktreeError::Kind.
constexpr std::array<std::string_view, 10> kWorktreeErrorHeads = {
    "Git command failed: ",
    "Git operation failed: ",
    "Worktree creation failed: ",
    "Worktree cleanup failed: ",
    "Worktree validation failed: ",
    "Worktree not found: ",
    "Concurrent worktree operation conflict: ",
    "Resource leak detected: ",
    "IO error: ",
    "Error: ",
};
// Compares only the number of heads: Other has to stay the last kind, and swapping two kinds
// without swapping their heads would still compile but display the wrong text.
static_assert(static_cast<std::size_t>(WorktreeError::Kind::Other) + 1 ==
              kWorktreeErrorHeads.size());

}  // namespace

// The kind's value is the index: validation_failed("x") holds 4 and gives "Worktree validation
// failed: x".
std::string WorktreeError::display() const {
  return std::string(kWorktreeErrorHeads[static_cast<std::size_t>(kind_)]) + text_;
}

}  // namespace velkor::git
