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
#include "model/timestamp.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::workflow {

struct PlanTask {
  std::string task_id;
  std::string title;
  std::string description;
  std::vector<AgentType> agents;
  std::vector<std::string> depends_on;
  PlanTaskStatus status = PlanTaskStatus::Waiting;
  std::optional<std::string> workflow_execution_id;
  std::optional<std::string> worktree_path;
  std::map<std::string, std::string> agent_model_overrides;
  std::map<std::string, std::string> sessions;
  Timestamp created_at{};
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  std::uint64_t elapsed_secs = 0;
};

struct PlanExecution {
  std::string id;
  std::string plan_path;
  std::string plan_title;
  std::string cwd;
  std::map<std::string, PlanTask> tasks;
  ExecutionStatus status = ExecutionStatus::Initializing;
  Timestamp created_at{};
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  std::uint64_t total_tasks = 0;
  std::uint64_t completed_tasks = 0;
  std::uint64_t failed_tasks = 0;
  std::uint64_t running_tasks = 0;
  std::optional<std::string> plan_branch;
  std::optional<std::string> base_branch;
  std::optional<std::string> start_point;

  // Status Initializing, created now, no tasks, all counts 0.
  static PlanExecution create(std::string id, std::string plan_path, std::string plan_title,
                              std::string cwd, Timestamp now = now_utc());
  // Recounts the four counts from `tasks`.
  void calculate_statistics();
};

// One task as plan registration takes it: what the UI read from the plan
// folder's tasks.json, already typed. `status` counts only as the exact
// texts "completed" and "success"; `model_overrides`, `sessions` and
// `workflow_execution_id` are carried into the plan task unchanged.
struct PlanTaskDefinition {
  std::string id;
  std::string title;
  std::string description;
  std::vector<AgentType> agents;
  std::vector<std::string> depends_on;
  std::map<std::string, std::string> model_overrides;
  std::string status;
  std::optional<std::string> workflow_execution_id;
  std::map<std::string, std::string> sessions;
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

struct Artifact {
  std::string name;
  ArtifactType artifact_type;
  std::string description;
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

struct TaskExecution {
  std::string id;
  std::string task_id;
  std::string title;
  std::string description;
  std::vector<std::string> depends_on;
  TaskStatus status = TaskStatus::Created;
  std::vector<AgentExecution> agent_executions;
  std::optional<std::uint64_t> current_agent_index;
  std::optional<AgentType> current_agent;
  Timestamp created_at{};
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  std::uint64_t elapsed_secs = 0;

  // Id "task-exec-{task_id}", status Created, one Waiting agent execution per
  // agent type in order, no current agent, created now.
  static TaskExecution create(std::string task_id, std::string title, std::string description,
                              std::vector<std::string> depends_on, std::vector<AgentType> agents,
                              Timestamp now = now_utc());
};

struct WorkflowExecution {
  std::string id;
  std::string plan_title;
  std::map<std::string, TaskExecution> tasks;
  ExecutionStatus status = ExecutionStatus::Initializing;
  Timestamp created_at{};
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  std::uint64_t total_tasks = 0;
  std::uint64_t completed_tasks = 0;
  std::uint64_t failed_tasks = 0;
  std::uint64_t running_tasks = 0;

  // Recounts the four counts from `tasks`.
  void calculate_statistics();
};

struct ExecutionLimits {
  std::uint64_t max_concurrent_tasks = 0;
  std::uint64_t max_concurrent_sessions = 0;
  std::uint64_t max_parallel_tasks = 0;
  std::uint64_t task_timeout_secs = 0;

  friend bool operator==(const ExecutionLimits&, const ExecutionLimits&) = default;
};

struct TaskDefinition {
  std::string id;
  std::string title;
  std::string description;
  std::vector<AgentType> agents;
  std::vector<std::string> depends_on;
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
void to_json(nlohmann::ordered_json& out, const Artifact& artifact);
void to_json(nlohmann::json& out, const Artifact& artifact);
void to_json(nlohmann::ordered_json& out, const ExecutionLimits& limits);
void to_json(nlohmann::json& out, const ExecutionLimits& limits);

// Readers with the strict JSON reader's messages; no partial record.
Result<ArtifactType> read_artifact_type(JsonValue value);
Result<Artifact> read_artifact(JsonValue value);
Result<ExecutionLimits> read_execution_limits(JsonValue value);

}  // namespace velkor::workflow
