// WorkflowEvent: the 28 kinds of event that announce each step of a
// workflow or plan run to the user interface on "workflow-events", and
// their JSON form {"type": name, "data": {fields}}, with every field always
// written (an empty optional as null). The ordered form keeps the declared
// field order ("type" first); the generic form has every object's keys in
// name order. Events are only written, never read back. Pure values; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/models.h"
#include "model/status.h"
#include "workflow/conversation_view.h"

namespace velkor::workflow {

struct WorkflowEvent {
  struct ExecutionCreated {
    static constexpr std::string_view kName = "ExecutionCreated";
    std::string execution_id;
    std::string plan_title;
    std::uint64_t total_tasks = 0;
  };

  struct ExecutionStarted {
    static constexpr std::string_view kName = "ExecutionStarted";
    std::string execution_id;
  };

  struct ExecutionCompleted {
    static constexpr std::string_view kName = "ExecutionCompleted";
    std::string execution_id;
    std::uint64_t duration_secs = 0;
  };

  struct TaskCreated {
    static constexpr std::string_view kName = "TaskCreated";
    std::string execution_id;
    std::string task_id;
    std::string title;
  };

  struct TaskStarted {
    static constexpr std::string_view kName = "TaskStarted";
    std::string execution_id;
    std::string task_id;
  };

  struct TaskCompleted {
    static constexpr std::string_view kName = "TaskCompleted";
    std::string execution_id;
    std::string task_id;
    std::uint64_t duration_secs = 0;
  };

  struct TaskFailed {
    static constexpr std::string_view kName = "TaskFailed";
    std::string execution_id;
    std::string task_id;
    std::string error;
  };

  struct AgentReady {
    static constexpr std::string_view kName = "AgentReady";
    std::string plan_execution_id;
    std::string execution_id;
    std::string task_id;
    std::string agent_type;
  };

  struct AgentSwitch {
    static constexpr std::string_view kName = "AgentSwitch";
    std::string plan_execution_id;
    std::string execution_id;
    std::string task_id;
    std::optional<std::string> from_agent;
    std::string to_agent;
  };

  struct AgentActivity {
    static constexpr std::string_view kName = "AgentActivity";
    std::string execution_id;
    std::string task_id;
    std::string agent_type;
    std::string activity;
  };

  struct AgentCompleted {
    static constexpr std::string_view kName = "AgentCompleted";
    std::string plan_execution_id;
    std::string execution_id;
    std::string task_id;
    std::string agent_type;
    std::string output_summary;
    std::vector<Artifact> artifacts;
    std::optional<std::string> review_verdict;
    std::uint32_t turns = 0;
  };

  struct ConversationEntry {
    static constexpr std::string_view kName = "ConversationEntry";
    std::string execution_id;
    std::string task_id;
    ConversationEntryData entry;
  };

  struct PlanExecutionStarted {
    static constexpr std::string_view kName = "PlanExecutionStarted";
    std::string plan_execution_id;
    std::string plan_title;
    std::uint64_t total_tasks = 0;
  };

  struct PlanTaskStarted {
    static constexpr std::string_view kName = "PlanTaskStarted";
    std::string plan_execution_id;
    std::string task_id;
    std::string workflow_execution_id;
  };

  struct PlanTaskCompleted {
    static constexpr std::string_view kName = "PlanTaskCompleted";
    std::string plan_execution_id;
    std::string task_id;
    std::string workflow_execution_id;
    std::uint32_t coordinator_turns = 0;
  };

  struct PlanTaskFailed {
    static constexpr std::string_view kName = "PlanTaskFailed";
    std::string plan_execution_id;
    std::string task_id;
    std::string workflow_execution_id;
    std::string error;
    std::uint32_t coordinator_turns = 0;
  };

  struct PlanTasksUnblocked {
    static constexpr std::string_view kName = "PlanTasksUnblocked";
    std::string plan_execution_id;
    std::vector<std::string> unblocked_task_ids;
  };

  struct PlanExecutionCompleted {
    static constexpr std::string_view kName = "PlanExecutionCompleted";
    std::string plan_execution_id;
    std::string final_status;
  };

  struct WorktreeCreated {
    static constexpr std::string_view kName = "WorktreeCreated";
    std::string plan_execution_id;
    std::string task_id;
    std::string branch;
    std::string path;
  };

  struct TaskMerging {
    static constexpr std::string_view kName = "TaskMerging";
    std::string plan_execution_id;
    std::string task_id;
  };

  struct WorktreeMerged {
    static constexpr std::string_view kName = "WorktreeMerged";
    std::string plan_execution_id;
    std::string task_id;
    bool had_conflict = false;
    std::vector<std::string> conflict_files;
  };

  struct WorktreeFallback {
    static constexpr std::string_view kName = "WorktreeFallback";
    std::string plan_execution_id;
    std::string task_id;
    std::string reason;
  };

  struct PlanBranchCreated {
    static constexpr std::string_view kName = "PlanBranchCreated";
    std::string plan_execution_id;
    std::string plan_branch;
    std::string base_branch;
  };

  struct TaskMergeConflict {
    static constexpr std::string_view kName = "TaskMergeConflict";
    std::string plan_execution_id;
    std::string task_id;
    std::vector<std::string> conflicted_files;
  };

  struct PlanMergedToBase {
    static constexpr std::string_view kName = "PlanMergedToBase";
    std::string plan_execution_id;
    std::string plan_branch;
    std::string base_branch;
  };

  struct PlanMergeConflict {
    static constexpr std::string_view kName = "PlanMergeConflict";
    std::string plan_execution_id;
    std::string plan_branch;
    std::string base_branch;
    std::string conflict_details;
  };

  struct PlanBranchPushed {
    static constexpr std::string_view kName = "PlanBranchPushed";
    std::string plan_execution_id;
    std::string plan_branch;
  };

  struct PlanPushRejected {
    static constexpr std::string_view kName = "PlanPushRejected";
    std::string plan_execution_id;
    std::string reason;
  };

  // Earlier work of a task (commits its branch held beyond the new start,
  // changes left in its old worktree) put under a backup ref before the
  // task's worktree was replaced and its branch reset.
  struct TaskWorkKept {
    static constexpr std::string_view kName = "TaskWorkKept";
    std::string plan_execution_id;
    std::string task_id;
    std::string branch;
    std::string backup_ref;
  };

  using Variant =
      std::variant<ExecutionCreated, ExecutionStarted, ExecutionCompleted, TaskCreated, TaskStarted,
                   TaskCompleted, TaskFailed, AgentReady, AgentSwitch, AgentActivity,
                   AgentCompleted, ConversationEntry, PlanExecutionStarted, PlanTaskStarted,
                   PlanTaskCompleted, PlanTaskFailed, PlanTasksUnblocked, PlanExecutionCompleted,
                   WorktreeCreated, TaskMerging, WorktreeMerged, WorktreeFallback,
                   PlanBranchCreated, TaskMergeConflict, PlanMergedToBase, PlanMergeConflict,
                   PlanBranchPushed, PlanPushRejected, TaskWorkKept>;

  template <typename Kind, typename = std::enable_if_t<std::is_constructible_v<Variant, Kind&&>>>
  WorkflowEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  // The variant's name, as written under "type".
  std::string_view type_name() const;

  Variant value;
};

void to_json(nlohmann::ordered_json& out, const WorkflowEvent& event);
void to_json(nlohmann::json& out, const WorkflowEvent& event);

// The hand-over from one agent to the next inside a task: both agents as
// their debug text (`Custom("qa")`, not the display name); `from_agent` is
// empty when no agent ran before.
WorkflowEvent create_agent_switch_event(std::string plan_execution_id, std::string execution_id,
                                        std::string task_id, std::optional<AgentType> from,
                                        AgentType to);

}  // namespace velkor::workflow
