// The desktop framework's calls into the command table: a framework
// `Invocation` becomes a `CommandCall` whose reply resolves or rejects the
// page's promise. Built only into the desktop library: replying to a page
// needs the web view, which the daemon executable does not link.
//
// Any thread (the GUI thread on the desktop); the table is read-only.
#pragma once

#include "base/command_registry.h"
#include "shell/app.h"

namespace velkor::app {

// `CommandRegistry::dispatch` for a call from the desktop framework: false,
// leaving `invocation` untouched and unanswered, when its name is not in the
// table.
bool dispatch_invocation(const base::CommandRegistry& registry, shell::Invocation& invocation);

}  // namespace velkor::app
