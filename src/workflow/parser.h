// The plan-file parser: a plan file is a YAML header (everything before the
// first "\n---") describing the plan and its tasks, followed by free text
// that is never read. `parse_plan_file` turns it into a `Plan` with its
// defaults (title "Untitled Plan", agents Developer, Tester, Reviewer), or
// the first error's message. Reads the file once; no other side effect;
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "model/models.h"
#include "util/result.h"

namespace velkor::workflow {

Result<model::Plan> parse_plan_file(const std::string& path);

// The same rules on a file's text (after it was read).
Result<model::Plan> parse_plan_text(std::string_view text);

}  // namespace velkor::workflow
