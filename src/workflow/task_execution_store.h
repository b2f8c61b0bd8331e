// TaskExecutionStore: the process's record of every workflow execution with
// its tasks, their agent executions and conversation lines, kept in memory
// for the life of the process (nothing is ever removed). Built by the
// orchestrator and shared with every task it spawns.
//
// Every operation may be called from any task or thread at once. One async
// read-write lock guards the map (readers share it, updates take it alone);
// it is held only for the operation's own in-memory work (never across I/O,
// another wait or an event). Readers receive copies; conversation lines are
// shared immutable values, so a copy shares them rather than copying their
// texts. A failed operation changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "model/models.h"
#include "model/status.h"
#include "model/timestamp.h"
#include "util/async_mutex.h"
#include "util/result.h"

namespace velkor::workflow {

class TaskExecutionStore {
 public:
  explicit TaskExecutionStore(model::Clock clock = now_utc);

  // "Execution already exists" when the id is taken.
  boost::asio::awaitable<VoidResult> create_execution(std::string execution_id,
                                                      std::string plan_title);
  // Inserts or replaces the task under its task id, then recounts the
  // execution's four counts.
  boost::asio::awaitable<VoidResult> add_task(const std::string& execution_id,
                                              model::TaskExecution task);
  boost::asio::awaitable<std::optional<model::WorkflowExecution>> get_execution(
      const std::string& execution_id);
  boost::asio::awaitable<std::optional<model::TaskExecution>> get_task(
      const std::string& execution_id, const std::string& task_id);
  // Runs `read` on the stored execution (or task) under the read lock, for a
  // reader that copies only what it needs; false when there is none. `read`
  // must only copy: it must not wait, call out or touch the store.
  boost::asio::awaitable<bool> read_execution(
      const std::string& execution_id, std::function<void(const model::WorkflowExecution&)> read);
  boost::asio::awaitable<bool> read_task(const std::string& execution_id,
                                         const std::string& task_id,
                                         std::function<void(const model::TaskExecution&)> read);

  // Running stamps started_at once; Completed stamps completed_at each time.
  boost::asio::awaitable<VoidResult> update_execution_status(const std::string& execution_id,
                                                             model::ExecutionStatus status);
  // Moves an execution that is still Initializing to Running (stamping
  // started_at once), in one hold of the lock, so that of two starts of one
  // execution only the first succeeds. "Execution not found"; "Execution
  // already started (status: <status>)" for any other status.
  boost::asio::awaitable<VoidResult> begin_execution(const std::string& execution_id);
  // Completed stamps completed_at and elapsed_secs; the first Running stamps
  // started_at; then the execution's counts are recounted.
  boost::asio::awaitable<VoidResult> update_task_status(const std::string& execution_id,
                                                        const std::string& task_id,
                                                        model::TaskStatus status);
  // "Agent index out of bounds" unless index < number of agent executions.
  boost::asio::awaitable<VoidResult> set_current_agent(const std::string& execution_id,
                                                       const std::string& task_id,
                                                       std::uint64_t index);
  // Addresses the task's first agent execution of that type ("Agent not
  // found" when none). Every Running restamps started_at; Completed stamps
  // completed_at and elapsed_secs.
  boost::asio::awaitable<VoidResult> update_agent_status(const std::string& execution_id,
                                                         const std::string& task_id,
                                                         const model::AgentType& agent_type,
                                                         model::AgentStatus status);
  // Appends the entry to the first agent execution of that type.
  boost::asio::awaitable<VoidResult> add_conversation_entry(const std::string& execution_id,
                                                            const std::string& task_id,
                                                            const model::AgentType& agent_type,
                                                            model::ConversationEntry entry);

 private:
  model::Clock clock_;
  AsyncRwLock lock_;
  std::map<std::string, model::WorkflowExecution> executions_;
};

}  // namespace velkor::workflow
