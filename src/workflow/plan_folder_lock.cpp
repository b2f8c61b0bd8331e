#include "workflow/plan_folder_lock.h"

#include <sys/stat.h>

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

fs::path plan_folder_lock_path(const std::string& folder_key) {
  return base::config_dir() / "plan-locks" / (stable_key_hash(folder_key, "plan folder") + ".lock");
}

Result<PlanFolderHold> hold_plan_folder(const std::string& folder_key) {
  if (folder_key.empty()) return PlanFolderHold();
  std::lock_guard guard(registry_mutex());
  auto& held = registry();
  if (auto found = held.find(folder_key); found != held.end()) {
    ++found->second.holds;
    return PlanFolderHold(folder_key);
  }
  const fs::path file = plan_folder_lock_path(folder_key);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!ec) ::chmod(file.parent_path().c_str(), 0700);
  Result<LockAttempt> attempt = try_lock_file(file);
  if (!attempt) {
    return Err("Could not lock the plan folder " + folder_key + ": " + path_text(file) + ": " +
               attempt.error());
  }
  if (auto* busy = std::get_if<LockHeld>(&*attempt)) {
    log::warn("[Plan Execution] The plan folder {} is run by another process ({}); refusing",
              folder_key, busy->holder ? std::to_string(*busy->holder) : "pid unknown");
    return Err(running_elsewhere_error(busy->holder));
  }
  held.emplace(folder_key, Held{std::move(std::get<FileLock>(*attempt)), 1});
  return PlanFolderHold(folder_key);
}

PlanFolderHold::PlanFolderHold(PlanFolderHold&& other) noexcept
    : key_(std::exchange(other.key_, std::nullopt)) {}

PlanFolderHold& PlanFolderHold::operator=(PlanFolderHold&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, std::nullopt);
  }
  return *this;
}

PlanFolderHold::~PlanFolderHold() { release(); }

void PlanFolderHold::release() {
  if (!key_) return;
  std::lock_guard guard(registry_mutex());
  auto& held = registry();
  if (auto found = held.find(*key_); found != held.end() && --found->second.holds == 0) {
    held.erase(found);
  }
  key_.reset();
}

void PlanFolderHolds::keep(const std::string& plan_execution_id, PlanFolderHold hold) {
  PlanFolderHold earlier;
  std::lock_guard guard(mutex_);
  earlier = std::exchange(holds_[plan_execution_id], std::move(hold));
}

void PlanFolderHolds::drop(const std::string& plan_execution_id) {
  PlanFolderHold dropped;
  std::lock_guard guard(mutex_);
  auto found = holds_.find(plan_execution_id);
  if (found == holds_.end()) return;
  dropped = std::move(found->second);
  holds_.erase(found);
}

bool PlanFolderHolds::holds(const std::string& plan_execution_id) const {
  std::lock_guard guard(mutex_);
  return holds_.contains(plan_execution_id);
}

}  // namespace velkor::workflow
