/*
 * Turns workflow events into their JSON form by visiting the variant for both the name and the
 * fields, and builds the agent hand-over event from typed agents.
 */
#include "workflow/events.h"

#include <nlohmann/json.hpp>

#include "util/json/record_io.h"
#include "util/json/writer.h"

namespace velkor::workflow {

// The moves below are declared noexcept, so an alternative whose move could throw would end in
// std::terminate; this stops the build instead.
static_assert(std::is_nothrow_move_constructible_v<WorkflowEvent::Variant> &&
              std::is_nothrow_move_assignable_v<WorkflowEvent::Variant>);

WorkflowEvent::WorkflowEvent(const WorkflowEvent& other) = default;
WorkflowEvent::WorkflowEvent(WorkflowEvent&& other) noexcept = default;
WorkflowEvent& WorkflowEvent::operator=(const WorkflowEvent& other) = default;
WorkflowEvent& WorkflowEvent::operator=(WorkflowEvent&& other) noexcept = default;
WorkflowEvent::~WorkflowEvent() = default;

std::string_view WorkflowEvent::type_name() const {
  // The view refers to a static constant, so it outlives the event.
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::kName; }, value);
}

void to_json(nlohmann::ordered_json& out, const WorkflowEvent& event) {
  out = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so this assignment must precede "data".
  out["type"] = event.type_name();
  out["data"] = std::visit([](const auto& kind) { return record_json(kind); }, event.value);
}

void to_json(nlohmann::json& out, const WorkflowEvent& event) {
  // Goes through the ordered form, so both overloads share one field mapping.
  out = to_generic(nlohmann::ordered_json(event));
}

WorkflowEvent create_agent_switch_event(std::string plan_execution_id, std::string execution_id,
                                        std::string task_id, std::optional<model::AgentType> from,
                                        model::AgentType to) {
  WorkflowEvent::AgentSwitch event;
  event.plan_execution_id = std::move(plan_execution_id);
  event.execution_id = std::move(execution_id);
  event.task_id = std::move(task_id);
  if (from) event.from_agent = from->debug_text();
  event.to_agent = to.debug_text();
  // The converting constructor wraps the struct, making AgentSwitch the active alternative.
  return event;
}

}  // namespace velkor::workflow
