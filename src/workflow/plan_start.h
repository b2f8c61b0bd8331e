// The plan controller's naming of a plan's branch. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::workflow {

// "plan/<slug>": every character of the title that is not a Unicode letter
// or number or "_" becomes "-" (runs are kept), "-" is trimmed from both
// ends, and an empty slug becomes "plan". "Fix login: phase 2" gives
// "plan/Fix-login--phase-2".
std::string plan_branch_name(std::string_view plan_title);

}  // namespace velkor::workflow
