/*
 * Gathers four groups of commands behind one call on the same registry; each group registers its
 * own commands, so a new group needs one more line here.
 */
#include "workflow/commands/repo_commands.h"

#include "base/command_registry.h"
#include "workflow/commands/branch_select.h"
#include "workflow/commands/conflict_commands.h"
#include "workflow/commands/pr_commands.h"
#include "workflow/commands/repo_setup.h"

namespace velkor::workflow {

void register_repo_commands(base::CommandRegistry& registry) {
  commands::register_conflict_commands(registry);
  commands::register_repo_setup_commands(registry);
  commands::register_branch_select_commands(registry);
  register_pr_commands(registry);
}

}  // namespace velkor::workflow
