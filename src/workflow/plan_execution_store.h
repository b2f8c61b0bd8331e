// PlanExecutionStore: the process's record of every plan execution, kept in
// memory for the life of the process (nothing is ever removed), and the
// index from a workflow execution to the plan task it runs. Built by the
// orchestrator and shared with every task it spawns.
//
// Every operation may be called from any task or thread at once. Each map
// has its own async read-write lock (readers share it, updates take it
// alone); an operation holds at most one, only for its own in-memory work
// on the map (never across I/O, another wait or an event), and readers
// receive copies. A failed operation changes nothing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/models.h"
#include "model/status.h"
#include "model/timestamp.h"
#include "util/async_mutex.h"
#include "util/result.h"

namespace velkor::workflow {

class PlanExecutionStore {
 public:
  explicit PlanExecutionStore(model::Clock clock = now_utc);

  // "Plan execution already exists" when the id is taken.
  boost::asio::awaitable<VoidResult> create_plan(model::PlanExecution plan);
  boost::asio::awaitable<std::optional<model::PlanExecution>> get_plan(const std::string& plan_id);
  // Runs `read` on the stored plan under the read lock, for a reader that
  // copies only what it needs; false when there is none. `read` must only
  // copy: it must not wait, call out or touch the store.
  boost::asio::awaitable<bool> read_plan(const std::string& plan_id,
                                         std::function<void(const model::PlanExecution&)> read);
  // In the order they were registered (`create_plan`), oldest first.
  boost::asio::awaitable<std::vector<model::PlanExecution>> get_all_plans();

  // The plans whose start was accepted (`begin_plan`), in the order of
  // their starts, oldest first: the last one over a plan folder owns it.
  // A plan stored past Initializing without `begin_plan` comes first.
  boost::asio::awaitable<std::vector<model::PlanExecution>> get_started_plans();

  // Initializing → Running (started_at stamped) in one hold of the lock, so
  // of two starts of one plan only the first gets past; the plan takes the
  // next start sequence number. Errors: "Plan execution not found", "Plan
  // execution already started (status: <name>)".
  boost::asio::awaitable<VoidResult> begin_plan(const std::string& plan_id);
  // Decides the end of a Running, Paused or Stopped plan, once: when none of
  // its tasks can run any more (each is Completed or Failed, or waits on a
  // Failed task directly or through others) and none is Running, the plan
  // becomes Failed (a task failed or can never run) or Completed, and that
  // status is returned. None when the plan is missing, was never started,
  // has ended already, or still has a task that may run: only the caller
  // that gets a status back announces the end.
  boost::asio::awaitable<std::optional<model::ExecutionStatus>> finish_plan_if_done(
      const std::string& plan_id);
  // Running stamps started_at once; Completed stamps completed_at each time.
  boost::asio::awaitable<VoidResult> update_plan_status(const std::string& plan_id,
                                                        model::ExecutionStatus status);
  // Completed and Failed stamp completed_at and elapsed_secs; the first
  // Running stamps started_at; then the plan's counts are recounted.
  boost::asio::awaitable<VoidResult> update_plan_task_status(const std::string& plan_id,
                                                             const std::string& task_id,
                                                             model::PlanTaskStatus status);
  // Sets the task's workflow id, then registers workflow id → (plan, task).
  boost::asio::awaitable<VoidResult> set_workflow_for_task(const std::string& plan_id,
                                                           const std::string& task_id,
                                                           const std::string& workflow_id);
  boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> lookup_workflow_owner(
      const std::string& workflow_id);
  boost::asio::awaitable<VoidResult> set_task_worktree(const std::string& plan_id,
                                                       const std::string& task_id,
                                                       const std::string& worktree_path);
  boost::asio::awaitable<VoidResult> set_plan_branch(const std::string& plan_id,
                                                     const std::string& plan_branch,
                                                     const std::string& base_branch);
  // The run limits the plan was registered with, kept beside its record;
  // none for a plan registered without them.
  boost::asio::awaitable<void> set_plan_limits(const std::string& plan_id,
                                               model::ExecutionLimits limits);
  boost::asio::awaitable<std::optional<model::ExecutionLimits>> plan_limits(
      const std::string& plan_id);

 private:
  model::Clock clock_;
  AsyncRwLock plans_lock_;
  std::map<std::string, model::PlanExecution> plans_;
  // The ids of `plans_` in the order they were registered.
  std::vector<std::string> registration_order_;
  // The ids of the started plans in the order their starts were accepted.
  std::vector<std::string> start_order_;
  std::map<std::string, model::ExecutionLimits> limits_;
  AsyncRwLock owners_lock_;
  std::map<std::string, std::pair<std::string, std::string>> workflow_owners_;
};

}  // namespace velkor::workflow
