// Resume and rerun of a plan from its tasks.json: the statuses are adjusted
// in the file, then a new plan execution is registered over the same plan
// folder and started. The earlier execution stays in the store untouched.
#include <filesystem>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "acp/key_lock.h"
#include "git/git_cmd.h"
#include "git/repo_queries.h"
#include "util/blocking.h"
#include "util/json/fields.h"
#include "util/logging.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_commands.h"
#include "workflow/plan_folder_lock.h"
#include "workflow/plan_guards.h"
#include "workflow/plan_start.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The limits a resumed or rerun plan is registered with; they are checked
// and go no further.
constexpr model::ExecutionLimits kRestartLimits{20, 50, 10, 3600};

bool task_is_done(const std::string& status) {
  return status == "completed" || status == "success";
}

std::string folder_key(const fs::path& tasks_file) {
  return merge_lock_key(tasks_file.parent_path().empty() ? fs::path(".")
                                                         : tasks_file.parent_path());
}

// What a resume and a rerun start from: the earlier execution and the tasks
// its folder's tasks.json lists now.
struct RestartInput {
  model::PlanExecution earlier;
  fs::path tasks_file;
  std::vector<model::YamlTask> tasks;
};

// The folder key of the plan `plan_execution_id`, for the lock; none when
// the plan or its folder is unknown (the body then reports why).
asio::awaitable<std::string> lock_key_of(WorkflowOrchestrator& orchestrator,
                                         const std::string& plan_execution_id) {
  auto getting = orchestrator.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (!plan) co_return std::string();
  std::optional<fs::path> file = tasks_json_path(plan->plan_path);
  co_return file ? folder_key(*file) : std::string();
}

// The plan folder's locks a resume or rerun keeps for the rest of its work:
// the one across processes and the one in this process.
struct RestartLocks {
  PlanFolderHold across_processes;
  std::optional<acp::KeyLock> in_process;
};

// Takes the locks of the plan's folder into `locks` (kept by the caller for
// the rest of its work), then reads what a new execution of the plan needs.
// While another process runs the folder, nothing is read or written.
asio::awaitable<Result<RestartInput>> lock_and_load_restart(WorkflowOrchestrator& orchestrator,
                                                            const std::string& plan_execution_id,
                                                            RestartLocks& locks) {
  auto keying = lock_key_of(orchestrator, plan_execution_id);
  const std::string folder = co_await std::move(keying);
  Result<PlanFolderHold> hold = hold_plan_folder(folder);
  if (!hold) co_return Err(hold.error());
  locks.across_processes = std::move(*hold);
  std::optional<acp::KeyLock>& lock = locks.in_process;
  lock.emplace(plan_folder_locks(), folder);
  co_await lock->acquire();

  auto getting = orchestrator.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> earlier = co_await std::move(getting);
  if (!earlier) co_return Err("Plan not found");
  std::optional<fs::path> file = tasks_json_path(earlier->plan_path);
  if (!file) co_return Err("plan_path has no parent");

  // A plan execution that still runs over this folder would race the new
  // one for the same tasks, worktrees and plan branch.
  auto listing = orchestrator.plan_store->get_all_plans();
  std::vector<model::PlanExecution> plans = co_await std::move(listing);
  for (const model::PlanExecution& plan : plans) {
    if (plan.status != model::ExecutionStatus::Running) continue;
    std::optional<fs::path> other = tasks_json_path(plan.plan_path);
    if (!other || folder_key(*other) != folder) continue;
    co_return Err("Plan execution " + plan.id + " is still running: pause or stop it first");
  }

  auto read = [file = *file]() -> Result<std::vector<model::YamlTask>> {
    auto text = read_tasks_json_text(file);
    if (!text) return Err("Could not read " + file.string() + ": " + text.error());
    return model::read_tasks_from_json_text(std::move(*text));
  };
  Result<std::vector<model::YamlTask>> tasks = co_await run_blocking(std::move(read));
  if (!tasks) co_return Err(tasks.error());
  if (tasks->empty()) co_return Err("tasks.json contained no tasks");
  co_return RestartInput{std::move(*earlier), std::move(*file), std::move(*tasks)};
}

// Whether the earlier execution's plan branch is still in its repository.
// None when it never got one or its folder is no repository.
asio::awaitable<Result<std::optional<bool>>> plan_branch_present(const model::PlanExecution& plan) {
  if (!plan.plan_branch) co_return std::optional<bool>();
  auto checking = git::is_git_repo(plan.cwd);
  const bool repository = co_await std::move(checking);
  if (!repository) co_return std::optional<bool>();
  std::vector<std::string> args{"-C",        plan.cwd,
                                "rev-parse", "--verify",
                                "--quiet",   "refs/heads/" + *plan.plan_branch + "^{commit}"};
  auto run = co_await git::run_git(std::move(args), git::local_git());
  if (!run) co_return Err("Failed to run git rev-parse: " + git::start_error_text(run.error()));
  co_return std::optional<bool>(run->status.success());
}

// Registers the new plan execution over the adjusted tasks and starts it.
// A task that will run again carries no workflow execution id: the one
// tasks.json still records is the earlier run's, and the new execution
// would otherwise take it for its own (a stop of the new one would cancel
// the earlier run's execution and mark its record failed).
asio::awaitable<Result<std::string>> register_and_start(WorkflowOrchestrator& orchestrator,
                                                        const model::PlanExecution& earlier,
                                                        std::vector<model::YamlTask> tasks,
                                                        std::optional<std::string> start_point) {
  for (model::YamlTask& task : tasks) {
    if (!task_is_done(task.status)) task.workflow_execution_id.reset();
  }
  auto creating =
      create_plan_execution_impl(orchestrator, earlier.plan_path, std::move(tasks), earlier.cwd,
                                 kRestartLimits, earlier.base_branch, std::move(start_point));
  Result<std::string> id = co_await std::move(creating);
  if (!id) co_return Err(id.error());
  // The caller holds the plan folder's lock already.
  auto starting = start_plan_in_locked_folder(orchestrator, *id);
  if (VoidResult started = co_await std::move(starting); !started) {
    co_return Err(started.error());
  }
  co_return id;
}

}  // namespace

nlohmann::ordered_json resume_outcome_json(const ResumeOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* all = std::get_if<ResumeOutcome::AllCompleted>(&outcome.value)) {
    out["kind"] = "all_completed";
    out["plan_execution_id"] = all->plan_execution_id;
    out["total_tasks"] = all->total_tasks;
  } else {
    const auto& continuing = std::get<ResumeOutcome::Continuing>(outcome.value);
    out["kind"] = "continuing";
    out["plan_execution_id"] = continuing.plan_execution_id;
    out["reset_failed"] = continuing.reset_failed;
    out["pending_tasks"] = continuing.pending_tasks;
  }
  return out;
}

Result<ResumeOutcome> read_resume_outcome(JsonValue value) {
  if (!value.is_object()) {
    return Err(value.locate(invalid_type(value, "internally tagged enum ResumeOutcome")));
  }
  JsonValue kind = value.find("kind");
  if (!kind.valid()) return Err(value.locate(missing_field("kind")));
  constexpr std::string_view kKinds[] = {"all_completed", "continuing"};
  auto index = read_variant_identifier(kind, kKinds, false);
  if (!index) return Err(index.error());
  if (*index == 0) {
    ResumeOutcome::AllCompleted all;
    auto done = read_record(
        value, {.expecting = "struct variant ResumeOutcome::AllCompleted"},
        {field("plan_execution_id", all.plan_execution_id), field("total_tasks", all.total_tasks)});
    if (!done) return Err(std::move(done.error()));
    return ResumeOutcome{std::move(all)};
  }
  ResumeOutcome::Continuing continuing;
  auto done = read_record(value, {.expecting = "struct variant ResumeOutcome::Continuing"},
                          {field("plan_execution_id", continuing.plan_execution_id),
                           field("reset_failed", continuing.reset_failed),
                           field("pending_tasks", continuing.pending_tasks)});
  if (!done) return Err(std::move(done.error()));
  return ResumeOutcome{std::move(continuing)};
}

asio::awaitable<VoidResult> rewrite_task_statuses_in_json(std::string tasks_file,
                                                          std::vector<model::YamlTask> tasks) {
  std::map<std::string, std::string> statuses;
  for (const model::YamlTask& task : tasks) statuses.insert_or_assign(task.id, task.status);
  TasksJsonChange change = [&statuses](json& root) -> VoidResult {
    for_each_task_entry(root, [&statuses](const std::string& id, json& task) {
      auto status = statuses.find(id);
      if (status != statuses.end()) task["status"] = status->second;
    });
    return {};
  };
  auto editing = edit_tasks_json(tasks_file, std::move(change));
  auto edited = co_await std::move(editing);
  if (edited) co_return VoidResult{};
  const std::string& why = edited.error().message;
  switch (edited.error().kind) {
    case TasksJsonFailure::read:
      co_return Err("Could not read " + tasks_file + ": " + why);
    case TasksJsonFailure::parse:
      co_return Err("Could not parse tasks.json: " + why);
    case TasksJsonFailure::change:
      co_return Err(why);
    case TasksJsonFailure::write:
      co_return Err("Could not write " + tasks_file + ": " + why);
  }
  co_return Err(why);
}

asio::awaitable<Result<ResumeOutcome>> resume_plan_execution_impl(
    WorkflowOrchestrator& orchestrator, std::string plan_execution_id) {
  RestartLocks locks;
  auto loading = lock_and_load_restart(orchestrator, plan_execution_id, locks);
  Result<RestartInput> restart = co_await std::move(loading);
  if (!restart) co_return Err(restart.error());
  std::vector<model::YamlTask>& tasks = restart->tasks;

  std::uint64_t done = 0;
  for (const model::YamlTask& task : tasks) done += task_is_done(task.status) ? 1 : 0;
  if (done == tasks.size()) {
    co_return ResumeOutcome{ResumeOutcome::AllCompleted{plan_execution_id, tasks.size()}};
  }
  std::uint64_t reset_failed = 0;
  for (model::YamlTask& task : tasks) {
    if (task.status != "failed") continue;
    task.status = "pending";
    ++reset_failed;
  }

  // The done tasks' work lives on the earlier plan branch: without it the
  // new execution would start from a tree that lacks that work.
  auto probing = plan_branch_present(restart->earlier);
  Result<std::optional<bool>> present = co_await std::move(probing);
  if (!present) co_return Err(present.error());
  if (*present == std::optional<bool>(false)) {
    co_return Err("The plan branch '" + *restart->earlier.plan_branch +
                  "' no longer exists; rerun the plan from the start instead");
  }

  if (reset_failed > 0) {
    auto rewriting = rewrite_task_statuses_in_json(restart->tasks_file.string(), tasks);
    if (VoidResult rewritten = co_await std::move(rewriting); !rewritten) {
      co_return Err(rewritten.error());
    }
  }
  const std::uint64_t pending = tasks.size() - done;
  auto restarting = register_and_start(orchestrator, restart->earlier, std::move(tasks),
                                       restart->earlier.plan_branch);
  Result<std::string> id = co_await std::move(restarting);
  if (!id) co_return Err(id.error());
  co_return ResumeOutcome{ResumeOutcome::Continuing{std::move(*id), reset_failed, pending}};
}

asio::awaitable<Result<std::string>> rerun_plan_execution_from_start_impl(
    WorkflowOrchestrator& orchestrator, std::string plan_execution_id) {
  RestartLocks locks;
  auto loading = lock_and_load_restart(orchestrator, plan_execution_id, locks);
  Result<RestartInput> restart = co_await std::move(loading);
  if (!restart) co_return Err(restart.error());
  for (model::YamlTask& task : restart->tasks) task.status = "pending";

  // A plan branch that is gone (merged into its base and deleted) gives no
  // start point: the plan branch is made afresh from the base branch.
  auto probing = plan_branch_present(restart->earlier);
  Result<std::optional<bool>> present = co_await std::move(probing);
  if (!present) co_return Err(present.error());
  std::optional<std::string> start_point = restart->earlier.plan_branch;
  if (*present == std::optional<bool>(false)) {
    log::info("[Plan Execution] Plan branch {} is gone; rerunning {} from its base branch",
              *start_point, plan_execution_id);
    start_point.reset();
  }

  auto rewriting = rewrite_task_statuses_in_json(restart->tasks_file.string(), restart->tasks);
  if (VoidResult rewritten = co_await std::move(rewriting); !rewritten) {
    co_return Err(rewritten.error());
  }
  auto restarting = register_and_start(orchestrator, restart->earlier, std::move(restart->tasks),
                                       std::move(start_point));
  Result<std::string> id = co_await std::move(restarting);
  co_return id;
}

}  // namespace velkor::workflow
