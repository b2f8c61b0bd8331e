// The workflow records: plan runs and their tasks, workflow runs with their
// tasks, agent executions and conversation lines, artifacts, run limits, and
// the task definitions of a plan. Plain data that owns its texts and lists;
// copying a record gives a full, independent snapshot. Conversation lines
// never change once made, so agent executions hold them as shared immutable
// values and a copy shares them instead of copying their texts.
//
// The execution stores make every change to stored runs; these types have
// no behaviour beyond their constructors, the statistics recounts and their
// JSON forms. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/status.h"
#include "model/task_fields.h"
#include "model/timestamp.h"
#include "util/json/field_list.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::model {

// When a run was made, started and ended: the same three fields, in this
// order, in plan runs, workflow runs and their tasks.
#define VELKOR_RUN_TIME_FIELDS(X)         \
  X(Timestamp, created_at)                \
  X(std::optional<Timestamp>, started_at) \
  X(std::optional<Timestamp>, completed_at)

// A task's run times, then the seconds it took.
#define VELKOR_TASK_RUN_TIME_FIELDS(X) \
  VELKOR_RUN_TIME_FIELDS(X)            \
  X(std::uint64_t, elapsed_secs)

#define VELKOR_PLAN_TASK_FIELDS(X)                     \
  X(std::string, task_id)                              \
  VELKOR_TASK_BRIEF_FIELDS(X)                          \
  X(std::vector<AgentType>, agents)                    \
  X(std::vector<std::string>, depends_on)              \
  X(PlanTaskStatus, status)                            \
  X(std::optional<std::string>, workflow_execution_id) \
  X(std::optional<std::string>, worktree_path)         \
  X(TextMap, agent_model_overrides)                    \
  X(TextMap, sessions)                                 \
  VELKOR_TASK_RUN_TIME_FIELDS(X)

// A new plan task is Waiting (the first status).
struct PlanTask {
  VELKOR_FIELDS(VELKOR_PLAN_TASK_FIELDS)
};

using PlanTaskMap = std::map<std::string, PlanTask>;

// The four counts of an execution's tasks (all, Completed, Failed,
// Running), kept by `calculate_statistics` and shown by the views;
// `take_execution_counts` copies them from one record to another.
#define VELKOR_EXECUTION_COUNT_FIELDS(X) \
  X(std::uint64_t, total_tasks)          \
  X(std::uint64_t, completed_tasks)      \
  X(std::uint64_t, failed_tasks)         \
  X(std::uint64_t, running_tasks)

template <typename From, typename To>
void take_execution_counts(From&& from, To& to) {
  VELKOR_EXECUTION_COUNT_FIELDS(VELKOR_TAKE_FIELD_)
}

#define VELKOR_PLAN_EXECUTION_FIELDS(X)      \
  X(std::string, id)                         \
  X(std::string, plan_path)                  \
  X(std::string, plan_title)                 \
  X(std::string, cwd)                        \
  X(PlanTaskMap, tasks)                      \
  X(ExecutionStatus, status)                 \
  VELKOR_RUN_TIME_FIELDS(X)                  \
  VELKOR_EXECUTION_COUNT_FIELDS(X)           \
  X(std::optional<std::string>, plan_branch) \
  X(std::optional<std::string>, base_branch) \
  X(std::optional<std::string>, start_point)

// A new plan run is Initializing (the first status).
struct PlanExecution {
  VELKOR_FIELDS(VELKOR_PLAN_EXECUTION_FIELDS)

  // Status Initializing, created now, no tasks, all counts 0.
  static PlanExecution create(std::string id, std::string plan_path, std::string plan_title,
                              std::string cwd, Timestamp now = now_utc());
  // Recounts the four counts from `tasks`.
  void calculate_statistics();
};

struct ConversationMetadata {
  std::optional<std::string> tool_name;
  std::optional<std::string> status;
  std::optional<std::uint64_t> duration_ms;

  friend bool operator==(const ConversationMetadata&, const ConversationMetadata&) = default;
};

struct ConversationEntry {
  std::string id;
  Timestamp timestamp{};
  ConversationEntryType entry_type = ConversationEntryType::CoordinatorMessage;
  std::optional<AgentType> agent_type;
  std::string content;
  std::optional<ConversationMetadata> metadata;
};

using SharedConversationEntry = std::shared_ptr<const ConversationEntry>;

// The kind of an artifact, with its data.
struct ArtifactType {
  struct File {
    std::string path;
    std::optional<std::uint64_t> size_bytes;
  };
  struct String {
    std::string value;
  };
  // Any JSON value, kept as given (shared: it never changes once made).
  struct Json {
    std::shared_ptr<const nlohmann::ordered_json> value;
  };
  struct Url {
    std::string url;
  };
  std::variant<File, String, Json, Url> value;
};

#define VELKOR_ARTIFACT_FIELDS(X) \
  X(std::string, name)            \
  X(ArtifactType, artifact_type)  \
  X(std::string, description)

struct Artifact {
  VELKOR_FIELDS(VELKOR_ARTIFACT_FIELDS)
};

// A JSON value for ArtifactType::Json.
std::shared_ptr<const nlohmann::ordered_json> make_artifact_json(
    const nlohmann::ordered_json& value);

struct AgentExecution {
  AgentType agent_type = AgentType::developer();
  AgentStatus status = AgentStatus::Waiting;
  std::string output_summary;
  std::vector<Artifact> artifacts;
  std::vector<SharedConversationEntry> conversation_entries;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  std::uint64_t elapsed_secs = 0;

  // Waiting, with no output, artifacts or conversation lines.
  static AgentExecution create(AgentType agent_type);
};

// One task as it is defined: a task of a plan file's header, or a task of
// a plan folder's tasks.json as plan registration takes it (typed from the
// UI's `YamlTask`). The entry fields are empty for a plan file's task; for
// a plan task `status` counts only as the exact texts "completed" and
// "success", and `model_overrides`, `sessions` and `workflow_execution_id`
// are carried into the plan task unchanged.
#define VELKOR_TASK_DEFINITION_FIELDS(X) \
  X(std::string, id)                     \
  VELKOR_TASK_BRIEF_FIELDS(X)            \
  X(std::vector<AgentType>, agents)      \
  VELKOR_TASK_ENTRY_FIELDS(X)

struct TaskDefinition {
  VELKOR_FIELDS(VELKOR_TASK_DEFINITION_FIELDS)
};

#define VELKOR_TASK_EXECUTION_FIELDS(X)                \
  X(std::string, id)                                   \
  X(std::string, task_id)                              \
  VELKOR_TASK_BRIEF_FIELDS(X)                          \
  X(std::vector<std::string>, depends_on)              \
  X(TaskStatus, status, TaskStatus::Created)           \
  X(std::vector<AgentExecution>, agent_executions)     \
  X(std::optional<std::uint64_t>, current_agent_index) \
  X(std::optional<AgentType>, current_agent)           \
  VELKOR_TASK_RUN_TIME_FIELDS(X)

struct TaskExecution {
  VELKOR_FIELDS(VELKOR_TASK_EXECUTION_FIELDS)

  // The run of `definition`: id "task-exec-{id}", its brief and
  // dependencies, status Created, one Waiting agent execution per agent
  // type in order, no current agent, created now.
  static TaskExecution create(TaskDefinition definition, Timestamp now = now_utc());
};

using TaskExecutionMap = std::map<std::string, TaskExecution>;

#define VELKOR_WORKFLOW_EXECUTION_FIELDS(X)                 \
  X(std::string, id)                                        \
  X(std::string, plan_title)                                \
  X(TaskExecutionMap, tasks)                                \
  X(ExecutionStatus, status, ExecutionStatus::Initializing) \
  VELKOR_RUN_TIME_FIELDS(X)                                 \
  VELKOR_EXECUTION_COUNT_FIELDS(X)

struct WorkflowExecution {
  VELKOR_FIELDS(VELKOR_WORKFLOW_EXECUTION_FIELDS)

  // Recounts the four counts from `tasks`.
  void calculate_statistics();
};

#define VELKOR_EXECUTION_LIMITS_FIELDS(X)   \
  X(std::uint64_t, max_concurrent_tasks)    \
  X(std::uint64_t, max_concurrent_sessions) \
  X(std::uint64_t, max_parallel_tasks)      \
  X(std::uint64_t, task_timeout_secs)

struct ExecutionLimits {
  VELKOR_FIELDS(VELKOR_EXECUTION_LIMITS_FIELDS)

  friend bool operator==(const ExecutionLimits&, const ExecutionLimits&) = default;
};

struct Plan {
  std::string title;
  std::string description;
  std::vector<TaskDefinition> tasks;
};

// JSON forms. Every key is always written (an absent value as null). The
// ordered form keeps the declared field order; the generic form has every
// object's keys in name order. Timestamps end in "Z".
void to_json(nlohmann::ordered_json& out, const PlanTask& task);
void to_json(nlohmann::json& out, const PlanTask& task);
void to_json(nlohmann::ordered_json& out, const PlanExecution& plan);
void to_json(nlohmann::json& out, const PlanExecution& plan);
void to_json(nlohmann::ordered_json& out, const ArtifactType& type);
void to_json(nlohmann::json& out, const ArtifactType& type);
// The field form of an artifact's kind (its ordered JSON form), for the
// records that list an ArtifactType (util/json/record_io.h).
nlohmann::ordered_json field_json(const ArtifactType& type);
void to_json(nlohmann::ordered_json& out, const Artifact& artifact);
void to_json(nlohmann::json& out, const Artifact& artifact);
void to_json(nlohmann::ordered_json& out, const ExecutionLimits& limits);
void to_json(nlohmann::json& out, const ExecutionLimits& limits);

// Readers with the strict JSON reader's messages; no partial record.
Result<ArtifactType> read_artifact_type(JsonValue value);
// The reading rule of an ArtifactType field (util/json/fields.h).
VoidResult read_into(JsonValue value, ArtifactType& target);
Result<Artifact> read_artifact(JsonValue value);
Result<ExecutionLimits> read_execution_limits(JsonValue value);

}  // namespace velkor::model
