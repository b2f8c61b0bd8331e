// Starting a registered plan: the start is refused while another Running
// execution holds the plan folder, the plan branch or the worktree folder,
// and when another plan's unmerged work holds the plan branch;
// the repository's main checkout is prepared under the repository's merge
// lock (the checkout of the base branch, the commit of the workflow's own
// .gitignore lines there, the plan branch), then every ready task is
// launched in a background task of its own. A start that fails once the
// plan is Running ends the plan Failed.
#include "workflow/plan_start.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp/key_lock.h"
#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/plan_branch.h"
#include "git/ref_names.h"
#include "git/repo_queries.h"
#include "git/work_door.h"
#include "git/worktree_manager.h"
#include "git/worktree_paths.h"
#include "util/blocking.h"
#include "util/file_read.h"
#include "util/logging.h"
#include "util/os_error.h"
#include "util/project_file.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_guards.h"
#include "workflow/plan_task_run.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string plan_branch_name(std::string_view plan_title) {
  std::string slug = git::sanitize_component(plan_title);
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "plan/plan";
  const std::size_t last = slug.find_last_not_of('-');
  return "plan/" + slug.substr(first, last - first + 1);
}

namespace {

constexpr const char* kGitignoreCommitMessage = "chore: update .gitignore for velkordrom workflow";

// The key in the orchestrator's lifecycle locks under which a start checks
// the other executions and marks its plan Running, so that of two starts
// over one footprint only the first gets through (plan ids never take it).
constexpr const char* kStartGuardKey = "start guard";

// Whether `working` is `committed` with nothing but the workflow's own
// .gitignore lines added at its end, the way the worktree engine adds them
// (a line break first when the committed text lacks a final one).
bool only_workflow_lines_added(std::string_view committed, std::string_view working) {
  if (!working.starts_with(committed) || working.size() == committed.size()) return false;
  std::string_view rest = working.substr(committed.size());
  if (!committed.empty() && !committed.ends_with('\n')) {
    if (!rest.starts_with('\n')) return false;
    rest.remove_prefix(1);
  }
  const std::vector<std::string_view> entries = git::workflow_gitignore_entries();
  if (rest.empty()) return false;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    if (std::find(entries.begin(), entries.end(), rest.substr(0, nl)) == entries.end()) {
      return false;
    }
    rest.remove_prefix(nl + 1);
  }
  return true;
}

// The text of the blob `spec` names ("HEAD:./.gitignore", ":./.gitignore"),
// none when there is no such blob or git cannot say.
asio::awaitable<std::optional<std::string>> blob_text(const fs::path& cwd, std::string spec,
                                                      CancelToken cancel) {
  auto args = git::in_dir(cwd, {"cat-file", "blob", spec});
  auto run = co_await git::run_git(std::move(args), git::local_git(std::move(cancel)));
  if (!run || !run->status.success()) co_return std::nullopt;
  co_return std::move(run->out);
}

// Commits the workflow's own lines of the .gitignore in `cwd` on the branch
// checked out there, and only them: a .gitignore that differs from HEAD in
// any other way (the user's own edits, staged or not) is left alone and the
// log says so. Whatever else the user has staged stays staged and out of
// the commit. Git's failures are logged, never returned; `cancel` (the
// plan's stop) ends each git run early: git reads the ignore files, and
// one of them may never answer.
asio::awaitable<void> commit_gitignore(const fs::path& cwd, const CancelToken& cancel) {
  // git would open whatever stands at the name to read its patterns: a
  // FIFO there never answers. Only a regular file can be ours to commit.
  auto looking = [cwd] { return stat_project_file(ProjectFile{cwd, ".gitignore"}); };
  ProjectFileResult<struct stat> found = co_await run_blocking(std::move(looking));
  if (!found) {
    if (!found.error().missing()) {
      log::info("[Git] Leaving .gitignore in {} uncommitted: {}", cwd.string(),
                found.error().reason);
    }
    co_return;
  }
  if (!S_ISREG(found->st_mode)) {
    log::info("[Git] Leaving .gitignore in {} uncommitted: it is not a regular file", cwd.string());
    co_return;
  }
  const git::GitBound bound = git::local_git(cancel);
  auto status_args = git::in_dir(cwd, {"status", "--porcelain", "--", ".gitignore"});
  auto status = co_await git::run_git(std::move(status_args), bound);
  if (status && status->ended_early()) {
    log::warn("[Git] Leaving .gitignore in {} uncommitted: {}", cwd.string(),
              git::ended_git_text("git status", *status, bound));
    co_return;
  }
  if (!status || !status->status.success()) {
    log::warn("[Git] Leaving .gitignore in {} uncommitted: git status failed: {}", cwd.string(),
              status ? git::trimmed_git_text(git::failure_words(*status))
                     : git::start_error_text(status.error()));
    co_return;
  }
  if (status->out.empty()) co_return;

  // Read beneath the project, through no link (worktree_manager writes it so).
  auto read = [cwd]() -> Result<std::string> {
    auto text = read_project_file(ProjectFile{cwd, ".gitignore"});
    if (!text) return Err(std::move(text.error().reason));
    return std::move(*text);
  };
  Result<std::string> working = co_await run_blocking(std::move(read));
  auto head_reading = blob_text(cwd, "HEAD:./.gitignore", cancel);
  std::optional<std::string> committed = co_await std::move(head_reading);
  auto index_reading = blob_text(cwd, ":./.gitignore", cancel);
  std::optional<std::string> staged = co_await std::move(index_reading);
  const bool index_clean = staged == committed || (working && staged == *working);
  if (!working || !index_clean || !only_workflow_lines_added(committed.value_or(""), *working)) {
    log::info(
        "[Git] Leaving .gitignore in {} uncommitted: it holds changes besides the workflow's own "
        "lines",
        cwd.string());
    co_return;
  }

  auto add_args = git::in_dir(cwd, {"add", "--", ".gitignore"});
  (void)co_await git::run_git(std::move(add_args), bound);
  auto commit_args =
      git::in_dir(cwd, {"commit", "-m", kGitignoreCommitMessage, "--", ".gitignore"});
  auto commit = co_await git::run_git(std::move(commit_args), bound);
  if (commit && commit->status.success()) {
    git::git_log().info("Committed .gitignore in {}", cwd.string());
  } else {
    log::warn("[Git] Could not commit .gitignore in {}: {}", cwd.string(),
              !commit                 ? git::start_error_text(commit.error())
              : commit->ended_early() ? git::ended_git_text("git commit", *commit, bound)
                                      : git::git_text(commit->err));
  }
}

// A plan branch that is there before this plan's start, not at `root`,
// was left by another run (an earlier process's, a plan of the same name).
// This start never builds on it unseen: when the plan records tasks that
// run completed, their work is on it and the plan goes on from it (the log
// says so, naming the tasks); otherwise the branch's work is kept
// under a backup ref (announced as TaskWorkKept) and the branch is moved to
// `root`, a fresh start. A start whose root is the plan branch itself (a
// resume or rerun) chose to go on from it. An error when the branch could
// not be saved and moved.
asio::awaitable<VoidResult> settle_left_plan_branch(const model::PlanExecution& plan,
                                                    const std::string& root,
                                                    std::shared_ptr<EventRouter> router,
                                                    git::DropCheck check) {
  const fs::path cwd = plan.cwd;
  const std::string branch = plan_branch_name(plan.plan_title);
  if (root == branch || root == "refs/heads/" + branch) co_return VoidResult{};
  auto looking = git::resolve_ref(cwd, "refs/heads/" + branch);
  std::optional<std::string> left = co_await std::move(looking);
  if (!left) co_return VoidResult{};
  auto rooting = git::resolve_ref(cwd, root + "^{commit}");
  std::optional<std::string> start = co_await std::move(rooting);
  if (start && *start == *left) co_return VoidResult{};

  std::vector<std::string> completed;
  for (const auto& [task_id, task] : plan.tasks) {
    if (task.status == model::PlanTaskStatus::Completed) completed.push_back(task_id);
  }
  bool holds_root = false;
  if (start) {
    auto asking = git::is_ancestor(cwd, *start, *left);
    holds_root = co_await std::move(asking);
  }
  if (!completed.empty() && holds_root) {
    std::string names;
    for (const std::string& id : completed) names += (names.empty() ? "" : ", ") + id;
    log::info(
        "[Plan Execution] Plan branch {} was left by an earlier run of plan {} whose "
        "completed tasks ({}) it holds: the plan goes on from it ({})",
        branch, plan.id, names, *left);
    co_return VoidResult{};
  }
  // No completed task of this plan is on it (or it does not even hold the
  // root): it is another run's work, kept before the fresh start.
  git::DropStep step{"the fresh start of plan " + branch, std::move(check),
                     announce_kept(router, plan.id, "")};
  auto moving = git::door_move_branch(cwd, branch, root, std::move(step));
  git::DoorResult<git::DoorReport> moved = co_await std::move(moving);
  if (!moved) {
    co_return Err("Could not start plan branch '" + branch + "' afresh from '" + root +
                  "' (another run left it): " + moved.error().message);
  }
  log::warn(
      "[Plan Execution] Plan branch {} was left by another run with no completed task of "
      "this plan; its work is {}, and the plan starts afresh from {}",
      branch, moved->empty() ? std::string("reachable from other refs") : moved->describe(), root);
  co_return VoidResult{};
}

struct BranchSetup {
  std::string plan_branch;
  std::string root;
  std::string merge_target;
};

// The repository work of a start, under the repository's merge lock: the
// root (start point, else the base branch after its checkout and the
// .gitignore commit on it, else the current branch), then the plan branch
// there. `cancel` (the plan's stop) ends the steps that run the user's
// hooks, so the lock is let go.
asio::awaitable<Result<BranchSetup>> prepare_repository(const model::PlanExecution& plan,
                                                        CancelToken cancel,
                                                        std::shared_ptr<EventRouter> router,
                                                        git::DropCheck check) {
  const fs::path cwd = plan.cwd;
  std::string root;
  if (plan.start_point) {
    root = *plan.start_point;
  } else if (plan.base_branch) {
    auto switching = git::ensure_on_branch(cwd, *plan.base_branch, nullptr, cancel);
    auto switched = co_await std::move(switching);
    if (!switched) {
      co_return Err("Cannot switch to '" + *plan.base_branch + "': " + switched.error());
    }
    auto committing = commit_gitignore(cwd, cancel);
    co_await std::move(committing);
    if (cancel.cancelled()) co_return Err("The start was stopped while .gitignore was committed");
    root = *plan.base_branch;
  } else {
    // The plan's work is squashed into the branch it starts from: on a
    // detached HEAD there is none, and the squash would land on no branch.
    auto naming =
        git::git_output(cwd, {"symbolic-ref", "--quiet", "--short", "HEAD"}, git::local_git());
    Result<std::string> current = co_await std::move(naming);
    if (!current || current->empty()) {
      auto heading = git::get_current_branch(cwd);
      Result<std::string> head = co_await std::move(heading);
      co_return Err("The checkout " + path_text(cwd) + " is on a detached HEAD" +
                    (head ? " (" + *head + ")" : std::string()) +
                    ". Check out a branch or give a base branch");
    }
    root = *current;
  }

  auto settling = settle_left_plan_branch(plan, root, std::move(router), std::move(check));
  if (VoidResult settled = co_await std::move(settling); !settled) co_return Err(settled.error());
  auto creating = git::create_plan_branch(cwd, plan_branch_name(plan.plan_title), root);
  auto created = co_await std::move(creating);
  if (!created) co_return Err(created.error());
  std::string target = plan.base_branch ? *plan.base_branch : root;
  co_return BranchSetup{std::move(*created), std::move(root), std::move(target)};
}

asio::awaitable<void> run_plan_task_launch(std::shared_ptr<WorkflowOrchestrator> orchestrator,
                                           std::string plan_id, std::string task_id) {
  try {
    auto launching = orchestrator->spawn_task_workflow(plan_id, task_id);
    Result<std::string> launched = co_await std::move(launching);
    if (launched) co_return;
    const std::string error = launched.error();
    log::error("[Plan Execution] Failed to spawn task {} for plan {}: {}", task_id, plan_id, error);
    auto executor = co_await asio::this_coro::executor;
    auto mark = CompletingMark::take(orchestrator, executor, plan_id, task_id);
    // Recorded as any failed run is: the plan folder's record too, so a
    // launch that failed after its mirror wrote "running" does not leave the
    // task running there.
    // Named first: the coroutine keeps references to its arguments.
    const PlanTaskRun run{plan_id, task_id, ""};
    const RunFailure failure{"", error};
    auto recording = record_run_failed(*orchestrator, run, failure, 0);
    co_await std::move(recording);
    auto releasing = mark.release();
    co_await std::move(releasing);
  } catch (const std::exception& e) {
    log::error("[Plan Execution] Launch of task {} for plan {} ended with an internal error: {}",
               task_id, plan_id, e.what());
  }
}

// A start that failed once its plan was Running ends the plan Failed, as a
// finished plan ends; the tasks keep their statuses (none of them ran) and
// tasks.json is not touched. Returns `error`.
asio::awaitable<VoidResult> fail_plan_start(WorkflowOrchestrator& self,
                                            std::string plan_execution_id, std::string error) {
  {
    acp::KeyRwLock lifecycle(self.plan_lifecycle_locks, plan_execution_id);
    co_await lifecycle.acquire();
    auto getting = self.plan_store->get_plan(plan_execution_id);
    std::optional<model::PlanExecution> plan = co_await std::move(getting);
    // A stop or pause that came in meanwhile owns the plan's status.
    if (plan && plan->status == model::ExecutionStatus::Running) {
      auto failing =
          self.plan_store->update_plan_status(plan_execution_id, model::ExecutionStatus::Failed);
      (void)co_await std::move(failing);
      log::error("[Plan Execution] Start of plan {} failed: {}", plan_execution_id, error);
      self.event_router->emit(WorkflowEvent{WorkflowEvent::PlanExecutionCompleted{
          plan_execution_id, std::string(name_of(model::ExecutionStatus::Failed))}});
    }
  }
  auto releasing = release_folder_once_ended(self, plan_execution_id);
  co_await std::move(releasing);
  co_return Err(std::move(error));
}

// The start of a plan that is Running now: the repository work, the start
// events and the launch of the ready tasks.
asio::awaitable<VoidResult> start_running_plan(WorkflowOrchestrator& self,
                                               std::string plan_execution_id) {
  auto getting = self.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (!plan) co_return Err("Plan execution not found");

  auto checking = git::is_git_repo(plan->cwd);
  if (co_await std::move(checking)) {
    // Refs from the UI are refused before any of them reaches git.
    std::vector<std::string> refs;
    if (plan->start_point) refs.push_back(*plan->start_point);
    if (plan->base_branch) refs.push_back(*plan->base_branch);
    for (const std::string& ref : refs) {
      auto validating = git::check_branch_name(plan->cwd, ref);
      if (VoidResult valid = co_await std::move(validating); !valid) co_return Err(valid.error());
    }

    Result<BranchSetup> setup;
    {
      acp::KeyLock repo_lock(self.merge_locks, merge_lock_key(plan->cwd));
      co_await repo_lock.acquire();
      auto clearing = clear_left_merge(self.event_router, plan->cwd);
      if (auto cleared = co_await std::move(clearing); !cleared) {
        co_return Err(cleared.error());
      }
      auto preparing =
          prepare_repository(*plan, self.plan_cancels->token(plan_execution_id), self.event_router,
                             owner_drop_check(self.plan_store, *plan));
      setup = co_await std::move(preparing);
    }
    if (!setup) co_return Err(setup.error());

    auto recording = self.plan_store->set_plan_branch(plan_execution_id, setup->plan_branch,
                                                      setup->merge_target);
    if (VoidResult recorded = co_await std::move(recording); !recorded) {
      co_return Err(recorded.error());
    }
    self.event_router->emit(WorkflowEvent{WorkflowEvent::PlanBranchCreated{
        plan_execution_id, setup->plan_branch, setup->merge_target}});
    log::info("[Plan Execution] Plan branch {} rooted at {} (merge target: {})", setup->plan_branch,
              setup->root, setup->merge_target);
  }

  self.event_router->emit(WorkflowEvent{
      WorkflowEvent::PlanExecutionStarted{plan_execution_id, plan->plan_title, plan->total_tasks}});

  std::vector<std::string> ready;
  {
    auto guard = co_await self.plan_graphs->mutex.lock();
    auto it = self.plan_graphs->graphs.find(plan_execution_id);
    if (it == self.plan_graphs->graphs.end()) co_return Err("Plan dependency graph not found");
    ready = it->second.get_ready_tasks();
  }
  log::info("[Plan Execution] Starting {} ready task(s) for plan {}", ready.size(),
            plan_execution_id);

  auto executor = co_await asio::this_coro::executor;
  for (std::string& task_id : ready) {
    self.spawn_plan_task_launch(executor, plan_execution_id, std::move(task_id));
  }
  // Nothing to run (every task was done before): the plan ends now.
  if (ready.empty()) {
    auto finishing = self.finish_plan_if_done(plan_execution_id);
    co_await std::move(finishing);
  }
  co_return VoidResult{};
}

}  // namespace

void WorkflowOrchestrator::spawn_plan_task_launch(asio::any_io_executor executor,
                                                  std::string plan_execution_id,
                                                  std::string task_id) {
  asio::co_spawn(
      std::move(executor),
      run_plan_task_launch(shared_from_this(), std::move(plan_execution_id), std::move(task_id)),
      asio::detached);
}

asio::awaitable<void> WorkflowOrchestrator::finish_plan_if_done(std::string plan_execution_id) {
  if (has_completing_tasks(plan_execution_id)) co_return;
  auto deciding = plan_store->finish_plan_if_done(plan_execution_id);
  std::optional<model::ExecutionStatus> ended = co_await std::move(deciding);
  if (ended) {
    const std::string final_status(name_of(*ended));
    log::info("[Plan Execution] Plan {} finished: {}", plan_execution_id, final_status);
    event_router->emit(
        WorkflowEvent{WorkflowEvent::PlanExecutionCompleted{plan_execution_id, final_status}});
  }
  // Also a stopped or paused plan whose last completion has just ended.
  auto releasing = release_folder_once_ended(*this, plan_execution_id);
  co_await std::move(releasing);
}

namespace {

// The start; `folder_locked` when the caller holds the plan folder's lock,
// else it is taken here for the checks and the move to Running: a
// clean-up of the folder under way ends first, and one that comes later
// finds the plan Running and is refused. The folder's lock across
// processes is taken first of all: while another process runs the folder,
// the start is refused and nothing changes. An accepted start keeps it
// until the execution ends.
asio::awaitable<VoidResult> start_plan(WorkflowOrchestrator& self, std::string plan_execution_id,
                                       bool folder_locked) {
  {
    auto looking = self.plan_store->get_plan(plan_execution_id);
    std::optional<model::PlanExecution> first_look = co_await std::move(looking);
    if (!first_look) co_return Err("Plan execution not found");
    Result<PlanFolderHold> hold = hold_folder_of(*first_look);
    if (!hold) co_return Err(hold.error());
    std::optional<acp::KeyLock> folder;
    if (!folder_locked) {
      folder.emplace(plan_folder_locks(), plan_footprint(*first_look).folder_key);
      co_await folder->acquire();
    }
    // The check and the move to Running in one hold of the guard: of two
    // starts over one plan folder, plan branch or worktree folder only the
    // first gets through. A refused plan stays Initializing.
    acp::KeyRwLock guard(self.plan_lifecycle_locks, kStartGuardKey);
    co_await guard.acquire();
    auto reading = self.plan_store->get_plan(plan_execution_id);
    std::optional<model::PlanExecution> registered = co_await std::move(reading);
    if (!registered) co_return Err("Plan execution not found");
    if (registered->status == model::ExecutionStatus::Initializing) {
      auto finding = find_running_over_start(*self.plan_store, *registered);
      if (std::optional<model::PlanExecution> running = co_await std::move(finding)) {
        co_return Err(start_refusal_error(*running, *registered));
      }
      // Nor does it take over a plan branch whose work another plan has
      // yet to merge: that plan's merge or pull request would carry this
      // one's work.
      auto holding = find_unmerged_holder(*self.plan_store, *registered);
      if (std::optional<model::PlanExecution> holder = co_await std::move(holding)) {
        co_return Err(unmerged_holder_error(*holder, *registered));
      }
    }
    // Accepted: this start takes the next start sequence number, and with
    // it what the plan folder holds.
    auto beginning = self.plan_store->begin_plan(plan_execution_id);
    if (VoidResult begun = co_await std::move(beginning); !begun) co_return Err(begun.error());
    self.plan_folder_holds->keep(plan_execution_id, std::move(*hold));
  }

  auto starting = start_running_plan(self, plan_execution_id);
  VoidResult started = co_await std::move(starting);
  if (started) co_return started;
  auto failing = fail_plan_start(self, plan_execution_id, started.error());
  VoidResult failed = co_await std::move(failing);
  co_return failed;
}

}  // namespace

asio::awaitable<VoidResult> WorkflowOrchestrator::start_plan_execution(
    std::string plan_execution_id) {
  auto starting = start_plan(*this, std::move(plan_execution_id), false);
  co_return co_await std::move(starting);
}

asio::awaitable<VoidResult> start_plan_in_locked_folder(WorkflowOrchestrator& orchestrator,
                                                        std::string plan_execution_id) {
  auto starting = start_plan(orchestrator, std::move(plan_execution_id), true);
  co_return co_await std::move(starting);
}

}  // namespace velkor::workflow
