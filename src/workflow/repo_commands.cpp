#include "workflow/repo_commands.h"

#include "app/command_registry.h"
#include "workflow/commands/pr_commands.h"

namespace velkor::workflow {

void register_repo_commands(app::CommandRegistry& registry) {
  register_pr_commands(registry);
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "git_clone",
           "git_get_ahead_behind",
           "git_get_all_branches",
           "git_get_commit_graph",
           "git_get_commits",
           "git_get_conflict_versions",
           "git_get_diff_stats",
           "git_get_dirty_files",
           "git_get_worktrees",
           "git_init",
           "git_merge_base",
           "git_read_conflict_file",
           "git_repo_state",
           "git_resolve_conflict",
           "git_write_resolved_file",
           "list_git_branches",
           "select_git_branch",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::workflow
