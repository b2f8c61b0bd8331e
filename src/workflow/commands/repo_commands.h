// The IPC commands of conflicts, repository set-up, branch selection and pull
// requests (16), as one list for the dispatcher. The repository queries are
// git's own (git/commands/query_commands.h).
// Called once at start-up, before any call arrives.
#pragma once

namespace velkor::app {
class CommandRegistry;
}

namespace velkor::workflow {

void register_repo_commands(app::CommandRegistry& registry);

}  // namespace velkor::workflow
