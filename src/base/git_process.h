// The one place a git (or gh, which runs git) child is described: every
// git the system runs starts from `git_process()`, so every one of them
// works on the repository its arguments name and on no other.
//
// Its environment leaves out every variable that names a repository
// (base/repository_variables.h), as every child put to work in a folder
// does, and those that change how git reads pathspecs or refs or that make
// it refuse ref updates: the user's own git may honour them, the system's
// steps are written for git's defaults.
//
// Free functions; safe from any thread.
#pragma once

#include <string_view>

#include "base/repository_variables.h"
#include "util/process.h"

namespace velkor::base {

// A child description for `program` (by default "git"; "gh" for the code
// host's tool) with only its name in argv, standard input from /dev/null,
// both outputs piped, its own process group, and an environment without
// `repository_variables_left_out()` and the pathspec, ref-reading and
// quarantine variables. Callers add the arguments and their
// own variables (which win over the removal: a GIT_INDEX_FILE the system
// chose itself reaches git).
ProcessSpec git_process(std::string_view program = "git");

}  // namespace velkor::base
