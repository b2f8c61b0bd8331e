/*
 * Keeps one process-wide table from lock file to flock and hold count, so that several holds in
 * this process share a flock while other processes are refused. A PlanLockTaker gathers the keys
 * of one hold; done() passes them to a PlanFolderHold, whose release counts them down again. The
 * table is used only under registry_mutex(): hold_plan_footprint and release lock it, while take
 * and release_held expect it locked already. PlanFolderHolds has its own mutex and lets go of old
 * holds only after unlocking it.
 */
#include "workflow/plan_folder_lock.h"

#include <sys/stat.h>

#include <functional>
#include <system_error>
#include <utility>
#include <variant>

#include "base/app_dirs.h"
#include "util/file_lock.h"
#include "util/logging.h"
#include "util/os_error.h"
#include "util/stable_key_hash.h"

namespace velkor::workflow {

namespace fs = std::filesystem;

namespace {

// The process's flocks of plan folders, with the number of holds on each.
struct Held {
  // Closed by erasing the entry, which happens when `holds` reaches 0.
  FileLock lock;
  int holds = 0;
};

// Never destroyed: a hold may go as late as the process's own end, after
// the function statics are gone.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::map<std::string, Held>& registry() {
  static auto* held = new std::map<std::string, Held>;
  return *held;
}

}  // namespace

std::string running_elsewhere_error(std::optional<pid_t> holder) {
  std::string text = "this plan is running in another window of Velkor Drom";
  if (holder) text += ", pid " + std::to_string(*holder);
  return text;
}

std::string occupied_elsewhere_error(const std::string& what, std::optional<pid_t> holder) {
  std::string text =
      "A plan on " + what + " of this repository is running in another window of Velkor Drom";
  if (holder) text += ", pid " + std::to_string(*holder);
  return text + ": stop it there first, or give this plan's folder another name";
}

namespace {

// A folder's identity for the name of a lock: its device and inode, or its
// path when it cannot be read.
std::string folder_identity(const std::string& folder) {
  // stat follows symbolic links, so a link and its target give one identity: device 2049 and inode
  // 77 become "inode:2049:77". The two prefixes keep a path from ever equalling an inode form.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "path:" + folder;
  return "inode:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

fs::path lock_path_of(const std::string& identity) {
  return base::config_dir() / "plan-locks" / (stable_key_hash(identity, "plan folder") + ".lock");
}

}  // namespace

fs::path plan_folder_lock_path(const std::string& folder_key) {
  return lock_path_of(folder_identity(folder_key));
}

// Takes the locks of one hold in order; none of them when one is refused.
class PlanLockTaker {
 public:
  // `refusal` words the error when another process holds `file`.
  VoidResult take(const fs::path& file, const std::string& what,
                  const std::function<std::string(std::optional<pid_t>)>& refusal) {
    const std::string key = file.string();
    auto& held = registry();
    // An flock belongs to the open file, so locking through a second open would clash with this
    // process's own lock. A file already in the table is therefore only counted once more.
    if (auto found = held.find(key); found != held.end()) {
      ++found->second.holds;
      keys_.push_back(key);
      return {};
    }
    std::error_code ec;
    // An error here is not returned; the lock attempt below still runs and its result decides. The
    // mode is set even when the folder existed, as create_directories leaves an existing folder's
    // mode alone.
    fs::create_directories(file.parent_path(), ec);
    if (!ec) ::chmod(file.parent_path().c_str(), 0700);
    Result<LockAttempt> attempt = try_lock_file(file);
    if (!attempt) {
      return Err("Could not lock " + what + ": " + path_text(file) + ": " + attempt.error());
    }
    if (auto* busy = std::get_if<LockHeld>(&*attempt)) {
      log::warn("[Plan Execution] {} is run by another process ({}); refusing", what,
                busy->holder ? std::to_string(*busy->holder) : "pid unknown");
      return Err(refusal(busy->holder));
    }
    held.emplace(key, Held{std::move(std::get<FileLock>(*attempt)), 1});
    // Recorded only after the table counts it, so the destructor gives back exactly what was
    // taken.
    keys_.push_back(key);
    return {};
  }
  // Empties the taker, which leaves its destructor nothing to undo.
  PlanFolderHold done() { return PlanFolderHold(std::exchange(keys_, {})); }
  // Runs with the registry mutex held by hold_plan_footprint, so it must use release_held: release
  // would lock that mutex a second time. release_held also clears the keys, so the temporary's own
  // destructor returns before locking.
  ~PlanLockTaker() { PlanFolderHold(std::move(keys_)).release_held(); }

 private:
  std::vector<std::string> keys_;
};

Result<PlanFolderHold> hold_plan_folder(const std::string& folder_key) {
  return hold_plan_footprint(folder_key, std::string(), std::nullopt, std::string());
}

Result<PlanFolderHold> hold_plan_footprint(const std::string& folder_key,
                                           const std::string& repo_key,
                                           const std::optional<std::string>& plan_branch,
                                           const std::string& worktree_folder) {
  // Declared before the taker and so destroyed after it: a refused hold is undone under the mutex.
  // If the worktree folder is refused, the folder and branch taken before it are given back.
  std::lock_guard guard(registry_mutex());
  PlanLockTaker taker;
  if (!folder_key.empty()) {
    VoidResult taken = taker.take(plan_folder_lock_path(folder_key),
                                  "the plan folder " + folder_key, running_elsewhere_error);
    if (!taken) return Err(std::move(taken.error()));
  }
  if (!repo_key.empty()) {
    const std::string repo = folder_identity(repo_key);
    auto occupied = [](std::string what) {
      return [what = std::move(what)](std::optional<pid_t> holder) {
        return occupied_elsewhere_error(what, holder);
      };
    };
    if (plan_branch && !plan_branch->empty()) {
      const std::string what = "the plan branch " + *plan_branch;
      VoidResult taken =
          taker.take(lock_path_of(repo + "\nbranch:" + *plan_branch), what, occupied(what));
      if (!taken) return Err(std::move(taken.error()));
    }
    if (!worktree_folder.empty()) {
      const std::string what = "the worktree folder worktrees/" + worktree_folder;
      VoidResult taken =
          taker.take(lock_path_of(repo + "\nworktrees:" + worktree_folder), what, occupied(what));
      if (!taken) return Err(std::move(taken.error()));
    }
  }
  return taker.done();
}

PlanFolderHold::PlanFolderHold(PlanFolderHold&& other) noexcept
    : keys_(std::exchange(other.keys_, {})) {}

PlanFolderHold& PlanFolderHold::operator=(PlanFolderHold&& other) noexcept {
  if (this != &other) {
    // The hold being replaced is counted down first, or its flock would stay for the life of the
    // process.
    release();
    keys_ = std::exchange(other.keys_, {});
  }
  return *this;
}

PlanFolderHold::~PlanFolderHold() { release(); }

void PlanFolderHold::release() {
  if (keys_.empty()) return;
  std::lock_guard guard(registry_mutex());
  release_held();
}

void PlanFolderHold::release_held() {
  auto& held = registry();
  for (const std::string& key : keys_) {
    // With two holds the first release leaves 1 and the flock stays; the second reaches 0 and
    // drops it.
    if (auto found = held.find(key); found != held.end() && --found->second.holds == 0) {
      held.erase(found);
    }
  }
  keys_.clear();
}

void PlanFolderHolds::keep(const std::string& plan_execution_id, PlanFolderHold hold) {
  // Declared before the guard, so the replaced hold is released after mutex_ is unlocked and the
  // registry mutex is not taken inside it.
  PlanFolderHold earlier;
  std::lock_guard guard(mutex_);
  earlier = std::exchange(holds_[plan_execution_id], std::move(hold));
}

void PlanFolderHolds::drop(const std::string& plan_execution_id) {
  // Released once the lock is.
  decltype(holds_)::node_type dropped;
  std::lock_guard guard(mutex_);
  // An unknown id yields an empty node, so dropping twice does nothing.
  dropped = holds_.extract(plan_execution_id);
}

bool PlanFolderHolds::holds(const std::string& plan_execution_id) const {
  std::lock_guard guard(mutex_);
  return holds_.contains(plan_execution_id);
}

}  // namespace velkor::workflow
