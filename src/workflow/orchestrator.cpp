/*
 * Sets up the state that every holder of the orchestrator shares, and keeps two small sets behind
 * mutexes: the workflow executions whose loops must stop, and the (plan, task) pairs whose
 * completion is under way. CompletingMark ties one such pair to a scope. Letting go of it erases
 * the pair first and only then runs the plan's end test, since that test decides nothing while the
 * plan still has a pair in the set.
 */
#include "workflow/orchestrator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "model/timestamp.h"
#include "util/ids.h"
#include "util/path_components.h"

namespace velkor::workflow {

// The stores, graph maps, lock maps and sets start out new and empty; only the router, sessions,
// sink, ACP state and directory come from the caller. The parameter `acp` does not hide the
// namespace in `acp::make_shared_locked`, because lookup before `::` ignores variables.
WorkflowOrchestrator::WorkflowOrchestrator(base::EventSink sink, acp::AcpState acp,
                                           std::filesystem::path predefined_agents_dir,
                                           std::shared_ptr<EventRouter> router,
                                           std::shared_ptr<SessionManager> sessions)
    : task_store(std::make_shared<TaskExecutionStore>()),
      plan_store(std::make_shared<PlanExecutionStore>()),
      plan_graphs(std::make_shared<GraphMap>()),
      event_router(std::move(router)),
      session_manager(std::move(sessions)),
      workflow_graphs(std::make_shared<GraphMap>()),
      merge_locks(acp::make_shared_locked<std::map<std::string, std::shared_ptr<AsyncMutex>>>()),
      plan_lifecycle_locks(
          acp::make_shared_locked<std::map<std::string, std::shared_ptr<AsyncRwLock>>>()),
      event_sink(std::move(sink)),
      acp_state(std::move(acp)),
      agents_dir(std::move(predefined_agents_dir)),
      cancelled_executions(acp::make_shared_locked<std::set<std::string>>()),
      completing_tasks(acp::make_shared_locked<std::set<std::pair<std::string, std::string>>>()) {}

// The arguments are taken by value so that they live in the coroutine's own frame while the store
// call is suspended.
boost::asio::awaitable<void> WorkflowOrchestrator::record_conversation(
    std::string execution_id, std::string task_id, model::ConversationEntryType entry_type,
    model::AgentType agent_type, std::string content) {
  if (content.empty()) co_return;
  model::ConversationEntry entry;
  entry.id = new_uuid();
  entry.timestamp = now_utc();
  entry.entry_type = entry_type;
  entry.agent_type = agent_type;
  entry.content = std::move(content);
  // A missing execution, task or agent records nothing; the caller is not told.
  (void)co_await task_store->add_conversation_entry(execution_id, task_id, agent_type,
                                                    std::move(entry));
}

void WorkflowOrchestrator::cancel_execution(const std::string& execution_id) {
  std::lock_guard lock(cancelled_executions->mutex);
  // A set, not a count: cancelling twice leaves one entry, and a single clear_cancellation undoes
  // both.
  cancelled_executions->value.insert(execution_id);
}

void WorkflowOrchestrator::clear_cancellation(const std::string& execution_id) {
  std::lock_guard lock(cancelled_executions->mutex);
  cancelled_executions->value.erase(execution_id);
}

std::string merge_lock_key(const std::filesystem::path& repo) {
  return resolved_place(repo).string();
}

bool WorkflowOrchestrator::mark_task_completing(const std::string& plan_execution_id,
                                                const std::string& task_id) {
  std::lock_guard lock(completing_tasks->mutex);
  // Test and insertion happen under one hold of the mutex, so of two completions racing for the
  // same task exactly one gets true.
  return completing_tasks->value.emplace(plan_execution_id, task_id).second;
}

void WorkflowOrchestrator::unmark_task_completing(const std::string& plan_execution_id,
                                                  const std::string& task_id) {
  std::lock_guard lock(completing_tasks->mutex);
  completing_tasks->value.erase({plan_execution_id, task_id});
}

bool WorkflowOrchestrator::has_completing_tasks(const std::string& plan_execution_id) const {
  std::lock_guard lock(completing_tasks->mutex);
  // Pairs sort by plan id, then task id, and the empty string sorts first, so this lands on the
  // plan's first pair if it has one. With {("p1","b"), ("p3","a")}, "p1" finds ("p1","b"); "p2"
  // lands on ("p3","a"), whose plan id differs, so the answer is false.
  auto it = completing_tasks->value.lower_bound({plan_execution_id, std::string()});
  return it != completing_tasks->value.end() && it->first == plan_execution_id;
}

// Sets held_ without checking the set: the caller must have got true from mark_task_completing, or
// the destructor would erase another completion's mark.
CompletingMark::CompletingMark(std::shared_ptr<WorkflowOrchestrator> orchestrator,
                               boost::asio::any_io_executor executor, std::string plan_id,
                               std::string task_id)
    : orchestrator_(std::move(orchestrator)),
      executor_(std::move(executor)),
      plan_id_(std::move(plan_id)),
      task_id_(std::move(task_id)),
      held_(true) {}

CompletingMark CompletingMark::take(std::shared_ptr<WorkflowOrchestrator> orchestrator,
                                    boost::asio::any_io_executor executor, std::string plan_id,
                                    std::string task_id) {
  // Must come before the ids are moved into the mark below.
  const bool taken = orchestrator->mark_task_completing(plan_id, task_id);
  CompletingMark mark(std::move(orchestrator), std::move(executor), std::move(plan_id),
                      std::move(task_id));
  // The constructor assumed the mark was taken; without this, a refused take would erase the first
  // completion's mark on destruction.
  mark.held_ = taken;
  return mark;
}

// The source ends up not held, so its destructor returns before touching its emptied orchestrator_
// and the mark is let go of once.
CompletingMark::CompletingMark(CompletingMark&& other) noexcept
    : orchestrator_(std::move(other.orchestrator_)),
      executor_(std::move(other.executor_)),
      plan_id_(std::move(other.plan_id_)),
      task_id_(std::move(other.task_id_)),
      held_(std::exchange(other.held_, false)) {}

CompletingMark::~CompletingMark() {
  if (!held_) return;
  orchestrator_->unmark_task_completing(plan_id_, task_id_);
  // A destructor cannot co_await, so the end test is spawned and its outcome dropped.
  boost::asio::co_spawn(executor_, orchestrator_->finish_plan_if_done(plan_id_),
                        boost::asio::detached);
}

boost::asio::awaitable<void> CompletingMark::release() {
  if (held_) {
    // Cleared before the suspension below, so the destructor does not let go a second time. The
    // end test runs even when nothing was held.
    held_ = false;
    orchestrator_->unmark_task_completing(plan_id_, task_id_);
  }
  auto finishing = orchestrator_->finish_plan_if_done(plan_id_);
  co_await std::move(finishing);
}

bool WorkflowOrchestrator::is_task_completing(const std::string& plan_execution_id,
                                              const std::string& task_id) const {
  std::lock_guard lock(completing_tasks->mutex);
  return completing_tasks->value.count({plan_execution_id, task_id}) > 0;
}

bool WorkflowOrchestrator::is_execution_cancelled(const std::string& execution_id) const {
  std::lock_guard lock(cancelled_executions->mutex);
  return cancelled_executions->value.count(execution_id) > 0;
}

}  // namespace velkor::workflow
