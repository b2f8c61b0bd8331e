// ResourceTracker: the in-memory registry of the task worktrees one
// WorktreeManager handles, keyed by worktree path: a record per worktree and
// an async cleanup lock per path that serialises cleanups of that path among
// the manager's callers. Lives as long as its manager (one creation, removal
// or commit). Thread-safe: each operation takes the internal mutex for its
// own duration only; the cleanup lock is what callers hold across awaits.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "git/worktree_error.h"
#include "util/async_mutex.h"
#include "util/time.h"

namespace velkor::git {

enum class WorktreeStatus { Creating, Active, Merging, Cleanup, Completed, Failed };

// The variant's name: "Creating", "Active", …
std::string_view status_name(WorktreeStatus status);

struct TrackedWorktree {
  std::string plan_id;
  std::string task_id;  // as the caller passed it, not sanitised
  std::string path;     // the worktree directory; the registry key
  std::string branch;
  UtcTime created_at;
  UtcTime last_activity;
  WorktreeStatus status = WorktreeStatus::Creating;
};

class ResourceTracker {
 public:
  ResourceTracker() = default;
  ResourceTracker(const ResourceTracker&) = delete;
  ResourceTracker& operator=(const ResourceTracker&) = delete;

  // ConcurrentOperation "Worktree already registered: <path>" when the path
  // is taken; the existing record stays.
  WorktreeResult<void> register_worktree(TrackedWorktree info);
  // Sets the status and the last activity; NotFound for an unknown path.
  WorktreeResult<void> update_status(const std::string& path, WorktreeStatus status);
  std::optional<TrackedWorktree> unregister_worktree(const std::string& path);
  // The path's cleanup lock, made on first request and kept for the
  // registry's life: every request for one path gets the same mutex.
  std::shared_ptr<AsyncMutex> get_cleanup_lock(const std::string& path);

  // A copy of the record, if any.
  std::optional<TrackedWorktree> find(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TrackedWorktree, std::less<>> records_;
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> cleanup_locks_;
};

}  // namespace velkor::git
