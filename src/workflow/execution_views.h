// The read-only views of what runs, for the user interface: a workflow
// execution's status and its task rows, a plan execution with its task rows
// (sorted by task id, byte order), and one task's agents as compact cards
// or as detailed cards with the unified conversation stream (every agent's
// entries merged in time order, a stable sort: equal times keep agent order,
// then recorded order).
//
// Each body copies only the fields it needs under the store's read lock
// (TaskExecutionStore::read_task and kin) and builds its record after the
// lock is released. Records are written with their keys in declared order
// (the daemon's reply turns them into generic values) and read back from a
// daemon's reply with the strict reader's messages ("missing field `x`").
//
// Coroutines on any runtime executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "model/models.h"
#include "model/status.h"
#include "util/json/strict_reader.h"
#include "util/result.h"
#include "workflow/conversation_view.h"

namespace velkor::workflow {

class WorkflowOrchestrator;

struct ExecutionStatusResponse {
  std::string execution_id;
  std::string plan_title;
  ExecutionStatus status = ExecutionStatus::Initializing;
  std::uint64_t total_tasks = 0;
  std::uint64_t completed_tasks = 0;
  std::uint64_t failed_tasks = 0;
  std::uint64_t running_tasks = 0;
};

struct PlanTaskOverview {
  std::string task_id;
  std::string title;
  std::string description;
  PlanTaskStatus status = PlanTaskStatus::Waiting;
  std::vector<std::string> agents;  // display names
  std::vector<std::string> depends_on;
  std::optional<std::string> workflow_execution_id;
  std::uint64_t elapsed_secs = 0;
};

struct PlanExecutionOverview {
  std::string plan_execution_id;
  std::string plan_title;
  std::string plan_path;
  std::string cwd;
  ExecutionStatus status = ExecutionStatus::Initializing;
  std::uint64_t total_tasks = 0;
  std::uint64_t completed_tasks = 0;
  std::uint64_t failed_tasks = 0;
  std::uint64_t running_tasks = 0;
  std::optional<std::string> plan_branch;
  std::optional<std::string> base_branch;
  std::vector<PlanTaskOverview> tasks;
};

struct TaskOverview {
  std::string task_id;
  std::string title;
  std::string description;
  TaskStatus status = TaskStatus::Created;
  std::optional<std::string> current_agent;  // display name
  std::vector<std::string> depends_on;
  std::uint64_t elapsed_secs = 0;
};

struct CompactAgentCard {
  std::string agent_type;  // display name
  std::string status;      // AgentStatus name
  std::string brief_summary;
};

struct DetailedAgentCard {
  std::string agent_type;  // display name
  std::string status;      // AgentStatus name
  std::string output_summary;
  std::vector<Artifact> artifacts;
  std::uint64_t elapsed_secs = 0;
  std::string model;
  std::vector<ConversationEntryData> conversation_entries;
};

struct DetailedAgentWorkflow {
  std::string task_id;
  std::string title;
  std::string description;
  std::string status;  // TaskStatus name
  std::vector<DetailedAgentCard> agent_cards;
  std::vector<ConversationEntryData> unified_stream;
};

// The model label every detailed card shows.
inline constexpr const char* kAgentCardModel = "claude-3-5-sonnet-20241022";

// The first line of a summary: the text before the first line feed, without
// a carriage return just before it; the whole text when there is none.
std::string brief_summary_of(const std::string& summary);

// The two halves of the detailed view: what is copied of the task under
// the store's read lock (entries are shared immutable values, so only their
// handles are copied), and the view built from that copy with no lock.
struct DetailedTaskCopy {
  struct Agent {
    AgentType agent_type = AgentType::developer();
    AgentStatus status = AgentStatus::Waiting;
    std::string output_summary;
    std::vector<Artifact> artifacts;
    std::uint64_t elapsed_secs = 0;
    std::vector<SharedConversationEntry> entries;
  };
  std::string task_id;
  std::string title;
  std::string description;
  TaskStatus status = TaskStatus::Created;
  std::vector<Agent> agents;
};
DetailedTaskCopy copy_for_detailed_view(const TaskExecution& task);
DetailedAgentWorkflow build_detailed_view(DetailedTaskCopy copy);

// ---- bodies ----

boost::asio::awaitable<Result<ExecutionStatusResponse>> get_execution_status_impl(
    WorkflowOrchestrator& orchestrator, const std::string& execution_id);
boost::asio::awaitable<Result<PlanExecutionOverview>> get_plan_execution_status_impl(
    WorkflowOrchestrator& orchestrator, const std::string& plan_execution_id);
boost::asio::awaitable<Result<std::vector<TaskOverview>>> get_task_overview_impl(
    WorkflowOrchestrator& orchestrator, const std::string& execution_id);
boost::asio::awaitable<Result<std::vector<CompactAgentCard>>> get_compact_agent_cards_impl(
    WorkflowOrchestrator& orchestrator, const std::string& execution_id,
    const std::string& task_id);
boost::asio::awaitable<Result<DetailedAgentWorkflow>> get_detailed_agent_workflow_impl(
    WorkflowOrchestrator& orchestrator, const std::string& execution_id,
    const std::string& task_id);

// ---- JSON forms: writers in declared key order, readers of a daemon's reply ----

nlohmann::ordered_json execution_status_json(const ExecutionStatusResponse& record);
Result<ExecutionStatusResponse> read_execution_status_response(JsonValue value);

nlohmann::ordered_json plan_overview_json(const PlanExecutionOverview& record);
Result<PlanExecutionOverview> read_plan_overview(JsonValue value);

nlohmann::ordered_json task_overviews_json(const std::vector<TaskOverview>& rows);
Result<std::vector<TaskOverview>> read_task_overviews(JsonValue value);

nlohmann::ordered_json compact_cards_json(const std::vector<CompactAgentCard>& cards);
Result<std::vector<CompactAgentCard>> read_compact_cards(JsonValue value);

nlohmann::ordered_json detailed_workflow_json(const DetailedAgentWorkflow& record);
Result<DetailedAgentWorkflow> read_detailed_workflow(JsonValue value);

}  // namespace velkor::workflow
