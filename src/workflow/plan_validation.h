// The checks that the plan and workflow execution commands make on what the
// user interface hands them, before anything is registered or written: plan
// file paths, working directories, execution limits and plan folders, and
// the plan title a plan path gives. Each check returns success or one fixed
// English message; none trims its input. A text holding a NUL byte is
// refused by every check that takes a path (the C interfaces behind a path
// would silently cut it there).
//
// Pure functions apart from the file-system queries of `validate_cwd` and
// `validate_plan_folder`, which change nothing. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/models.h"
#include "util/result.h"

namespace velkor::workflow {

// A path naming a file inside a plan folder (create_plan_execution):
// "Plan file path cannot be empty", "Plan path cannot contain '..' (path
// traversal)" when ".." occurs anywhere in the text, "Plan file path
// contains a NUL byte".
VoidResult validate_plan_ref_path(std::string_view path);

// A YAML plan file (create_workflow_execution), in this order: empty, not
// ending in ".yaml" or ".yml" (case matters) "Plan file must be .yaml or
// .yml", then ".." anywhere and NUL as above. No file-system access.
VoidResult validate_plan_path(std::string_view path);

// "Working directory cannot be empty", "Working directory contains a NUL
// byte", "Working directory does not exist: <path>" when its metadata cannot
// be read (links followed), "Working directory must be a directory".
VoidResult validate_cwd(std::string_view path);

// The longest task time limit a plan may set.
inline constexpr std::uint64_t kMaxTaskTimeoutSecs = 3600;

// max_concurrent_tasks 1..100 ("max_concurrent_tasks must be at least 1",
// "max_concurrent_tasks cannot exceed 100"), then task_timeout_secs 1..3600
// ("task_timeout_secs must be at least 1", "task_timeout_secs cannot exceed
// 1 hour (3600s)"). The other two limits are not examined.
VoidResult validate_limits(const model::ExecutionLimits& limits);

// A plan folder named by the user interface for a tasks.json edit: no NUL
// ("Plan folder contains a NUL byte"), no ".." component ("Plan folder
// cannot contain '..' (path traversal)"), and an existing directory, links
// followed ("Plan folder does not exist: <path>", "Plan folder is not a
// directory: <path>"). The empty folder is the caller's case.
VoidResult validate_plan_folder(std::string_view folder);

// The title of the plan whose file is `plan_path`: the last component of
// its parent directory ("plan" when there is none, it is empty or it is not
// UTF-8), with every "-" removed from both ends (a folder named only of
// hyphens gives the empty title).
std::string plan_title_of(std::string_view plan_path);

}  // namespace velkor::workflow
