// The command framework's types, declared for headers that only name them
// (a command's registration, a body that takes the services or the call).
#pragma once

namespace velkor::app {
class CommandRegistry;
struct CommandCall;
struct Services;
}  // namespace velkor::app
