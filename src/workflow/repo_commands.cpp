/*
 * Fills the given command registry in two steps: the git query commands through their own
 * registration function, then a fixed list of names that are registered as unavailable.
 */
#include "workflow/repo_commands.h"

#include "app/command_registry.h"
#include "git/query_commands.h"

namespace velkor::workflow {

void register_repo_commands(app::CommandRegistry& registry) {
  git::register_query_commands(registry);
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "check_plan_pr_status",
           "create_plan_pr",
           "create_plan_pr_by_branches",
           "generate_pr_description",
           "git_ai_analyze_conflicts",
           "git_clone",
           "git_get_conflict_versions",
           "git_init",
           "git_merge_base",
           "git_read_conflict_file",
           "git_repo_state",
           "git_resolve_conflict",
           "git_write_resolved_file",
           "list_git_branches",
           "merge_plan_branches",
           "select_git_branch",
       }) {
    // Only the name is passed, with no handler, so another string in the list is enough to
    // register one more.
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::workflow
