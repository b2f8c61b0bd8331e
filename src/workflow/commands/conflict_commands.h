// The IPC commands over a path in merge conflict: its versions, its
// resolution by side or as edited, and the reading and writing of its
// working file. In remote mode all four run on the daemon's host, with the
// working-tree root translated; the file path stays relative to it.
// Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::workflow::commands {

void register_conflict_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow::commands
