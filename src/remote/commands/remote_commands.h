// The IPC commands of remote connection and host setup (12), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::remote {

void register_remote_commands(base::CommandRegistry& registry);

}  // namespace velkor::remote
