/*
 * Keeps workflow executions in a map by id, each holding its tasks by id, and each task its agent
 * executions. Every operation first awaits the lock, shared for reads and exclusive for changes,
 * and its guard lives until the coroutine ends, so lookup, change and recount form one step for
 * other callers. Updates find their target through the helpers below, which turn a miss into an
 * error before anything is written. Ids taken by reference must stay alive until the awaited call
 * has finished, because it can suspend at the lock.
 */
#include "workflow/task_execution_store.h"

#include <map>
#include <memory>
#include <string>

#include "workflow/store_lookup.h"

namespace velkor::workflow {

namespace {
constexpr const char* kExecutionExists = "Execution already exists";
constexpr const char* kExecutionNotFound = "Execution not found";
constexpr const char* kTaskNotFound = "Task not found";
constexpr const char* kAgentNotFound = "Agent not found";
constexpr const char* kAgentIndexOutOfBounds = "Agent index out of bounds";

// Returns the first match in list order, or null. With two agents of the same type in one task,
// status changes and conversation entries reach only the earlier one.
model::AgentExecution* find_agent(model::TaskExecution& task, const model::AgentType& agent_type) {
  for (auto& agent : task.agent_executions) {
    if (agent.agent_type == agent_type) return &agent;
  }
  return nullptr;
}

using ExecutionMap = std::map<std::string, model::WorkflowExecution>;

// A task of an execution, with the execution that holds it.
using TaskSlot = RecordTask<model::WorkflowExecution>;

// The pointers in the slot lead into the stored map itself, so they may be used only while the
// caller's lock guard is alive.
Result<TaskSlot> find_task_slot(ExecutionMap& executions, const std::string& execution_id,
                                const std::string& task_id) {
  return find_record_task(executions, execution_id, task_id, kExecutionNotFound, kTaskNotFound);
}

// Looks from the outside in, so the error names the outermost thing missing: the execution, then
// the task, then the agent. The pointer has the same lifetime rule as a task slot.
Result<model::AgentExecution*> find_task_agent(ExecutionMap& executions,
                                               const std::string& execution_id,
                                               const std::string& task_id,
                                               const model::AgentType& agent_type) {
  Result<TaskSlot> slot = find_task_slot(executions, execution_id, task_id);
  if (!slot) return Err(slot.error());
  model::AgentExecution* agent = find_agent(*slot->task, agent_type);
  if (agent == nullptr) return Err(kAgentNotFound);
  return agent;
}
}  // namespace

// Every time the store stamps comes from this clock, so a caller can supply its own to control the
// times.
TaskExecutionStore::TaskExecutionStore(model::Clock clock) : clock_(std::move(clock)) {}

boost::asio::awaitable<VoidResult> TaskExecutionStore::create_execution(std::string execution_id,
                                                                        std::string plan_title) {
  auto guard = co_await lock_.lock();
  if (executions_.contains(execution_id)) co_return Err(kExecutionExists);
  model::WorkflowExecution execution;
  // Copied, not moved, because the id is still needed as the map key below.
  execution.id = execution_id;
  execution.plan_title = std::move(plan_title);
  execution.created_at = clock_();
  executions_.emplace(std::move(execution_id), std::move(execution));
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> TaskExecutionStore::add_task(const std::string& execution_id,
                                                                model::TaskExecution task) {
  auto guard = co_await lock_.lock();
  auto it = executions_.find(execution_id);
  if (it == executions_.end()) co_return Err(kExecutionNotFound);
  // The key is copied out first because the task it belongs to is moved in the same call.
  std::string task_id = task.task_id;
  it->second.tasks.insert_or_assign(std::move(task_id), std::move(task));
  // A replaced task may have had another status: recount all four counts so
  // none of them keeps counting the task that is gone.
  it->second.calculate_statistics();
  co_return VoidResult{};
}

boost::asio::awaitable<std::optional<model::WorkflowExecution>> TaskExecutionStore::get_execution(
    const std::string& execution_id) {
  auto guard = co_await lock_.lock_shared();
  // The copy is made while the guard is still held, so no update can change the execution halfway
  // through it.
  co_return copy_of_record(executions_, execution_id);
}

boost::asio::awaitable<std::optional<model::TaskExecution>> TaskExecutionStore::get_task(
    const std::string& execution_id, const std::string& task_id) {
  auto guard = co_await lock_.lock_shared();
  auto it = executions_.find(execution_id);
  // An unknown execution and an unknown task give the same empty answer; a caller cannot tell them
  // apart here.
  if (it == executions_.end()) co_return std::nullopt;
  auto task_it = it->second.tasks.find(task_id);
  if (task_it == it->second.tasks.end()) co_return std::nullopt;
  co_return task_it->second;
}

boost::asio::awaitable<bool> TaskExecutionStore::read_execution(
    const std::string& execution_id, std::function<void(const model::WorkflowExecution&)> read) {
  auto guard = co_await lock_.lock_shared();
  // The reference given to the callback is good only during the call, since the lock is released
  // when this coroutine ends.
  co_return read_record_at(executions_, execution_id, read);
}

boost::asio::awaitable<bool> TaskExecutionStore::read_task(
    const std::string& execution_id, const std::string& task_id,
    std::function<void(const model::TaskExecution&)> read) {
  auto guard = co_await lock_.lock_shared();
  auto it = executions_.find(execution_id);
  if (it == executions_.end()) co_return false;
  auto task_it = it->second.tasks.find(task_id);
  if (task_it == it->second.tasks.end()) co_return false;
  read(task_it->second);
  co_return true;
}

boost::asio::awaitable<VoidResult> TaskExecutionStore::update_execution_status(
    const std::string& execution_id, model::ExecutionStatus status) {
  auto guard = co_await lock_.lock();
  // No transition is checked: any status replaces any other. Starting a run goes through
  // begin_execution instead, which refuses an execution that has left Initializing.
  co_return set_execution_status(executions_, execution_id, kExecutionNotFound, status, clock_);
}

boost::asio::awaitable<VoidResult> TaskExecutionStore::begin_execution(
    const std::string& execution_id) {
  auto guard = co_await lock_.lock();
  co_return begin_execution_run(executions_, execution_id, kExecutionNotFound, "Execution", clock_);
}

boost::asio::awaitable<VoidResult> TaskExecutionStore::update_task_status(
    const std::string& execution_id, const std::string& task_id, model::TaskStatus status) {
  auto guard = co_await lock_.lock();
  Result<TaskSlot> slot = find_task_slot(executions_, execution_id, task_id);
  if (!slot) co_return Err(slot.error());
  model::TaskExecution& task = *slot->task;
  task.status = status;
  // Failed changes the status but stamps no time. A task that runs again keeps its first start
  // time, so Running at 12:00:00, Failed, Running at 12:05:00 and Completed at 12:06:00 gives 360
  // elapsed seconds, not 60.
  if (status == model::TaskStatus::Completed) {
    stamp_finished(task, clock_());
  } else if (status == model::TaskStatus::Running && !task.started_at) {
    task.started_at = clock_();
  }
  // Recounted under the same guard as the status change, so a reader never sees the new status
  // beside the old counts.
  slot->record->calculate_statistics();
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> TaskExecutionStore::set_current_agent(
    const std::string& execution_id, const std::string& task_id, std::uint64_t index) {
  auto guard = co_await lock_.lock();
  Result<TaskSlot> slot = find_task_slot(executions_, execution_id, task_id);
  if (!slot) co_return Err(slot.error());
  model::TaskExecution& task = *slot->task;
  // With three agents the indexes 0 to 2 pass; with none, even 0 is refused. The test must precede
  // the element access below.
  if (index >= task.agent_executions.size()) co_return Err(kAgentIndexOutOfBounds);
  task.current_agent_index = index;
  // Index and type are set together so that both describe the same agent.
  task.current_agent = task.agent_executions[index].agent_type;
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> TaskExecutionStore::update_agent_status(
    const std::string& execution_id, const std::string& task_id, const model::AgentType& agent_type,
    model::AgentStatus status) {
  auto guard = co_await lock_.lock();
  Result<model::AgentExecution*> found =
      find_task_agent(executions_, execution_id, task_id, agent_type);
  if (!found) co_return Err(found.error());
  model::AgentExecution* agent = *found;
  agent->status = status;
  if (status == model::AgentStatus::Completed) {
    stamp_finished(*agent, clock_());
  } else if (status == model::AgentStatus::Running) {
    // Unlike a task, an agent gets a new start time on every Running, so its elapsed seconds cover
    // only the latest turn: Running at 12:00:00, again at 12:05:00 and Completed at 12:06:00 gives
    // 60.
    agent->started_at = clock_();
  }
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> TaskExecutionStore::add_conversation_entry(
    const std::string& execution_id, const std::string& task_id, const model::AgentType& agent_type,
    model::ConversationEntry entry) {
  // Made shared before the lock is taken, so the lock covers only the append.
  auto shared = std::make_shared<const model::ConversationEntry>(std::move(entry));
  auto guard = co_await lock_.lock();
  Result<model::AgentExecution*> found =
      find_task_agent(executions_, execution_id, task_id, agent_type);
  // On a failed lookup the entry is dropped, since it was already moved out of the parameter.
  if (!found) co_return Err(found.error());
  model::AgentExecution* agent = *found;
  // Entries stand in the order in which their calls got the lock.
  agent->conversation_entries.push_back(std::move(shared));
  co_return VoidResult{};
}

}  // namespace velkor::workflow
