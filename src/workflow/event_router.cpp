#include "workflow/event_router.h"

#include <nlohmann/json.hpp>

namespace velkor::workflow {

void EventRouter::emit(WorkflowEvent event) const {
  try {
    nlohmann::ordered_json payload = nlohmann::ordered_json::array();
    payload.push_back(nlohmann::ordered_json(event));
    sink.emit_json(kWorkflowEventsChannel, std::move(payload));
  } catch (...) {
    // An event that cannot be built or handed over is lost, like one the
    // sink drops; the emitter never fails.
  }
}

}  // namespace velkor::workflow
