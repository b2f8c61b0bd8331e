#include "workflow/repo_commands.h"

#include "app/command_registry.h"
#include "workflow/commands/branch_select.h"
#include "workflow/commands/conflict_commands.h"
#include "workflow/commands/pr_commands.h"
#include "workflow/commands/repo_setup.h"

namespace velkor::workflow {

void register_repo_commands(app::CommandRegistry& registry) {
  commands::register_conflict_commands(registry);
  commands::register_repo_setup_commands(registry);
  commands::register_branch_select_commands(registry);
  register_pr_commands(registry);
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "git_get_ahead_behind",
           "git_get_all_branches",
           "git_get_commit_graph",
           "git_get_commits",
           "git_get_diff_stats",
           "git_get_dirty_files",
           "git_get_worktrees",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::workflow
