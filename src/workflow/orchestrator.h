// WorkflowOrchestrator: the workflow engine of the process. It holds the
// stores of workflow and plan executions, their dependency graphs, the event
// router, the ACP session registry and the predefined agents directory. One
// is built per process (the desktop's setup hook, the daemon's context) and
// held through a shared_ptr; background work (one task per launched task, the
// completion work, merges) keeps a shared_ptr to it, so every piece of work
// sees the same stores, graph maps, merge locks and session registry.
//
// The workflow half of its operations lives in orchestrator.cpp and the task
// runner's files; the plan half (plan executions, task merges) in the plan
// controller's. Every member is safe to use from any runtime thread: the
// stores lock themselves, the graph maps sit behind async mutexes held for
// one lookup or update at a time, never across another lock or an agent turn.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "acp/key_lock.h"
#include "acp/state.h"
#include "base/event_sink.h"
#include "model/models.h"
#include "model/status.h"
#include "model/usage.h"
#include "util/async_mutex.h"
#include "util/result.h"
#include "workflow/dependencies.h"
#include "workflow/event_router.h"
#include "workflow/finishing_gate.h"
#include "workflow/plan_cancels.h"
#include "workflow/plan_execution_store.h"
#include "workflow/plan_folder_lock.h"
#include "workflow/session.h"
#include "workflow/task_execution_store.h"

namespace velkor::workflow {

struct StopPlanSummary;  // workflow/plan_shutdown.h

// Why a coordinator loop ended without its coordinator saying done.
struct CoordinatorLoopError {
  enum class Kind {
    // It found its execution stopped or paused before a turn
    // (`execution_stopped_message`). No session was lost, so it is not a
    // disconnect: the stop or pause owns every status.
    stopped,
    // Anything else: preparation, a turn or the coordinator's reading
    // failed, the coordinator paused, or the round limit was reached.
    failed,
  };
  Kind kind = Kind::failed;
  std::string message;  // what the user is shown
};
using CoordinatorLoopResult = tl::expected<void, CoordinatorLoopError>;

// Dependency graphs by execution id, behind one async mutex.
struct GraphMap {
  AsyncMutex mutex;
  std::map<std::string, DependencyGraph> graphs;
};

class WorkflowOrchestrator : public std::enable_shared_from_this<WorkflowOrchestrator> {
 public:
  WorkflowOrchestrator(base::EventSink sink, acp::AcpState acp,
                       std::filesystem::path predefined_agents_dir,
                       std::shared_ptr<EventRouter> router,
                       std::shared_ptr<SessionManager> sessions);

  const std::filesystem::path& predefined_agents_dir() const { return agents_dir; }

  // ---- Workflow executions (workflow_executions.cpp) ----
  // "exec-<uuid>": the plan's tasks as Created records, their dependency
  // graph, and ExecutionCreated. Errors: "Execution already exists",
  // "Execution not found", the graph builder's text.
  boost::asio::awaitable<Result<std::string>> create_execution(model::Plan plan);
  // Running, ExecutionStarted, then one background launch_task per ready
  // task, spawned on the caller's executor. Only an Initializing execution
  // starts ("Execution already started (status: …)" otherwise); its stop
  // flag is cleared. A task is launched only by whoever marks its graph node
  // Running in the same hold of the graph mutex that found it ready, so no
  // task of the execution is ever launched twice.
  boost::asio::awaitable<VoidResult> start_execution(std::string execution_id);
  // Appends a conversation entry to the task's first agent of that type;
  // empty content or a missing execution, task or agent records nothing.
  boost::asio::awaitable<void> record_conversation(std::string execution_id, std::string task_id,
                                                   model::ConversationEntryType entry_type,
                                                   model::AgentType agent_type,
                                                   std::string content);

  // ---- Task launch and completion (task_launch.cpp) ----
  // The whole life of one task: TaskStarted, Running, the coordinator loop,
  // the clean-up of the task's sessions, its usage in tasks.json, then the
  // completion work (success) or the failure path. Errors: the store's
  // ("Execution not found", "Task not found") before anything ran, or the
  // loop's error text after a failure. A loop ended by a stop or pause (its
  // session disconnected under a turn, or the execution's stop flag set) is
  // success and changes no status.
  boost::asio::awaitable<VoidResult> launch_task(std::string execution_id, std::string task_id);
  // Spawns the completion work (`complete_task`) of a task whose loop
  // succeeded on `executor`, keeping the orchestrator alive; returns at once.
  void complete_task_sync(boost::asio::any_io_executor executor, std::string execution_id,
                          std::string task_id);
  // The completion work: Completed, TaskCompleted, and the launch of the
  // dependents whose dependencies are all Completed now (each exactly once,
  // spawned on the caller's executor). The run of a plan task instead goes
  // to `complete_plan_task_run`.
  boost::asio::awaitable<void> complete_task(std::string execution_id, std::string task_id);
  // The end of a plan task's run whose agents finished: TaskCompleted, then
  // the plan's completion (`on_task_workflow_completed`), which records the
  // run Completed only once its work is on the plan branch. `owner` is the
  // plan execution id and plan task id.
  boost::asio::awaitable<void> complete_plan_task_run(std::string execution_id, std::string task_id,
                                                      std::pair<std::string, std::string> owner);
  // The usage snapshots of the task's sessions by agent key ("coordinator",
  // else the agent's slug); empty without the desktop's usage map.
  boost::asio::awaitable<std::map<std::string, model::UsageSnapshot>> collect_task_usage(
      std::string execution_id, std::string task_id);
  // Writes `usage` as the "usage" member of every task of the owning plan
  // task's id in the plan's tasks.json; problems are logged, never reported.
  boost::asio::awaitable<void> persist_task_usage(
      std::string execution_id, std::map<std::string, model::UsageSnapshot> usage);

  // ---- Coordinator loop (coordinator_loop.cpp) ----
  // Rounds of "coordinator names the agents, they take one turn each, side
  // by side" for one task of a plan-owned execution, at most 32 of them.
  // Success only when the coordinator says done; a pause, a failed turn and
  // the round limit fail, a stop found before a turn ends it as `stopped`.
  // Leaves every session it used open for launch_task to end.
  boost::asio::awaitable<CoordinatorLoopResult> run_coordinator_loop(std::string execution_id,
                                                                     std::string task_id);

  // ---- Interactive coordinator run (interactive_run.cpp) ----
  // One request of a chat window routed by the coordinator from agent to
  // agent, one turn after another, for at most 10 rounds. Emits
  // "interactive:paused" {"windowLabel", "message"} on a pause and
  // "interactive:done" {"windowLabel"} at every normal end; an error (the
  // coordinator's definition missing, a failed turn) emits nothing.
  boost::asio::awaitable<VoidResult> run_interactive_with_coordinator(
      std::string message, std::string cwd, std::vector<std::string> agent_slugs,
      std::string window_label, std::optional<std::string> source_agent_id,
      std::optional<std::string> default_bin_name, std::optional<std::string> default_model_id);

  // ---- Plan executions: registration, start, task launch ----
  // Registers a plan execution "plan-exec-<uuid>" (Initializing) with one
  // plan task per definition (a later definition with the same id wins):
  // Completed when its tasks.json status was exactly "completed" or
  // "success", Ready when every dependency is such a task, else Waiting.
  // Its dependency graph goes into `plan_graphs`; a Completed task keeps
  // the workflow execution id of its definition and gets its owner entry
  // (unless another plan owns it), any other task carries none. Runs no git, writes no
  // file, emits nothing. Errors: "Circular dependency detected: a -> b",
  // "Plan execution already exists", two different task ids that would
  // share one worktree and branch name ("Task ids 'x.1' and 'x-1' would
  // share …"), or a NUL in a text that later becomes a path, argument or
  // ref ("<what> contains a NUL byte").
  boost::asio::awaitable<Result<std::string>> create_plan_execution(
      std::string plan_path, std::string plan_title, std::string cwd,
      std::vector<model::TaskDefinition> tasks, std::optional<std::string> base_branch,
      std::optional<std::string> start_point);
  // Starts a registered plan once (Initializing → Running; a second start
  // fails), unless another Running execution holds its plan folder, or the
  // plan branch or worktree folder of its title in the same repository, or
  // another plan folder's started execution whose unmerged work that plan
  // branch holds (the plan then stays Initializing); prepares its repository under the
  // repository's merge lock (checkout of the base branch, commit of the
  // workflow's own .gitignore lines there, plan branch), records the plan
  // branch and merge target, emits PlanBranchCreated and
  // PlanExecutionStarted, and spawns one launch per ready task on the
  // caller's executor without waiting for them. A plan with nothing to run
  // ends at once; a start that fails after the plan became Running ends it
  // Failed (PlanExecutionCompleted).
  boost::asio::awaitable<VoidResult> start_plan_execution(std::string plan_execution_id);
  // Launches one waiting or ready task of a Running plan: its worktree (the
  // plan's cwd when that is no repository; a worktree that cannot be made in
  // a repository fails the launch), a one-task workflow execution linked to
  // the plan task, the tasks.json mirror, PlanTaskStarted, and the
  // execution's start. Held under the plan's lifecycle lock from the status
  // check to the start. A plan that is not Running, or a task that is no
  // longer waiting or ready, is refused: success with an empty id.
  boost::asio::awaitable<Result<std::string>> spawn_task_workflow(std::string plan_execution_id,
                                                                  std::string task_id);
  // Spawns `spawn_task_workflow` for the task on `executor` in a background
  // task that keeps the orchestrator alive. A failed launch marks the plan
  // task Failed, emits PlanTaskFailed and runs the plan's end test.
  void spawn_plan_task_launch(boost::asio::any_io_executor executor, std::string plan_execution_id,
                              std::string task_id);
  // The end test of a plan (PlanExecutionStore::finish_plan_if_done): when
  // it ends the plan here, logs it and emits PlanExecutionCompleted, once.
  // While a task of the plan is marked completing (its end still being
  // recorded and announced) nothing is decided: that task runs the test
  // when it lets go of its mark (CompletingMark), so the plan's completion
  // never comes before a task's own event.
  boost::asio::awaitable<void> finish_plan_if_done(std::string plan_execution_id);

  // ---- Plan side (plan controller) ----
  // The plan-side completion of a plan task whose workflow succeeded
  // (plan_completion.cpp): the worktree's leftovers committed, the task
  // branch merged into the plan checkout under the repository's merge lock
  // (conflicts go to `resolve_merge_conflicts`), the worktree removed, and
  // the run recorded (plan_task_run.h) Completed or, with the failing step
  // and git's words, Failed (worktree kept); then the dependents it unblocks
  // launched while the plan is Running, and the plan's end test. A second
  // completion of a task already completing does nothing. The only error:
  // "Plan dependency graph not found".
  boost::asio::awaitable<VoidResult> on_task_workflow_completed(std::string plan_execution_id,
                                                                std::string plan_task_id,
                                                                std::string workflow_execution_id);

  // ---- Conflict resolution (conflict_resolution.cpp) ----
  // Gets a task branch whose merge into `cwd` stopped on `conflicted_files`
  // merged with the help of the agent that did the task: up to five rounds
  // in the task's worktree, then one attempt in the plan checkout. Ok when
  // the branch ended up merged; otherwise why not ("Merge conflict could not
  // be resolved", or the step that failed with git's words), and no merge is
  // left in progress in `cwd`. The caller holds the repository's merge lock.
  boost::asio::awaitable<VoidResult> resolve_merge_conflicts(
      std::string plan_execution_id, std::string task_id, std::string workflow_execution_id,
      std::string cwd, std::optional<std::string> plan_branch, std::string worktree_path,
      std::vector<std::string> conflicted_files);
  // One turn of the resolver agent in the task's worktree, asked to merge
  // the plan branch there; true when the worktree has no unmerged file after.
  boost::asio::awaitable<bool> ask_task_agent_to_pull_and_resolve_in_worktree(
      std::string workflow_execution_id, std::string task_id, std::string worktree_path,
      std::optional<std::string> plan_branch);
  // One turn of the resolver agent in the plan checkout, asked to resolve
  // `conflicted_files`; true when `cwd` has no unmerged file after.
  boost::asio::awaitable<bool> ask_task_agent_to_resolve(std::string workflow_execution_id,
                                                         std::string task_id, std::string cwd,
                                                         std::vector<std::string> conflicted_files);
  // "workflow-<W>-<T>-<slug>" of the task's last Completed agent other than
  // the coordinator; none without the task record or such an agent.
  boost::asio::awaitable<std::optional<std::string>> task_agent_session_key(
      std::string workflow_execution_id, std::string task_id);

  // ---- Plan stop, pause and clean-up (plan_shutdown.cpp, plan_cleanup.cpp) ----
  // Sets the plan's status, then ends the sessions of its unfinished tasks
  // (stopping their workflow executions), resets their worktrees, records
  // `task_status` / `task_status_text` for them and sweeps twice for late
  // sessions. An execution that a newer one took over (`find_newer_owner`)
  // records the statuses in its own record only: the worktrees and
  // tasks.json are the newer one's. Only "Plan not found" fails it.
  // Declared in plan_shutdown.h.
  boost::asio::awaitable<Result<StopPlanSummary>> shutdown_plan_sessions(
      std::string plan_execution_id, model::ExecutionStatus plan_status,
      model::PlanTaskStatus task_status, std::string task_status_text);
  // Stopped / Failed / "failed".
  boost::asio::awaitable<Result<StopPlanSummary>> stop_plan_execution_action(
      std::string plan_execution_id);
  // Paused / Ready / "pending".
  boost::asio::awaitable<Result<StopPlanSummary>> pause_plan_execution_action(
      std::string plan_execution_id);
  // Removes the plan's task worktrees (with those earlier executions over
  // its folder left), its plan branch and its tasks.json; every removal is
  // tried, and the failures are gathered into one error. Refused while an
  // execution over them runs, and for an execution a newer one took over
  // ("Plan execution … no longer owns …").
  boost::asio::awaitable<VoidResult> cleanup_plan_artifacts_action(std::string plan_execution_id);

  // ---- Completions under way ----
  // A plan task whose completion (commit, merge, record) has begun. Stop and
  // pause leave such a task alone; both sides take the plan's lifecycle lock
  // (`plan_lifecycle_locks`) around the mark and the test. Returns false when
  // the task was marked already (a second completion of one task).
  bool mark_task_completing(const std::string& plan_execution_id, const std::string& task_id);
  void unmark_task_completing(const std::string& plan_execution_id, const std::string& task_id);
  bool is_task_completing(const std::string& plan_execution_id, const std::string& task_id) const;
  bool has_completing_tasks(const std::string& plan_execution_id) const;

  // ---- Stop and pause between turns ----
  // Marks a workflow execution as stopped or paused: its coordinator loop
  // ends before its next turn. Cleared when the execution starts again.
  void cancel_execution(const std::string& execution_id);
  void clear_cancellation(const std::string& execution_id);
  bool is_execution_cancelled(const std::string& execution_id) const;

  // Fields, shared by every holder of the orchestrator.
  std::shared_ptr<TaskExecutionStore> task_store;
  std::shared_ptr<PlanExecutionStore> plan_store;
  std::shared_ptr<GraphMap> plan_graphs;
  std::shared_ptr<EventRouter> event_router;
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<GraphMap> workflow_graphs;
  // Repository key (`merge_lock_key`) → the mutex a plan merge holds for its
  // whole run; a plan start holds it while it changes the main checkout.
  acp::KeyLocks merge_locks;
  // Plan execution id → the lock that orders the plan's task launches
  // (status check to execution start) and the marks of its completions,
  // which take it shared, against its stop, its pause and a failed start,
  // which take it exclusive. Other keys of the map order the launches
  // themselves (plan_task_launch.cpp) and the starts (plan_start.cpp).
  acp::KeyRwLocks plan_lifecycle_locks;
  // Plan execution id → the handle its stop and pause end its git runs with.
  std::shared_ptr<PlanCancels> plan_cancels = std::make_shared<PlanCancels>();
  // The plan folder holds of this process's executions, from the accepted
  // start to the end (plan_folder_lock.h).
  std::shared_ptr<PlanFolderHolds> plan_folder_holds = std::make_shared<PlanFolderHolds>();
  base::EventSink event_sink;
  // The session registry; on the desktop its `usage_map` is the managed
  // WorkflowUsageMap (the daemon has none).
  acp::AcpState acp_state;
  std::filesystem::path agents_dir;
  // Workflow execution ids whose loops must not take another turn.
  acp::Shared<std::set<std::string>> cancelled_executions;
  // (plan execution id, task id) of the completions under way.
  acp::Shared<std::set<std::pair<std::string, std::string>>> completing_tasks;
  // Held by a plan's completions while they commit, check and merge: the
  // plan's launches not yet begun wait for them.
  std::shared_ptr<FinishingGate> finishing_gate = std::make_shared<FinishingGate>();

 private:
  // Runs launch_task for the task in a background task on `executor` that
  // keeps the orchestrator alive; its result is dropped. Only for a task
  // whose graph node the caller has just marked Running.
  void spawn_launch(boost::asio::any_io_executor executor, std::string execution_id,
                    std::string task_id);
};

// The key of a repository in `merge_locks`: its directory made absolute and
// normal, links resolved where it exists, so that two spellings of one
// checkout share one lock.
std::string merge_lock_key(const std::filesystem::path& repo);

// A plan task's completing mark (`mark_task_completing`) held for a scope:
// while its end is recorded and announced. `release` lets go of it and runs
// the plan's end test; a mark dropped at the end of its scope without that
// (an early return, an exception) lets go and schedules the end test on
// `executor`, so a plan never waits for a mark that nobody holds.
class CompletingMark {
 public:
  // Adopts a mark the caller has just taken.
  CompletingMark(std::shared_ptr<WorkflowOrchestrator> orchestrator,
                 boost::asio::any_io_executor executor, std::string plan_id, std::string task_id);
  // Takes the mark now; holds nothing when the task is marked already.
  static CompletingMark take(std::shared_ptr<WorkflowOrchestrator> orchestrator,
                             boost::asio::any_io_executor executor, std::string plan_id,
                             std::string task_id);
  CompletingMark(CompletingMark&& other) noexcept;
  CompletingMark(const CompletingMark&) = delete;
  CompletingMark& operator=(const CompletingMark&) = delete;
  CompletingMark& operator=(CompletingMark&&) = delete;
  ~CompletingMark();

  boost::asio::awaitable<void> release();

 private:
  std::shared_ptr<WorkflowOrchestrator> orchestrator_;
  boost::asio::any_io_executor executor_;
  std::string plan_id_;
  std::string task_id_;
  bool held_ = false;
};

// The message of a coordinator loop that finds its execution stopped or
// paused before a turn (kind `stopped`): "Execution '<id>' was stopped or
// paused; the coordinator loop took no further turn".
std::string execution_stopped_message(std::string_view execution_id);

}  // namespace velkor::workflow
