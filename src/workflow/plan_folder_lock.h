// The lock that makes one process the runner of a plan folder: among the
// user's processes (app windows, the daemon), the one whose execution owns
// the folder holds an flock (util/file_lock.h) on the folder's lock file
// from the accepted start to the end of that execution; the kernel lets it
// go when the process dies. Every command that changes what the folder's
// plan made (start, resume, rerun, stop, pause, clean-up) holds it for its
// own run too, and a merge of the plan's branch takes it for its check, so
// a command of another process is refused before it touches anything:
// "this plan is running in another window of Velkor Drom, pid N". Within one process the holds of a
// folder share one flock (the order of starts decides among its executions, plan_guards.h).
//
// What a plan occupies in its repository is locked the same way: its plan
// branch and its folder of task worktrees, so that two plan folders of one
// title (one plan branch, one worktrees/<title> folder) never run in two
// processes at once ("a plan on the plan branch … is running in another
// window of Velkor Drom, pid N").
//
// The lock files live in the user's configuration folder, under
// "plan-locks", named after a hash of the folder's identity (its device and
// inode; its path when it cannot be read): nothing is written into the
// user's repository or plan folder, no other user can open them (the folder
// is 0700), and every path to one folder (a link, a bind mount) leads to
// one lock.
//
// Any thread. A hold is taken or dropped with a short hold of a process-
// wide mutex around the file's flock; nothing here waits for a holder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace velkor::workflow {

// One hold on a plan folder's lock; the flock goes with the process's last
// hold of that folder.
class PlanFolderHold {
 public:
  PlanFolderHold() = default;
  PlanFolderHold(PlanFolderHold&& other) noexcept;
  PlanFolderHold& operator=(PlanFolderHold&& other) noexcept;
  PlanFolderHold(const PlanFolderHold&) = delete;
  PlanFolderHold& operator=(const PlanFolderHold&) = delete;
  ~PlanFolderHold();

  void release();

 private:
  friend class PlanLockTaker;
  explicit PlanFolderHold(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  // `release` with the process's registry already locked.
  void release_held();

  // The lock files held, each counted once in the process's registry.
  std::vector<std::string> keys_;
};

// A hold on the folder `folder_key` (`PlanFootprint::folder_key`): at once
// when this process holds it already, else by taking its flock without
// waiting. An empty key (a plan without a folder) holds nothing. Errors:
// `running_elsewhere_error` when another process holds it, "Could not lock
// the plan folder <folder>: …" when the lock file cannot be made.
Result<PlanFolderHold> hold_plan_folder(const std::string& folder_key);

// A hold on the folder `folder_key` as `hold_plan_folder` takes it, and on
// what the plan occupies in the repository `repo_key`: its plan branch (when
// it has one) and its worktree folder (when its title gives one). Errors as
// `hold_plan_folder`, and `occupied_elsewhere_error` when another process
// runs a plan on that branch or worktree folder.
Result<PlanFolderHold> hold_plan_footprint(const std::string& folder_key,
                                           const std::string& repo_key,
                                           const std::optional<std::string>& plan_branch,
                                           const std::string& worktree_folder);

// "this plan is running in another window of Velkor Drom, pid N" (without
// ", pid N" when the holder did not say who it is).
std::string running_elsewhere_error(std::optional<pid_t> holder);

// "A plan on <what> of this repository is running in another window of
// Velkor Drom, pid N: stop it there first, or give this plan's folder
// another name", `what` naming the plan branch or the worktree folder.
std::string occupied_elsewhere_error(const std::string& what, std::optional<pid_t> holder);

// The lock file of the folder `folder_key`.
std::filesystem::path plan_folder_lock_path(const std::string& folder_key);

// The holds of a process's running executions, by plan execution id: kept
// from the accepted start until the execution has ended (`drop`).
class PlanFolderHolds {
 public:
  void keep(const std::string& plan_execution_id, PlanFolderHold hold);
  void drop(const std::string& plan_execution_id);
  bool holds(const std::string& plan_execution_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PlanFolderHold> holds_;
};

}  // namespace velkor::workflow
