/*
 * Converts status enumerators and agent roles to their text and JSON forms, and reads three of the
 * enumerations back from JSON. Name tables drive both directions: an enumerator's numeric value is
 * its table index, so writing indexes the table and reading casts the matched index back. Agent
 * roles use a table for the fixed roles only, while a custom role carries its own string.
 */
#include "model/status.h"

#include <array>

#include <nlohmann/json.hpp>

#include "util/json/debug_form.h"
#include "util/json/fields.h"
#include "util/text_case.h"

namespace velkor::model {

namespace {

// The order must match the enum's declaration, because these tables are indexed by enumerator
// value. "Stopped" is 4 here but 5 in the execution table, so the two can't stand in for each
// other. A new enumerator needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 7> kTaskStatusNames = {
    "Created", "Ready", "Running", "Paused", "Stopped", "Completed", "Failed"};
constexpr std::array<std::string_view, 6> kExecutionStatusNames = {
    "Initializing", "Running", "Paused", "Completed", "Failed", "Stopped"};
constexpr std::array<std::string_view, 5> kPlanTaskStatusNames = {"Waiting", "Ready", "Running",
                                                                  "Completed", "Failed"};
constexpr std::array<std::string_view, 5> kAgentStatusNames = {"Waiting", "Running", "Completed",
                                                               "Failed", "Skipped"};
constexpr std::array<std::string_view, 8> kEntryTypeNames = {
    "CoordinatorMessage", "AgentSwitch", "AgentThinking", "ToolCall",
    "ToolOutput",         "Result",      "Error",         "AgentPrompt"};
// Covers the first four `AgentType::Kind` values; Custom is 4, one past the end, so it has to be
// ruled out before indexing.
constexpr std::array<std::string_view, 4> kFixedRoleNames = {"Developer", "Tester", "Reviewer",
                                                             "DevOps"};

// Casts the index of the matched name to `Enum`: "Paused" is 3 for TaskStatus but 2 for
// ExecutionStatus. A failed lookup passes the reader's error on.
template <typename Enum, std::size_t N>
Result<Enum> read_unit(JsonValue value, const std::array<std::string_view, N>& names) {
  auto index = read_unit_variant(value, names);
  if (!index) return Err(std::move(index.error()));
  return static_cast<Enum>(*index);
}

}  // namespace

std::string_view name_of(TaskStatus status) {
  return kTaskStatusNames[static_cast<std::size_t>(status)];
}
std::string_view name_of(ExecutionStatus status) {
  return kExecutionStatusNames[static_cast<std::size_t>(status)];
}
std::string_view name_of(PlanTaskStatus status) {
  return kPlanTaskStatusNames[static_cast<std::size_t>(status)];
}
std::string_view name_of(AgentStatus status) {
  return kAgentStatusNames[static_cast<std::size_t>(status)];
}
std::string_view name_of(ConversationEntryType type) {
  return kEntryTypeNames[static_cast<std::size_t>(type)];
}

Result<TaskStatus> read_task_status(JsonValue value) {
  return read_unit<TaskStatus>(value, kTaskStatusNames);
}
Result<ExecutionStatus> read_execution_status(JsonValue value) {
  return read_unit<ExecutionStatus>(value, kExecutionStatusNames);
}
Result<PlanTaskStatus> read_plan_task_status(JsonValue value) {
  return read_unit<PlanTaskStatus>(value, kPlanTaskStatusNames);
}

void to_json(nlohmann::json& out, TaskStatus status) { out = name_of(status); }
void to_json(nlohmann::ordered_json& out, TaskStatus status) { out = name_of(status); }
void to_json(nlohmann::json& out, ExecutionStatus status) { out = name_of(status); }
void to_json(nlohmann::ordered_json& out, ExecutionStatus status) { out = name_of(status); }
void to_json(nlohmann::json& out, PlanTaskStatus status) { out = name_of(status); }
void to_json(nlohmann::ordered_json& out, PlanTaskStatus status) { out = name_of(status); }

// The lowered copy serves only the comparison, so "DEVOPS" gives the fixed role while "QA Lead"
// keeps its capitals as a custom name. Nothing is trimmed here: " tester" becomes a custom agent.
AgentType AgentType::from_name(std::string_view name) {
  const std::string lowered = unicode_lower(name);
  if (lowered == "developer") return developer();
  if (lowered == "tester") return tester();
  if (lowered == "reviewer") return reviewer();
  if (lowered == "devops") return devops();
  return custom(std::string(name));
}

std::string AgentType::display_name() const {
  if (kind_ == Kind::Custom) return custom_;
  return std::string(kFixedRoleNames[static_cast<std::size_t>(kind_)]);
}

std::string AgentType::debug_text() const {
  if (kind_ == Kind::Custom) return debug_tuple("Custom", debug_quote(custom_));
  return std::string(kFixedRoleNames[static_cast<std::size_t>(kind_)]);
}

namespace {
template <typename Json>
void agent_type_to_json(Json& out, const AgentType& type) {
  // The object form keeps a custom agent named "Tester" distinct from the fixed role, though both
  // have the same display name.
  if (type.is_custom()) {
    out = Json::object();
    out["Custom"] = type.custom_name();
  } else {
    out = type.display_name();
  }
}
}  // namespace

void to_json(nlohmann::json& out, const AgentType& type) { agent_type_to_json(out, type); }
void to_json(nlohmann::ordered_json& out, const AgentType& type) { agent_type_to_json(out, type); }

}  // namespace velkor::model
