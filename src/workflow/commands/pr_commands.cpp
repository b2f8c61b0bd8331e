/*
 * Gathers conflict analysis, description, plan pull request and plan-branch merge commands under
 * one call, handing the same registry to each registrar in turn.
 */
#include "workflow/commands/pr_commands.h"

#include "workflow/commands/conflict_analysis.h"
#include "workflow/commands/plan_branch_merge.h"
#include "workflow/commands/plan_pr.h"
#include "workflow/commands/pr_description.h"

namespace velkor::workflow {

void register_pr_commands(base::CommandRegistry& registry) {
  register_conflict_analysis_command(registry);
  register_pr_description_command(registry);
  register_plan_pr_commands(registry);
  register_plan_branch_merge_command(registry);
}

}  // namespace velkor::workflow
