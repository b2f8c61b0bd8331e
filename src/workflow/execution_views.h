// The read-only views of what runs, for the user interface: a workflow
// execution's status and its task rows, a plan execution with its task rows
// (sorted by task id, byte order), and one task's agents as compact cards
// or as detailed cards with the unified conversation stream (every agent's
// entries merged in time order, a stable sort: equal times keep agent order,
// then recorded order).
//
// Each body copies what it needs under the store's read lock
// (TaskExecutionStore::read_task and kin) and builds its record after the
// lock is released. Every record is built by member name; a task's brief
// (model/task_fields.h) is carried into each task row whole. Each record's fields are listed once
// (field_list.h): written with their keys in listed order (the daemon's reply turns them into
// generic values) and read back from a daemon's reply with the strict reader's messages ("missing
// field `x`").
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
#include "model/task_fields.h"
#include "util/json/field_list.h"
#include "util/json/strict_reader.h"
#include "util/result.h"
#include "workflow/conversation_view.h"

namespace velkor::workflow {

class WorkflowOrchestrator;

#define VELKOR_EXECUTION_STATUS_RESPONSE_FIELDS(X)                        \
  X(std::string, execution_id)                                            \
  X(std::string, plan_title)                                              \
  X(model::ExecutionStatus, status, model::ExecutionStatus::Initializing) \
  VELKOR_EXECUTION_COUNT_FIELDS(X)

struct ExecutionStatusResponse {
  VELKOR_FIELDS(VELKOR_EXECUTION_STATUS_RESPONSE_FIELDS)
};

#define VELKOR_PLAN_TASK_OVERVIEW_FIELDS(X)                        \
  X(std::string, task_id)                                          \
  VELKOR_TASK_BRIEF_FIELDS(X)                                      \
  X(model::PlanTaskStatus, status, model::PlanTaskStatus::Waiting) \
  X(std::vector<std::string>, agents) /* display names */          \
  X(std::vector<std::string>, depends_on)                          \
  X(std::optional<std::string>, workflow_execution_id)             \
  X(std::uint64_t, elapsed_secs)

struct PlanTaskOverview {
  VELKOR_FIELDS(VELKOR_PLAN_TASK_OVERVIEW_FIELDS)
};

#define VELKOR_PLAN_EXECUTION_OVERVIEW_FIELDS(X)                          \
  X(std::string, plan_execution_id)                                       \
  X(std::string, plan_title)                                              \
  X(std::string, plan_path)                                               \
  X(std::string, cwd)                                                     \
  X(model::ExecutionStatus, status, model::ExecutionStatus::Initializing) \
  VELKOR_EXECUTION_COUNT_FIELDS(X)                                        \
  X(std::optional<std::string>, plan_branch)                              \
  X(std::optional<std::string>, base_branch)                              \
  X(std::vector<PlanTaskOverview>, tasks)

struct PlanExecutionOverview {
  VELKOR_FIELDS(VELKOR_PLAN_EXECUTION_OVERVIEW_FIELDS)
};

#define VELKOR_TASK_OVERVIEW_FIELDS(X)                            \
  X(std::string, task_id)                                         \
  VELKOR_TASK_BRIEF_FIELDS(X)                                     \
  X(model::TaskStatus, status, model::TaskStatus::Created)        \
  X(std::optional<std::string>, current_agent) /* display name */ \
  X(std::vector<std::string>, depends_on)                         \
  X(std::uint64_t, elapsed_secs)

struct TaskOverview {
  VELKOR_FIELDS(VELKOR_TASK_OVERVIEW_FIELDS)
};

#define VELKOR_COMPACT_AGENT_CARD_FIELDS(X)         \
  X(std::string, agent_type) /* display name */     \
  X(std::string, status)     /* AgentStatus name */ \
  X(std::string, brief_summary)

struct CompactAgentCard {
  VELKOR_FIELDS(VELKOR_COMPACT_AGENT_CARD_FIELDS)
};

#define VELKOR_DETAILED_AGENT_CARD_FIELDS(X)        \
  X(std::string, agent_type) /* display name */     \
  X(std::string, status)     /* AgentStatus name */ \
  X(std::string, output_summary)                    \
  X(std::vector<model::Artifact>, artifacts)        \
  X(std::uint64_t, elapsed_secs)                    \
  X(std::string, model)                             \
  X(std::vector<ConversationEntryData>, conversation_entries)

struct DetailedAgentCard {
  VELKOR_FIELDS(VELKOR_DETAILED_AGENT_CARD_FIELDS)
};

#define VELKOR_DETAILED_AGENT_WORKFLOW_FIELDS(X) \
  X(std::string, task_id)                        \
  VELKOR_TASK_BRIEF_FIELDS(X)                    \
  X(std::string, status) /* TaskStatus name */   \
  X(std::vector<DetailedAgentCard>, agent_cards) \
  X(std::vector<ConversationEntryData>, unified_stream)

struct DetailedAgentWorkflow {
  VELKOR_FIELDS(VELKOR_DETAILED_AGENT_WORKFLOW_FIELDS)
};

// The model label every detailed card shows.
inline constexpr const char* kAgentCardModel = "claude-3-5-sonnet-20241022";

// The first line of a summary: the text before the first line feed, without
// a carriage return just before it; the whole text when there is none.
std::string brief_summary_of(const std::string& summary);

// The detailed view of a copy of the task, built with no lock held (the
// copy shares the conversation entries, which are immutable, so taking it
// under the store's read lock copies only their handles).
DetailedAgentWorkflow build_detailed_view(model::TaskExecution task);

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
