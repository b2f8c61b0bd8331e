#include "git/worktree_error.h"

namespace velkor::workflow {

WorktreeError WorktreeError::git_command_failed(std::string message, std::string reason) {
  return {Kind::GitCommandFailed, std::move(message), std::move(reason)};
}
WorktreeError WorktreeError::git_operation_failed(std::string message, std::string stderr_text) {
  return {Kind::GitOperationFailed, std::move(message), std::move(stderr_text)};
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

std::string WorktreeError::display() const {
  const char* head = "";
  switch (kind_) {
    case Kind::GitCommandFailed:
      head = "Git command failed: ";
      break;
    case Kind::GitOperationFailed:
      head = "Git operation failed: ";
      break;
    case Kind::CreationFailed:
      head = "Worktree creation failed: ";
      break;
    case Kind::CleanupFailed:
      head = "Worktree cleanup failed: ";
      break;
    case Kind::ValidationFailed:
      head = "Worktree validation failed: ";
      break;
    case Kind::NotFound:
      head = "Worktree not found: ";
      break;
    case Kind::ConcurrentOperation:
      head = "Concurrent worktree operation conflict: ";
      break;
    case Kind::ResourceLeak:
      head = "Resource leak detected: ";
      break;
    case Kind::Io:
      head = "IO error: ";
      break;
    case Kind::Other:
      head = "Error: ";
      break;
  }
  return head + text_;
}

}  // namespace velkor::workflow
