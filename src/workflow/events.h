// WorkflowEvent: the 31 kinds of event (the alternatives of `Variant`) that
// announce each step of a workflow or plan run to the user interface on
// "workflow-events", and their JSON form {"type": name, "data": {fields}},
// with every field always written (an empty optional as null). Each kind
// lists its fields once (util/json/field_list.h); "data" holds them in
// listed order. The ordered form keeps the declared field order ("type"
// first); the generic form has every object's keys in name order. Events
// are only written, never read back. Pure values; any thread.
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
#include "util/json/field_list.h"
#include "workflow/conversation_view.h"

namespace velkor::workflow {

struct WorkflowEvent {
#define VELKOR_EVENT_EXECUTION_CREATED_FIELDS(X) \
  X(std::string, execution_id)                   \
  X(std::string, plan_title)                     \
  X(std::uint64_t, total_tasks)
  struct ExecutionCreated {
    static constexpr std::string_view kName = "ExecutionCreated";
    VELKOR_FIELDS(VELKOR_EVENT_EXECUTION_CREATED_FIELDS)
  };

#define VELKOR_EVENT_EXECUTION_STARTED_FIELDS(X) X(std::string, execution_id)
  struct ExecutionStarted {
    static constexpr std::string_view kName = "ExecutionStarted";
    VELKOR_FIELDS(VELKOR_EVENT_EXECUTION_STARTED_FIELDS)
  };

#define VELKOR_EVENT_EXECUTION_COMPLETED_FIELDS(X) \
  X(std::string, execution_id)                     \
  X(std::uint64_t, duration_secs)
  struct ExecutionCompleted {
    static constexpr std::string_view kName = "ExecutionCompleted";
    VELKOR_FIELDS(VELKOR_EVENT_EXECUTION_COMPLETED_FIELDS)
  };

#define VELKOR_EVENT_TASK_CREATED_FIELDS(X) \
  X(std::string, execution_id)              \
  X(std::string, task_id)                   \
  X(std::string, title)
  struct TaskCreated {
    static constexpr std::string_view kName = "TaskCreated";
    VELKOR_FIELDS(VELKOR_EVENT_TASK_CREATED_FIELDS)
  };

#define VELKOR_EVENT_TASK_STARTED_FIELDS(X) \
  X(std::string, execution_id)              \
  X(std::string, task_id)
  struct TaskStarted {
    static constexpr std::string_view kName = "TaskStarted";
    VELKOR_FIELDS(VELKOR_EVENT_TASK_STARTED_FIELDS)
  };

#define VELKOR_EVENT_TASK_COMPLETED_FIELDS(X) \
  X(std::string, execution_id)                \
  X(std::string, task_id)                     \
  X(std::uint64_t, duration_secs)
  struct TaskCompleted {
    static constexpr std::string_view kName = "TaskCompleted";
    VELKOR_FIELDS(VELKOR_EVENT_TASK_COMPLETED_FIELDS)
  };

#define VELKOR_EVENT_TASK_FAILED_FIELDS(X) \
  X(std::string, execution_id)             \
  X(std::string, task_id)                  \
  X(std::string, error)
  struct TaskFailed {
    static constexpr std::string_view kName = "TaskFailed";
    VELKOR_FIELDS(VELKOR_EVENT_TASK_FAILED_FIELDS)
  };

#define VELKOR_EVENT_AGENT_READY_FIELDS(X) \
  X(std::string, plan_execution_id)        \
  X(std::string, execution_id)             \
  X(std::string, task_id)                  \
  X(std::string, agent_type)
  struct AgentReady {
    static constexpr std::string_view kName = "AgentReady";
    VELKOR_FIELDS(VELKOR_EVENT_AGENT_READY_FIELDS)
  };

#define VELKOR_EVENT_AGENT_SWITCH_FIELDS(X) \
  X(std::string, plan_execution_id)         \
  X(std::string, execution_id)              \
  X(std::string, task_id)                   \
  X(std::optional<std::string>, from_agent) \
  X(std::string, to_agent)
  struct AgentSwitch {
    static constexpr std::string_view kName = "AgentSwitch";
    VELKOR_FIELDS(VELKOR_EVENT_AGENT_SWITCH_FIELDS)
  };

#define VELKOR_EVENT_AGENT_ACTIVITY_FIELDS(X) \
  X(std::string, execution_id)                \
  X(std::string, task_id)                     \
  X(std::string, agent_type)                  \
  X(std::string, activity)
  struct AgentActivity {
    static constexpr std::string_view kName = "AgentActivity";
    VELKOR_FIELDS(VELKOR_EVENT_AGENT_ACTIVITY_FIELDS)
  };

#define VELKOR_EVENT_AGENT_COMPLETED_FIELDS(X)  \
  X(std::string, plan_execution_id)             \
  X(std::string, execution_id)                  \
  X(std::string, task_id)                       \
  X(std::string, agent_type)                    \
  X(std::string, output_summary)                \
  X(std::vector<model::Artifact>, artifacts)    \
  X(std::optional<std::string>, review_verdict) \
  X(std::uint32_t, turns)
  struct AgentCompleted {
    static constexpr std::string_view kName = "AgentCompleted";
    VELKOR_FIELDS(VELKOR_EVENT_AGENT_COMPLETED_FIELDS)
  };

#define VELKOR_EVENT_CONVERSATION_ENTRY_FIELDS(X) \
  X(std::string, execution_id)                    \
  X(std::string, task_id)                         \
  X(ConversationEntryData, entry)
  struct ConversationEntry {
    static constexpr std::string_view kName = "ConversationEntry";
    VELKOR_FIELDS(VELKOR_EVENT_CONVERSATION_ENTRY_FIELDS)
  };

#define VELKOR_EVENT_PLAN_EXECUTION_STARTED_FIELDS(X) \
  X(std::string, plan_execution_id)                   \
  X(std::string, plan_title)                          \
  X(std::uint64_t, total_tasks)
  struct PlanExecutionStarted {
    static constexpr std::string_view kName = "PlanExecutionStarted";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_EXECUTION_STARTED_FIELDS)
  };

#define VELKOR_EVENT_PLAN_TASK_STARTED_FIELDS(X) \
  X(std::string, plan_execution_id)              \
  X(std::string, task_id)                        \
  X(std::string, workflow_execution_id)
  struct PlanTaskStarted {
    static constexpr std::string_view kName = "PlanTaskStarted";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_TASK_STARTED_FIELDS)
  };

#define VELKOR_EVENT_PLAN_TASK_COMPLETED_FIELDS(X) \
  X(std::string, plan_execution_id)                \
  X(std::string, task_id)                          \
  X(std::string, workflow_execution_id)            \
  X(std::uint32_t, coordinator_turns)
  struct PlanTaskCompleted {
    static constexpr std::string_view kName = "PlanTaskCompleted";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_TASK_COMPLETED_FIELDS)
  };

#define VELKOR_EVENT_PLAN_TASK_FAILED_FIELDS(X) \
  X(std::string, plan_execution_id)             \
  X(std::string, task_id)                       \
  X(std::string, workflow_execution_id)         \
  X(std::string, error)                         \
  X(std::uint32_t, coordinator_turns)
  struct PlanTaskFailed {
    static constexpr std::string_view kName = "PlanTaskFailed";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_TASK_FAILED_FIELDS)
  };

#define VELKOR_EVENT_PLAN_TASKS_UNBLOCKED_FIELDS(X) \
  X(std::string, plan_execution_id)                 \
  X(std::vector<std::string>, unblocked_task_ids)
  struct PlanTasksUnblocked {
    static constexpr std::string_view kName = "PlanTasksUnblocked";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_TASKS_UNBLOCKED_FIELDS)
  };

#define VELKOR_EVENT_PLAN_EXECUTION_COMPLETED_FIELDS(X) \
  X(std::string, plan_execution_id)                     \
  X(std::string, final_status)
  struct PlanExecutionCompleted {
    static constexpr std::string_view kName = "PlanExecutionCompleted";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_EXECUTION_COMPLETED_FIELDS)
  };

#define VELKOR_EVENT_WORKTREE_CREATED_FIELDS(X) \
  X(std::string, plan_execution_id)             \
  X(std::string, task_id)                       \
  X(std::string, branch)                        \
  X(std::string, path)
  struct WorktreeCreated {
    static constexpr std::string_view kName = "WorktreeCreated";
    VELKOR_FIELDS(VELKOR_EVENT_WORKTREE_CREATED_FIELDS)
  };

#define VELKOR_EVENT_TASK_MERGING_FIELDS(X) \
  X(std::string, plan_execution_id)         \
  X(std::string, task_id)
  struct TaskMerging {
    static constexpr std::string_view kName = "TaskMerging";
    VELKOR_FIELDS(VELKOR_EVENT_TASK_MERGING_FIELDS)
  };

#define VELKOR_EVENT_WORKTREE_MERGED_FIELDS(X) \
  X(std::string, plan_execution_id)            \
  X(std::string, task_id)                      \
  X(bool, had_conflict)                        \
  X(std::vector<std::string>, conflict_files)
  struct WorktreeMerged {
    static constexpr std::string_view kName = "WorktreeMerged";
    VELKOR_FIELDS(VELKOR_EVENT_WORKTREE_MERGED_FIELDS)
  };

#define VELKOR_EVENT_WORKTREE_FALLBACK_FIELDS(X) \
  X(std::string, plan_execution_id)              \
  X(std::string, task_id)                        \
  X(std::string, reason)
  struct WorktreeFallback {
    static constexpr std::string_view kName = "WorktreeFallback";
    VELKOR_FIELDS(VELKOR_EVENT_WORKTREE_FALLBACK_FIELDS)
  };

#define VELKOR_EVENT_PLAN_BRANCH_CREATED_FIELDS(X) \
  X(std::string, plan_execution_id)                \
  X(std::string, plan_branch)                      \
  X(std::string, base_branch)
  struct PlanBranchCreated {
    static constexpr std::string_view kName = "PlanBranchCreated";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_BRANCH_CREATED_FIELDS)
  };

#define VELKOR_EVENT_TASK_MERGE_CONFLICT_FIELDS(X) \
  X(std::string, plan_execution_id)                \
  X(std::string, task_id)                          \
  X(std::vector<std::string>, conflicted_files)
  struct TaskMergeConflict {
    static constexpr std::string_view kName = "TaskMergeConflict";
    VELKOR_FIELDS(VELKOR_EVENT_TASK_MERGE_CONFLICT_FIELDS)
  };

#define VELKOR_EVENT_PLAN_MERGED_TO_BASE_FIELDS(X) \
  X(std::string, plan_execution_id)                \
  X(std::string, plan_branch)                      \
  X(std::string, base_branch)
  struct PlanMergedToBase {
    static constexpr std::string_view kName = "PlanMergedToBase";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_MERGED_TO_BASE_FIELDS)
  };

#define VELKOR_EVENT_PLAN_MERGE_CONFLICT_FIELDS(X) \
  X(std::string, plan_execution_id)                \
  X(std::string, plan_branch)                      \
  X(std::string, base_branch)                      \
  X(std::string, conflict_details)
  struct PlanMergeConflict {
    static constexpr std::string_view kName = "PlanMergeConflict";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_MERGE_CONFLICT_FIELDS)
  };

#define VELKOR_EVENT_PLAN_BRANCH_PUSHED_FIELDS(X) \
  X(std::string, plan_execution_id)               \
  X(std::string, plan_branch)
  struct PlanBranchPushed {
    static constexpr std::string_view kName = "PlanBranchPushed";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_BRANCH_PUSHED_FIELDS)
  };

#define VELKOR_EVENT_PLAN_PUSH_REJECTED_FIELDS(X) \
  X(std::string, plan_execution_id)               \
  X(std::string, reason)
  struct PlanPushRejected {
    static constexpr std::string_view kName = "PlanPushRejected";
    VELKOR_FIELDS(VELKOR_EVENT_PLAN_PUSH_REJECTED_FIELDS)
  };

  // Work put under a backup ref before a step dropped it: earlier work of
  // a task (commits its branch held beyond the new start, changes left in
  // its old worktree) before the task's worktree was replaced and its
  // branch reset, or before a stop, clean-up or merge reset or removed
  // it. `task_id` is empty for the plan's own branch and checkout.
#define VELKOR_EVENT_TASK_WORK_KEPT_FIELDS(X) \
  X(std::string, plan_execution_id)           \
  X(std::string, task_id)                     \
  X(std::string, branch)                      \
  X(std::string, backup_ref)
  struct TaskWorkKept {
    static constexpr std::string_view kName = "TaskWorkKept";
    VELKOR_FIELDS(VELKOR_EVENT_TASK_WORK_KEPT_FIELDS)
  };

  // A folder at a task worktree's place that git could not save (no
  // worktree of its own any more) moved aside, never deleted, before the
  // task's worktree was made there again.
#define VELKOR_EVENT_TASK_FOLDER_MOVED_ASIDE_FIELDS(X) \
  X(std::string, plan_execution_id)                    \
  X(std::string, task_id)                              \
  X(std::string, folder)                               \
  X(std::string, moved_to)
  struct TaskFolderMovedAside {
    static constexpr std::string_view kName = "TaskFolderMovedAside";
    VELKOR_FIELDS(VELKOR_EVENT_TASK_FOLDER_MOVED_ASIDE_FIELDS)
  };

  // A task's worktree creation waits for the repository's lock, which
  // another live process (`holder_pid`) holds: its own creation there may
  // be running the user's hooks. Sent once per creation, when the wait
  // begins; a stop of the plan ends the wait.
#define VELKOR_EVENT_TASK_WAITING_FOR_REPO_LOCK_FIELDS(X) \
  X(std::string, plan_execution_id)                       \
  X(std::string, task_id)                                 \
  X(std::string, lock_file)                               \
  X(std::int64_t, holder_pid)
  struct TaskWaitingForRepoLock {
    static constexpr std::string_view kName = "TaskWaitingForRepoLock";
    VELKOR_FIELDS(VELKOR_EVENT_TASK_WAITING_FOR_REPO_LOCK_FIELDS)
  };

  using Variant =
      std::variant<ExecutionCreated, ExecutionStarted, ExecutionCompleted, TaskCreated, TaskStarted,
                   TaskCompleted, TaskFailed, AgentReady, AgentSwitch, AgentActivity,
                   AgentCompleted, ConversationEntry, PlanExecutionStarted, PlanTaskStarted,
                   PlanTaskCompleted, PlanTaskFailed, PlanTasksUnblocked, PlanExecutionCompleted,
                   WorktreeCreated, TaskMerging, WorktreeMerged, WorktreeFallback,
                   PlanBranchCreated, TaskMergeConflict, PlanMergedToBase, PlanMergeConflict,
                   PlanBranchPushed, PlanPushRejected, TaskWorkKept, TaskFolderMovedAside,
                   TaskWaitingForRepoLock>;

  template <typename Kind, typename = std::enable_if_t<std::is_constructible_v<Variant, Kind&&>>>
  WorkflowEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}
  // Defined in events.cpp: inline, every translation unit that passes an
  // event around would compile the variant's copy and move again.
  WorkflowEvent(const WorkflowEvent& other);
  WorkflowEvent(WorkflowEvent&& other) noexcept;
  WorkflowEvent& operator=(const WorkflowEvent& other);
  WorkflowEvent& operator=(WorkflowEvent&& other) noexcept;
  ~WorkflowEvent();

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
                                        std::string task_id, std::optional<model::AgentType> from,
                                        model::AgentType to);

}  // namespace velkor::workflow
