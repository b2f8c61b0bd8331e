// EventRouter: the workflow event emitter; sends through its EventSink.
#pragma once

#include "app/event_sink.h"

namespace velkor::workflow {

struct EventRouter {
  app::EventSink sink;
};

}  // namespace velkor::workflow
