/*
 * Holds plan executions in memory together with the order they were registered and started in,
 * their limits, and the link from a workflow back to its plan task. A plan enters through
 * `create_plan`, is started by `begin_plan`, has its task statuses updated as work proceeds, and
 * is closed by `finish_plan_if_done`. One lock guards the plans, both orders and the limits; the
 * workflow links have a lock of their own. Readers share a lock and writers hold it alone, so each
 * method is one atomic step except `set_workflow_for_task`, which takes the two locks in turn.
 */
#include "workflow/plan_execution_store.h"

#include <set>

#include "workflow/store_lookup.h"

namespace velkor::workflow {

namespace {
constexpr const char* kPlanExists = "Plan execution already exists";
constexpr const char* kPlanNotFound = "Plan execution not found";
constexpr const char* kPlanTaskNotFound = "Plan task not found";
}  // namespace

PlanExecutionStore::PlanExecutionStore(model::Clock clock) : clock_(std::move(clock)) {}

boost::asio::awaitable<VoidResult> PlanExecutionStore::create_plan(model::PlanExecution plan) {
  auto guard = co_await plans_lock_.lock();
  // A duplicate id is refused before anything is written, so the registration order holds each id
  // once.
  if (plans_.contains(plan.id)) co_return Err(kPlanExists);
  registration_order_.push_back(plan.id);
  // The key needs its own copy, because the plan that holds the id is moved from in the same call.
  std::string id = plan.id;
  plans_.emplace(std::move(id), std::move(plan));
  co_return VoidResult{};
}

// Hands out a snapshot that later updates do not reach. The id is taken by reference and read
// after the lock wait, so the caller must keep it alive until the await ends.
boost::asio::awaitable<std::optional<model::PlanExecution>> PlanExecutionStore::get_plan(
    const std::string& plan_id) {
  auto guard = co_await plans_lock_.lock_shared();
  co_return copy_of_record(plans_, plan_id);
}

// `read` runs under the shared lock, which spares a copy but makes writers wait for it; the
// reference it gets must not be kept afterwards.
boost::asio::awaitable<bool> PlanExecutionStore::read_plan(
    const std::string& plan_id, std::function<void(const model::PlanExecution&)> read) {
  auto guard = co_await plans_lock_.lock_shared();
  co_return read_record_at(plans_, plan_id, read);
}

boost::asio::awaitable<std::vector<model::PlanExecution>> PlanExecutionStore::get_all_plans() {
  auto guard = co_await plans_lock_.lock_shared();
  std::vector<model::PlanExecution> out;
  out.reserve(registration_order_.size());
  // `at` throws on an unknown id; `create_plan` fills the order and the map under one lock to keep
  // them in step.
  for (const std::string& id : registration_order_) out.push_back(plans_.at(id));
  co_return out;
}

// With A, B and C registered in that order, B stored as Paused, and C then A begun, the result is
// B, C, A. A plan still Initializing is left out.
boost::asio::awaitable<std::vector<model::PlanExecution>> PlanExecutionStore::get_started_plans() {
  auto guard = co_await plans_lock_.lock_shared();
  std::vector<model::PlanExecution> out;
  // A plan stored already past Initializing never passed `begin_plan`: it
  // counts as started before every start accepted here.
  std::set<std::string> begun(start_order_.begin(), start_order_.end());
  for (const std::string& id : registration_order_) {
    const model::PlanExecution& plan = plans_.at(id);
    if (plan.status != model::ExecutionStatus::Initializing && !begun.contains(id)) {
      out.push_back(plan);
    }
  }
  for (const std::string& id : start_order_) out.push_back(plans_.at(id));
  co_return out;
}

boost::asio::awaitable<VoidResult> PlanExecutionStore::begin_plan(const std::string& plan_id) {
  auto guard = co_await plans_lock_.lock();
  VoidResult begun = begin_execution_run(plans_, plan_id, kPlanNotFound, "Plan execution", clock_);
  // Only an accepted start enters the order, so a refused one does not show up in
  // `get_started_plans`.
  if (begun) start_order_.push_back(plan_id);
  co_return begun;
}

namespace {

// The tasks that wait, directly or through other waiting tasks, on a Failed
// task of the plan: they can never run. A dependency the plan does not hold
// blocks nothing.
std::set<std::string> blocked_tasks(const model::PlanExecution& plan) {
  std::set<std::string> blocked;
  // Passes repeat until one adds nothing, since a task may be visited before the one that blocks
  // it. If A failed, C waits on A and B waits on C, visiting B first blocks C in pass one and B in
  // pass two; pass three ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, task] : plan.tasks) {
      // A Running task is not counted as blocked, whatever its dependencies: the plan has to wait
      // for its end.
      if (task.status != model::PlanTaskStatus::Waiting &&
          task.status != model::PlanTaskStatus::Ready)
        continue;
      if (blocked.contains(id)) continue;
      for (const std::string& dep : task.depends_on) {
        auto found = plan.tasks.find(dep);
        if (found == plan.tasks.end()) continue;
        if (found->second.status == model::PlanTaskStatus::Failed || blocked.contains(dep)) {
          blocked.insert(id);
          grew = true;
          break;
        }
      }
    }
  }
  return blocked;
}

}  // namespace

// Gives a status only to the call that ends the plan; the check and the change share one exclusive
// lock, so of two tasks finishing together just one caller sees the end. With A Completed, B
// Failed and C Waiting on B, the plan ends Failed; a further task still Running would give
// nothing.
boost::asio::awaitable<std::optional<model::ExecutionStatus>>
PlanExecutionStore::finish_plan_if_done(const std::string& plan_id) {
  auto guard = co_await plans_lock_.lock();
  auto it = plans_.find(plan_id);
  if (it == plans_.end()) co_return std::nullopt;
  model::PlanExecution& plan = it->second;
  // A plan paused or stopped while its last tasks were finishing ends too;
  // one that never started, or has ended already, does not (again).
  if (plan.status != model::ExecutionStatus::Running &&
      plan.status != model::ExecutionStatus::Paused &&
      plan.status != model::ExecutionStatus::Stopped) {
    co_return std::nullopt;
  }
  const std::set<std::string> blocked = blocked_tasks(plan);
  bool failed = !blocked.empty();
  for (const auto& [id, task] : plan.tasks) {
    if (task.status == model::PlanTaskStatus::Failed) {
      // The loop goes on after a failure, because a later task that can still run keeps the plan
      // open.
      failed = true;
    } else if (task.status != model::PlanTaskStatus::Completed && !blocked.contains(id)) {
      co_return std::nullopt;
    }
  }
  plan.status = failed ? model::ExecutionStatus::Failed : model::ExecutionStatus::Completed;
  // A plan that ends Failed gets no completion time here.
  if (!failed) plan.completed_at = clock_();
  co_return plan.status;
}

boost::asio::awaitable<VoidResult> PlanExecutionStore::update_plan_status(
    const std::string& plan_id, model::ExecutionStatus status) {
  auto guard = co_await plans_lock_.lock();
  co_return set_execution_status(plans_, plan_id, kPlanNotFound, status, clock_);
}

boost::asio::awaitable<VoidResult> PlanExecutionStore::update_plan_task_status(
    const std::string& plan_id, const std::string& task_id, model::PlanTaskStatus status) {
  auto guard = co_await plans_lock_.lock();
  auto found = find_record_task(plans_, plan_id, task_id, kPlanNotFound, kPlanTaskNotFound);
  if (!found) co_return Err(found.error());
  // These references point into the stored plan and hold only while the lock does.
  model::PlanExecution& plan = *found->record;
  model::PlanTask& task = *found->task;
  task.status = status;
  if (status == model::PlanTaskStatus::Completed || status == model::PlanTaskStatus::Failed) {
    stamp_finished(task, clock_());
  } else if (status == model::PlanTaskStatus::Running && !task.started_at) {
    // The first start time is kept when a task is set to Running again.
    task.started_at = clock_();
  }
  // Comes after the status change, so that the statistics take in the new status.
  plan.calculate_statistics();
  co_return VoidResult{};
}

// The locks are taken one after the other, never nested, so no lock order can deadlock. In
// between, the task already names its workflow while `lookup_workflow_owner` does not find it yet.
// An unknown plan or task returns before any link is made, and linking a task to a new workflow
// leaves the earlier workflow's link in place.
boost::asio::awaitable<VoidResult> PlanExecutionStore::set_workflow_for_task(
    const std::string& plan_id, const std::string& task_id, const std::string& workflow_id) {
  {
    auto guard = co_await plans_lock_.lock();
    auto found = find_record_task(plans_, plan_id, task_id, kPlanNotFound, kPlanTaskNotFound);
    if (!found) co_return Err(found.error());
    found->task->workflow_execution_id = workflow_id;
  }
  auto guard = co_await owners_lock_.lock();
  workflow_owners_.insert_or_assign(workflow_id, std::make_pair(plan_id, task_id));
  co_return VoidResult{};
}

boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>>
PlanExecutionStore::lookup_workflow_owner(const std::string& workflow_id) {
  auto guard = co_await owners_lock_.lock_shared();
  auto it = workflow_owners_.find(workflow_id);
  if (it == workflow_owners_.end()) co_return std::nullopt;
  co_return it->second;
}

// The path decides how completion treats the task: without one, its work is taken to be in the
// plan's checkout already and nothing is merged.
boost::asio::awaitable<VoidResult> PlanExecutionStore::set_task_worktree(
    const std::string& plan_id, const std::string& task_id, const std::string& worktree_path) {
  auto guard = co_await plans_lock_.lock();
  auto found = find_record_task(plans_, plan_id, task_id, kPlanNotFound, kPlanTaskNotFound);
  if (!found) co_return Err(found.error());
  found->task->worktree_path = worktree_path;
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> PlanExecutionStore::set_plan_branch(
    const std::string& plan_id, const std::string& plan_branch, const std::string& base_branch) {
  auto guard = co_await plans_lock_.lock();
  auto it = plans_.find(plan_id);
  if (it == plans_.end()) co_return Err(kPlanNotFound);
  // Both branches change under one lock, so a reader does not see the new one beside the old.
  it->second.plan_branch = plan_branch;
  it->second.base_branch = base_branch;
  co_return VoidResult{};
}

// The plan's existence is not checked, and a second call replaces the earlier limits.
boost::asio::awaitable<void> PlanExecutionStore::set_plan_limits(const std::string& plan_id,
                                                                 model::ExecutionLimits limits) {
  auto guard = co_await plans_lock_.lock();
  limits_.insert_or_assign(plan_id, limits);
}

// Empty until limits are set, which `create_plan_execution_impl` does only after the plan is
// registered.
boost::asio::awaitable<std::optional<model::ExecutionLimits>> PlanExecutionStore::plan_limits(
    const std::string& plan_id) {
  auto guard = co_await plans_lock_.lock_shared();
  auto found = limits_.find(plan_id);
  if (found == limits_.end()) co_return std::nullopt;
  co_return found->second;
}

}  // namespace velkor::workflow
