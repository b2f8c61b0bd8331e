/*
 * Holds worktree records in one map and cleanup locks in another, both guarded by one mutex. A
 * record enters by registration, is updated in place and is moved out to the caller on
 * unregistering. Its cleanup lock stays behind, so a path registered again gets the same one.
 */
#include "git/resource_tracker.h"

#include <array>

#include "util/logging.h"

namespace velkor::git {

namespace {

// Indexed by the enumerator's value, so the order must match WorktreeStatus: Merging is 2, the
// third name.
constexpr std::array<std::string_view, 6> kWorktreeStatusNames = {
    "Creating", "Active", "Merging", "Cleanup", "Completed", "Failed"};

}  // namespace

std::string_view status_name(WorktreeStatus status) {
  const auto index = static_cast<std::size_t>(status);
  return index < kWorktreeStatusNames.size() ? kWorktreeStatusNames[index] : "Unknown";
}

WorktreeResult<void> ResourceTracker::register_worktree(TrackedWorktree info) {
  // Copied first, since the log line runs after `info` has been moved into the map.
  std::string path = info.path;
  std::string plan = info.plan_id;
  std::string task = info.task_id;
  {
    std::lock_guard lock(mutex_);
    if (records_.contains(path)) {
      return Fail(WorktreeError::concurrent_operation("Worktree already registered: " + path));
    }
    records_.emplace(path, std::move(info));
  }
  log::info("[ResourceTracker] Registered worktree: {} (plan: {}, task: {})", path, plan, task);
  return {};
}

WorktreeResult<void> ResourceTracker::update_status(const std::string& path,
                                                    WorktreeStatus status) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(path);
  if (it == records_.end()) return Fail(WorktreeError::not_found(path));
  // No transition is checked: any status may follow any other.
  it->second.status = status;
  it->second.last_activity = now_utc();
  log::info("[ResourceTracker] Worktree {} status: {}", path, status_name(status));
  return {};
}

std::optional<TrackedWorktree> ResourceTracker::unregister_worktree(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(path);
  if (it == records_.end()) return std::nullopt;
  // Moved out before the erase destroys the map's element.
  TrackedWorktree info = std::move(it->second);
  records_.erase(it);
  return info;
}

std::shared_ptr<AsyncMutex> ResourceTracker::get_cleanup_lock(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A new path gets a null entry here, filled below; no record is required.
  auto& entry = cleanup_locks_[path];
  if (!entry) entry = std::make_shared<AsyncMutex>();
  return entry;
}

std::optional<TrackedWorktree> ResourceTracker::find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(path);
  if (it == records_.end()) return std::nullopt;
  // Copied while the mutex is still held, so no update can interleave.
  return it->second;
}

}  // namespace velkor::git
