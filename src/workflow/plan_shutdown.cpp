// Stop and pause of a plan execution (see plan_shutdown.h).
//
// Ordering against the rest of the plan's life: the status change and the
// first kill loop run under the plan's lifecycle lock, which a task launch
// holds from its status check to the start of its execution. A launch is
// therefore either finished before the stop looks (its sessions and its
// execution are found) or sees the plan no longer Running and starts
// nothing. A task whose completion has begun (marked under the same lock)
// is left alone: its sessions, its worktree and its status are the
// completion's. The lock is never held across the sweeps' waits.
//
// Only this plan's executions and sessions are touched: a workflow
// execution counts as this plan's when the plan store's owner index maps it
// to this plan (or, unknown to the index, one of its tasks records it), and
// a key "workflow-{E}-{T}-…" counts when E is such an execution and T one of
// its task ids. Another plan in the same repository with a task of the same
// id keeps its sessions, and an earlier run's execution whose id a task
// still carries is neither cancelled nor marked failed. Once a newer
// execution over the same plan folder, plan branch or worktrees has taken
// them over, this plan's stop or pause changes its own record only: the
// worktrees are not reset and tasks.json is not written. While another
// process runs the plan's folder, the stop or pause is refused untouched.
#include "workflow/plan_shutdown.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp/key_lock.h"
#include "git/work_door.h"
#include "git/worktree_paths.h"
#include "util/cancel.h"
#include "util/json/fields.h"
#include "util/json/optional_value.h"
#include "util/logging.h"
#include "util/timeout.h"
#include "workflow/agent_turn.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_guards.h"
#include "workflow/task_routing.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- the summary's JSON form ----

nlohmann::ordered_json stop_plan_summary_json(const StopPlanSummary& summary) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["planExecutionId"] = summary.plan_execution_id;
  out["planTitle"] = summary.plan_title;
  out["planPath"] = summary.plan_path;
  out["planBranch"] = optional_json(summary.plan_branch);
  out["baseBranch"] = optional_json(summary.base_branch);
  out["cwd"] = summary.cwd;
  out["stoppedTasks"] = summary.stopped_tasks;
  out["worktreePaths"] = summary.worktree_paths;
  return out;
}

Result<StopPlanSummary> read_stop_plan_summary(JsonValue value) {
  StopPlanSummary summary;
  auto done = read_record(
      value, {.expecting = "struct StopPlanSummary"},
      {field("planExecutionId", summary.plan_execution_id), field("planTitle", summary.plan_title),
       field("planPath", summary.plan_path), field("planBranch", summary.plan_branch),
       field("baseBranch", summary.base_branch), field("cwd", summary.cwd),
       field("stoppedTasks", summary.stopped_tasks),
       field("worktreePaths", summary.worktree_paths)});
  if (!done) return Err(done.error());
  return summary;
}

// ---- the operation ----

namespace {

// How long a stop waits for the save of a task's uncommitted work (the
// user's clean filters and hooks run in it) before it leaves the worktree
// as it is and goes on.
constexpr std::chrono::seconds kStopSaveLimit{30};

constexpr std::string_view kSessionPrefix = "workflow-";

// A session key that the stop found, and the workflow execution it runs in.
struct FoundSession {
  std::string key;
  std::string execution_id;
};

// Finds the live sessions "workflow-{E}-{T}-…" of this plan: E one of its
// workflow executions, T one of `task_ids`. The session map's lock is held
// only to copy the keys.
class PlanSessions {
 public:
  explicit PlanSessions(WorkflowOrchestrator& orchestrator) : orchestrator_(orchestrator) {}

  // Takes the plan's id and the workflow executions its tasks record; before
  // any other call.
  void load(const model::PlanExecution& plan) {
    plan_id_ = plan.id;
    for (const auto& [task_id, task] : plan.tasks) {
      if (task.workflow_execution_id && !task.workflow_execution_id->empty()) {
        recorded_.insert(*task.workflow_execution_id);
      }
    }
  }

  // Whether the workflow execution `execution_id` is this plan's: the plan
  // store's owner index names this plan, or, for an execution the index
  // does not know, one of this plan's tasks records it. An execution the
  // index gives to another plan execution (an earlier run of the same plan
  // whose id was carried along) is never this plan's.
  asio::awaitable<bool> owns(const std::string& execution_id) {
    if (auto known = known_.find(execution_id); known != known_.end()) co_return known->second;
    auto looking = orchestrator_.plan_store->lookup_workflow_owner(execution_id);
    auto owner = co_await std::move(looking);
    const bool ours = owner ? owner->first == plan_id_ : recorded_.contains(execution_id);
    known_[execution_id] = ours;
    co_return ours;
  }

  asio::awaitable<std::vector<FoundSession>> find(std::set<std::string> task_ids) {
    std::vector<std::string> keys;
    {
      std::lock_guard lock(orchestrator_.acp_state.sessions->mutex);
      for (const auto& [key, handle] : orchestrator_.acp_state.sessions->value) {
        if (key.starts_with(kSessionPrefix)) keys.push_back(key);
      }
    }
    std::vector<FoundSession> out;
    for (const std::string& key : keys) {
      auto matching = match(key, task_ids);
      std::optional<std::string> execution = co_await std::move(matching);
      if (execution) out.push_back(FoundSession{key, std::move(*execution)});
    }
    co_return out;
  }

 private:
  // E when `key` is "workflow-{E}-{T}-…" for an execution E of this plan
  // and T in `task_ids`. Both E and T may hold '-', so every split is tried.
  asio::awaitable<std::optional<std::string>> match(const std::string& key,
                                                    const std::set<std::string>& task_ids) {
    const std::string_view rest = std::string_view(key).substr(kSessionPrefix.size());
    for (std::size_t dash = rest.find('-'); dash != std::string_view::npos;
         dash = rest.find('-', dash + 1)) {
      const std::string_view after = rest.substr(dash + 1);
      bool task_matches = false;
      for (const std::string& task_id : task_ids) {
        if (after.size() > task_id.size() && after.starts_with(task_id) &&
            after[task_id.size()] == '-') {
          task_matches = true;
          break;
        }
      }
      if (!task_matches) continue;
      std::string execution(rest.substr(0, dash));
      auto owning = owns(execution);
      if (co_await std::move(owning)) co_return execution;
    }
    co_return std::nullopt;
  }

  WorkflowOrchestrator& orchestrator_;
  std::string plan_id_;
  std::set<std::string> recorded_;
  std::map<std::string, bool> known_;
};

// The directory to reset for the recorded worktree `worktree` of a plan
// whose repository is `repo`: a real directory (not a link) under
// <repo>/worktrees. Anything else is refused; the door then checks that it
// is the top of its own checkout before it resets anything, so a reset
// never reaches the user's main checkout.
Result<fs::path> worktree_to_reset(const std::string& repo, const std::string& worktree) {
  if (repo.find('\0') != std::string::npos || worktree.find('\0') != std::string::npos) {
    return Err("the path contains a NUL byte");
  }
  Result<fs::path> confined = git::confine_to_worktrees(repo, worktree);
  if (!confined) return Err(confined.error());
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(*confined, ec))) return Err("not a directory");
  return *confined;
}

// "[\"a\", \"b\"]" for the sweep's log line.
std::string quoted_list(const std::vector<FoundSession>& found) {
  std::string out = "[";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : found[i].key) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += "]";
  return out;
}

// Whether the task has ended in `plan` (Completed or Failed).
bool finished(const std::optional<model::PlanExecution>& plan, const std::string& task_id) {
  if (!plan) return false;
  auto task = plan->tasks.find(task_id);
  return task != plan->tasks.end() && (task->second.status == model::PlanTaskStatus::Completed ||
                                       task->second.status == model::PlanTaskStatus::Failed);
}

struct Processed {
  std::string task_id;
  std::optional<std::string> reset_path;
};

// Ends the sessions of the plan's workflow execution `execution_id` for
// `task_id` (its coordinator, then each agent) after stopping its loop, and
// marks the execution's task failed.
asio::awaitable<void> end_own_execution(WorkflowOrchestrator& self, const std::string& execution_id,
                                        const std::string& task_id) {
  // Its coordinator loop takes no further turn, whatever is killed below.
  self.cancel_execution(execution_id);
  const std::string prefix = std::string(kSessionPrefix) + execution_id + "-" + task_id + "-";
  auto ending = cleanup_acp_session(self.acp_state, self.event_sink, prefix + "coordinator");
  co_await std::move(ending);
  auto fetching = self.task_store->get_task(execution_id, task_id);
  std::optional<model::TaskExecution> record = co_await std::move(fetching);
  if (!record) co_return;
  for (const model::AgentExecution& agent : record->agent_executions) {
    if (is_coordinator(agent.agent_type)) continue;
    auto ending_agent = cleanup_acp_session(self.acp_state, self.event_sink,
                                            prefix + agent_type_to_slug(agent.agent_type));
    co_await std::move(ending_agent);
  }
  auto failing =
      self.task_store->update_task_status(execution_id, task_id, model::TaskStatus::Failed);
  (void)co_await std::move(failing);
}

// Ends the live sessions of one unfinished task: those of the workflow
// execution it records when that execution is the plan's, else any of the
// plan's sessions for the task id. True when a session was ended.
asio::awaitable<bool> end_task_sessions(WorkflowOrchestrator& self, PlanSessions& sessions,
                                        const std::string& plan_execution_id,
                                        const std::string& task_id, const model::PlanTask& task) {
  bool own_execution = false;
  if (task.workflow_execution_id && !task.workflow_execution_id->empty()) {
    auto owning = sessions.owns(*task.workflow_execution_id);
    own_execution = co_await std::move(owning);
    if (!own_execution) {
      log::warn(
          "[Plan Shutdown] Task {} of plan {} records workflow execution {}, which another "
          "plan execution started; leaving that execution alone",
          task_id, plan_execution_id, *task.workflow_execution_id);
    }
  }
  if (own_execution) {
    auto ending = end_own_execution(self, *task.workflow_execution_id, task_id);
    co_await std::move(ending);
    co_return true;
  }
  bool killed = false;
  std::set<std::string> ids{task_id};
  auto finding = sessions.find(std::move(ids));
  std::vector<FoundSession> found = co_await std::move(finding);
  for (const FoundSession& session : found) {
    self.cancel_execution(session.execution_id);
    auto ending = cleanup_acp_session(self.acp_state, self.event_sink, session.key);
    co_await std::move(ending);
    killed = true;
  }
  co_return killed;
}

// A completing task whose merge waits on its conflict resolver (whose
// session is live): the resolution takes no further turn (the execution's
// stop flag), and the resolver's turn under way ends with its session, so
// the completion records the task failed and lets the repository's merge
// lock go. Any other completion is left alone.
asio::awaitable<void> end_conflict_resolution(WorkflowOrchestrator& self, PlanSessions& sessions,
                                              const std::string& plan_execution_id,
                                              const std::string& task_id,
                                              const model::PlanTask& task) {
  if (!task.workflow_execution_id || task.workflow_execution_id->empty()) co_return;
  const std::string& execution_id = *task.workflow_execution_id;
  auto owning = sessions.owns(execution_id);
  if (!co_await std::move(owning)) co_return;
  // The task's own sessions ended before its completion began: a live
  // session under its agent's key is the resolver's.
  auto keying = self.task_agent_session_key(execution_id, task_id);
  std::optional<std::string> key = co_await std::move(keying);
  if (!key) co_return;
  {
    std::lock_guard lock(self.acp_state.sessions->mutex);
    if (!self.acp_state.sessions->value.contains(*key)) co_return;
  }
  self.cancel_execution(execution_id);
  log::warn("[Plan Shutdown] Ending the conflict resolver of task {} of plan {}", task_id,
            plan_execution_id);
  auto ending = cleanup_acp_session(self.acp_state, self.event_sink, *key);
  co_await std::move(ending);
}

// Under the plan's lifecycle lock: sets the plan's status and ends the
// sessions of every task that is neither finished nor completing, and the
// conflict resolution of a completing one. The plan as read, or none when
// there is no such plan.
asio::awaitable<std::optional<model::PlanExecution>> end_unfinished_tasks(
    WorkflowOrchestrator& self, PlanSessions& sessions, const std::string& plan_execution_id,
    model::ExecutionStatus plan_status, std::vector<Processed>& processed) {
  acp::KeyRwLock lifecycle(self.plan_lifecycle_locks, plan_execution_id);
  co_await lifecycle.acquire();

  auto getting = self.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (!plan) co_return std::nullopt;

  // From here on no launch of this plan starts a task, and no finishing
  // task starts the ones it unblocks: both require Running.
  auto marking = self.plan_store->update_plan_status(plan_execution_id, plan_status);
  (void)co_await std::move(marking);

  sessions.load(*plan);
  for (const auto& [task_id, task] : plan->tasks) {
    if (task.status == model::PlanTaskStatus::Completed ||
        task.status == model::PlanTaskStatus::Failed) {
      continue;
    }
    if (self.is_task_completing(plan_execution_id, task_id)) {
      log::info("[Plan Shutdown] Task {} of plan {} is completing; leaving it alone", task_id,
                plan_execution_id);
      auto ending = end_conflict_resolution(self, sessions, plan_execution_id, task_id, task);
      co_await std::move(ending);
      continue;
    }
    auto ending = end_task_sessions(self, sessions, plan_execution_id, task_id, task);
    const bool killed = co_await std::move(ending);
    processed.push_back(Processed{task_id, killed ? task.worktree_path : std::nullopt});
  }
  co_return plan;
}

// Resets the recorded worktree `reset_path` of a task whose sessions were
// ended, once its uncommitted work is kept under a backup ref and `owner`
// (run right before the reset) lets it; a worktree that is not safely the
// task's, whose work cannot be kept, or that a newer execution took over is
// left as it is.
asio::awaitable<void> reset_task_worktree(WorkflowOrchestrator& self,
                                          const std::string& plan_execution_id,
                                          const std::string& repo, const std::string& reset_path,
                                          const std::string& task_id, git::DropCheck owner) {
  Result<fs::path> worktree = worktree_to_reset(repo, reset_path);
  if (!worktree) {
    log::warn("[Plan Shutdown] Not resetting the worktree {} of task {}: {}", reset_path, task_id,
              worktree.error());
    co_return;
  }
  // The door keeps the uncommitted work under a backup ref first; when it
  // cannot be kept, or the owner check refuses (a newer execution took the
  // worktree over since), the worktree is left as it is. A worktree that
  // stays dirty is still recorded with its task.
  // The save runs the user's filters and hooks while the plan's lifecycle
  // lock is held and the stop waits for it: past `kStopSaveLimit` it is
  // ended, the save fails and the worktree stays as it is.
  CancelSource save_limit;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit_timer(executor, kStopSaveLimit);
  limit_timer.async_wait([save_limit](const boost::system::error_code& ec) mutable {
    if (!ec) save_limit.cancel();
  });
  auto resetting = git::door_discard_changes(
      *worktree, true,
      git::DropStep{"the stop of task " + task_id + " of plan " + plan_execution_id,
                    std::move(owner),
                    {},
                    save_limit.token()});
  git::DoorResult<git::DoorReport> reset = co_await std::move(resetting);
  limit_timer.cancel();
  if (!reset) {
    log::warn("[Plan Shutdown] Not resetting the worktree {} of task {}: {}", worktree->string(),
              task_id, reset.error().message);
    co_return;
  }
  for (const git::KeptWork& kept : reset->kept) {
    log::warn("[Plan Shutdown] The uncommitted work of task {} on {} is kept as {}", task_id,
              kept.branch, kept.backup_ref);
    self.event_router->emit(WorkflowEvent{
        WorkflowEvent::TaskWorkKept{plan_execution_id, task_id, kept.branch, kept.backup_ref}});
  }
}

// Under the plan's lifecycle lock: resets the worktree of a task whose
// sessions were ended and records its stop status, unless a completion has
// taken the task over since. A plan that no longer owns its worktrees and
// tasks.json (`owns_files` false) records the status in its own record
// only. True when the task was recorded as stopped.
asio::awaitable<bool> record_stopped_task(WorkflowOrchestrator& self,
                                          const std::string& plan_execution_id,
                                          const model::PlanExecution& plan, const Processed& p,
                                          model::PlanTaskStatus task_status,
                                          const std::string& task_status_text, bool owns_files) {
  // A completion that began (or even ended) since the kill loop owns the
  // task now.
  acp::KeyRwLock lifecycle(self.plan_lifecycle_locks, plan_execution_id);
  co_await lifecycle.acquire();
  auto rereading = self.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> now = co_await std::move(rereading);
  if (self.is_task_completing(plan_execution_id, p.task_id) || finished(now, p.task_id)) {
    log::info("[Plan Shutdown] Task {} of plan {} is completing or has ended; leaving it alone",
              p.task_id, plan_execution_id);
    co_return false;
  }
  if (p.reset_path && owns_files) {
    auto resetting = reset_task_worktree(self, plan_execution_id, plan.cwd, *p.reset_path,
                                         p.task_id, owner_drop_check(self.plan_store, plan));
    co_await std::move(resetting);
  }
  auto recording =
      self.plan_store->update_plan_task_status(plan_execution_id, p.task_id, task_status);
  (void)co_await std::move(recording);
  if (owns_files) {
    auto persisting = persist_task_status(plan.plan_path, p.task_id, task_status_text);
    co_await std::move(persisting);
  }
  co_return true;
}

// Two late sweeps (after 500 ms, then 700 ms more) end the plan's sessions
// that came online after the first kill loop, except those of completing
// tasks.
asio::awaitable<void> sweep_late_sessions(WorkflowOrchestrator& self, PlanSessions& sessions,
                                          const std::string& plan_execution_id,
                                          const model::PlanExecution& plan) {
  std::set<std::string> all_ids;
  for (const auto& [task_id, task] : plan.tasks) all_ids.insert(task_id);
  for (int sweep = 1; sweep <= 2; ++sweep) {
    auto waiting = sleep_for(std::chrono::milliseconds(sweep == 1 ? 500 : 700));
    co_await std::move(waiting);
    std::set<std::string> ids;
    for (const std::string& id : all_ids) {
      if (!self.is_task_completing(plan_execution_id, id)) ids.insert(id);
    }
    auto finding = sessions.find(std::move(ids));
    std::vector<FoundSession> found = co_await std::move(finding);
    if (found.empty()) continue;
    log::warn(
        "[Plan Shutdown] sweep #{}: killing {} straggler session(s) that came online after the "
        "initial kill loop: {}",
        sweep, found.size(), quoted_list(found));
    for (const FoundSession& session : found) {
      self.cancel_execution(session.execution_id);
      auto ending = cleanup_acp_session(self.acp_state, self.event_sink, session.key);
      co_await std::move(ending);
    }
  }
}

StopPlanSummary stop_summary(const std::string& plan_execution_id, const model::PlanExecution& plan,
                             std::vector<std::string> stopped) {
  StopPlanSummary summary;
  summary.plan_execution_id = plan_execution_id;
  summary.plan_title = plan.plan_title;
  summary.plan_path = plan.plan_path;
  summary.plan_branch = plan.plan_branch;
  summary.base_branch = plan.base_branch;
  summary.cwd = plan.cwd;
  summary.stopped_tasks = std::move(stopped);
  for (const auto& [task_id, task] : plan.tasks) {
    if (task.worktree_path) summary.worktree_paths.push_back(*task.worktree_path);
  }
  return summary;
}

}  // namespace

asio::awaitable<Result<StopPlanSummary>> WorkflowOrchestrator::shutdown_plan_sessions(
    std::string plan_execution_id, model::ExecutionStatus plan_status,
    model::PlanTaskStatus task_status, std::string task_status_text) {
  // While another process runs this plan's folder, its tasks, worktrees and
  // tasks.json are that process's: refused before anything is touched.
  PlanFolderHold hold;
  {
    auto reading = plan_store->get_plan(plan_execution_id);
    std::optional<model::PlanExecution> first_look = co_await std::move(reading);
    if (!first_look) co_return Err("Plan not found");
    Result<PlanFolderHold> held = hold_folder_of(*first_look);
    if (!held) co_return Err(held.error());
    hold = std::move(*held);
  }
  // First, before any lock: a launch or a merge of this plan may hold the
  // plan's lifecycle lock or the repository's locks across a git step that
  // runs the user's hooks; ending it lets them go.
  plan_cancels->cancel(plan_execution_id);
  PlanSessions sessions(*this);
  std::vector<Processed> processed;
  auto ending = end_unfinished_tasks(*this, sessions, plan_execution_id, plan_status, processed);
  std::optional<model::PlanExecution> plan = co_await std::move(ending);
  if (!plan) co_return Err("Plan not found");

  // A newer execution over the same folder, plan branch or worktrees (a
  // resume of this one) works in them now: they and tasks.json are its.
  auto owning = find_newer_owner(*plan_store, *plan);
  const std::optional<model::PlanExecution> owner = co_await std::move(owning);
  if (owner) {
    log::warn("[Plan Shutdown] {}; leaving its worktrees and tasks.json as they are",
              no_longer_owner_text(*plan, *owner));
  }

  bool any_path = false;
  for (const Processed& p : processed) any_path |= p.reset_path.has_value();
  if (any_path && !owner) {
    // Lets the killed agents' last writes land before the reset.
    auto waiting = sleep_for(std::chrono::milliseconds(300));
    co_await std::move(waiting);
  }

  std::vector<std::string> stopped;
  for (const Processed& p : processed) {
    auto recording = record_stopped_task(*this, plan_execution_id, *plan, p, task_status,
                                         task_status_text, !owner);
    if (co_await std::move(recording)) stopped.push_back(p.task_id);
  }

  auto sweeping = sweep_late_sessions(*this, sessions, plan_execution_id, *plan);
  co_await std::move(sweeping);
  auto releasing = release_folder_once_ended(*this, plan_execution_id);
  co_await std::move(releasing);
  co_return stop_summary(plan_execution_id, *plan, std::move(stopped));
}

asio::awaitable<Result<StopPlanSummary>> WorkflowOrchestrator::stop_plan_execution_action(
    std::string plan_execution_id) {
  return shutdown_plan_sessions(std::move(plan_execution_id), model::ExecutionStatus::Stopped,
                                model::PlanTaskStatus::Failed, "failed");
}

asio::awaitable<Result<StopPlanSummary>> WorkflowOrchestrator::pause_plan_execution_action(
    std::string plan_execution_id) {
  return shutdown_plan_sessions(std::move(plan_execution_id), model::ExecutionStatus::Paused,
                                model::PlanTaskStatus::Ready, "pending");
}

}  // namespace velkor::workflow
