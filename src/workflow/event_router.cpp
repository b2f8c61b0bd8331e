#include "workflow/event_router.h"

#include <nlohmann/json.hpp>

namespace velkor::workflow {

void EventRouter::emit(WorkflowEvent event) const {
  nlohmann::json payload = nlohmann::json::array();
  payload.push_back(nlohmann::json(event));
  sink.emit_json(kWorkflowEventsChannel, std::move(payload));
}

}  // namespace velkor::workflow
