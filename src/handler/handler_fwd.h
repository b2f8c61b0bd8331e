// The command framework's types, declared for headers that only name them
// (a command's registration, a body that takes the services or the call).
#pragma once

#include "base/base_fwd.h"

namespace velkor::handler {
struct Services;
}  // namespace velkor::handler
