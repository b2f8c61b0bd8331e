// The IPC commands of execution views and transcripts (7), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::workflow {

void register_view_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow
