// The status enumerations of workflow work and the agent role type, with
// their text forms: the variant name (also the debug text of the variants
// without data), the JSON form that records carry, the strict JSON reading
// of the three run and task statuses, and `AgentType`'s display name and
// debug text. Plain values; pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::model {

enum class TaskStatus : std::uint8_t {
  Created,
  Ready,
  Running,
  Paused,
  Stopped,
  Completed,
  Failed
};
enum class ExecutionStatus : std::uint8_t {
  Initializing,
  Running,
  Paused,
  Completed,
  Failed,
  Stopped
};
enum class PlanTaskStatus : std::uint8_t { Waiting, Ready, Running, Completed, Failed };
enum class AgentStatus : std::uint8_t { Waiting, Running, Completed, Failed, Skipped };
enum class ConversationEntryType : std::uint8_t {
  CoordinatorMessage,
  AgentSwitch,
  AgentThinking,
  ToolCall,
  ToolOutput,
  Result,
  Error,
  AgentPrompt,
};

// The variant's name, which is also its debug text.
std::string_view name_of(TaskStatus status);
std::string_view name_of(ExecutionStatus status);
std::string_view name_of(PlanTaskStatus status);
std::string_view name_of(AgentStatus status);
std::string_view name_of(ConversationEntryType type);

// A name, or {"Name": null}; anything else fails with the JSON reader's
// message (unknown variant, "string or map", "map with a single key", unit).
Result<TaskStatus> read_task_status(JsonValue value);
Result<ExecutionStatus> read_execution_status(JsonValue value);
Result<PlanTaskStatus> read_plan_task_status(JsonValue value);

void to_json(nlohmann::json& out, TaskStatus status);
void to_json(nlohmann::ordered_json& out, TaskStatus status);
void to_json(nlohmann::json& out, ExecutionStatus status);
void to_json(nlohmann::ordered_json& out, ExecutionStatus status);
void to_json(nlohmann::json& out, PlanTaskStatus status);
void to_json(nlohmann::ordered_json& out, PlanTaskStatus status);

// The role of an agent: one of four fixed roles, or a custom agent known by
// its name as written. Equal when the same role, and for custom agents the
// same name byte for byte.
class AgentType {
 public:
  enum class Kind : std::uint8_t { Developer, Tester, Reviewer, DevOps, Custom };

  static AgentType developer() { return AgentType(Kind::Developer); }
  static AgentType tester() { return AgentType(Kind::Tester); }
  static AgentType reviewer() { return AgentType(Kind::Reviewer); }
  static AgentType devops() { return AgentType(Kind::DevOps); }
  static AgentType custom(std::string name) { return AgentType(Kind::Custom, std::move(name)); }

  // The one rule for agent names in plans: Unicode lower-casing of the whole
  // name, then "developer", "tester", "reviewer" or "devops" name the fixed
  // roles; any other name is a custom agent holding the name unchanged.
  static AgentType from_name(std::string_view name);

  Kind kind() const { return kind_; }
  bool is_custom() const { return kind_ == Kind::Custom; }
  // The custom name; empty for the fixed roles.
  const std::string& custom_name() const { return custom_; }

  // "Developer", "Tester", "Reviewer", "DevOps", or the custom name.
  std::string display_name() const;
  // The fixed role's name, or Custom("name") with the name quoted.
  std::string debug_text() const;

  friend bool operator==(const AgentType&, const AgentType&) = default;

 private:
  explicit AgentType(Kind kind, std::string custom = {})
      : kind_(kind), custom_(std::move(custom)) {}
  Kind kind_;
  std::string custom_;
};

// "Developer" … or {"Custom": "name"}.
void to_json(nlohmann::json& out, const AgentType& type);
void to_json(nlohmann::ordered_json& out, const AgentType& type);

}  // namespace velkor::model
