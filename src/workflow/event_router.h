// EventRouter: the one emitter of workflow events. Every event goes out
// alone, as a JSON array of one event object, under the UI event name
// "workflow-events" through the process's EventSink (the web view on the
// desktop, the daemon's broadcast in the daemon). No queue, no history: an
// event the sink cannot deliver is lost silently. Built once per process and
// shared by everything that emits on the orchestrator's behalf; `emit` may be
// called from any thread at once and never waits.
#pragma once

#include <string_view>

#include "base/event_sink.h"
#include "workflow/events.h"

namespace velkor::workflow {

inline constexpr std::string_view kWorkflowEventsChannel = "workflow-events";

struct EventRouter {
  base::EventSink sink;

  void emit(WorkflowEvent event) const;
};

}  // namespace velkor::workflow
