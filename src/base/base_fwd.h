// The shared layer's types, declared for headers that only name them (a
// subsystem's command registration, a body that takes the call or the
// event sink).
#pragma once

namespace velkor::base {
class CommandArgs;
struct CommandCall;
class CommandRegistry;
class EventSink;
}  // namespace velkor::base
