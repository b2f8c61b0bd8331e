/*
 * Fills one registry by handing it to the registration functions of the app, agents, remote, acp,
 * workflow, git and terminal subsystems in turn, then returns it. The registry is a local of the
 * build function, so two calls give two separate tables.
 */
#include "app/commands/all_commands.h"

#include "acp/commands/coordinator_commands.h"
#include "acp/commands/session_commands.h"
#include "agents/commands/agent_commands.h"
#include "app/commands/app_commands.h"
#include "git/commands/query_commands.h"
#include "remote/commands/remote_commands.h"
#include "terminal/commands/terminal_commands.h"
#include "workflow/commands/execution_commands.h"
#include "workflow/commands/plan_controller_commands.h"
#include "workflow/commands/repo_commands.h"
#include "workflow/commands/runner_commands.h"
#include "workflow/commands/view_commands.h"

namespace velkor::app {

base::CommandRegistry build_command_registry() {
  base::CommandRegistry registry;
  // Each call adds to the same object, so a new subsystem's commands become reachable only once
  // its function is called before the return.
  register_app_commands(registry);
  agents::register_agent_commands(registry);
  remote::register_remote_commands(registry);
  acp::register_session_commands(registry);
  acp::register_coordinator_commands(registry);
  workflow::register_runner_commands(registry);
  workflow::register_plan_controller_commands(registry);
  workflow::register_execution_commands(registry);
  workflow::register_view_commands(registry);
  git::register_query_commands(registry);
  workflow::register_repo_commands(registry);
  terminal::register_terminal_commands(registry);
  return registry;
}

}  // namespace velkor::app
