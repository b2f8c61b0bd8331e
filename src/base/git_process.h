// The one place a git (or gh, which runs git) child is described: every
// git the system runs starts from `git_process()`, so every one of them
// works on the repository its arguments name and on no other.
//
// The process's own environment may name a repository (a shell or hook
// that exported GIT_DIR, a dotfiles set-up with GIT_WORK_TREE, a
// GIT_INDEX_FILE left behind): git would follow it before "-C" or the
// folder it runs in. The child's environment therefore leaves out every
// variable git itself names as local to a repository (`git rev-parse
// --local-env-vars`, asked once), every GIT_CONFIG_KEY_<n> and
// GIT_CONFIG_VALUE_<n>, and GIT_NAMESPACE (which moves every ref a push or
// a ref update writes). The user's global settings (HOME, GIT_CONFIG_GLOBAL,
// XDG_CONFIG_HOME), identity, ssh and credential settings stay in force.
// Agents and terminals are not started through here: they keep the user's
// whole environment.
//
// Free functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/process.h"

namespace velkor::base {

// The names of the variables a git child must not inherit: git's own list
// of repository-local variables (asked of the git on the search path once
// per process, the first time it is needed), GIT_NAMESPACE, and the
// GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n> our environment holds now.
std::vector<std::string> repository_variables_left_out();

// A child description for `program` (by default "git"; "gh" for the code
// host's tool) with only its name in argv, standard input from /dev/null,
// both outputs piped, its own process group, and an environment without
// `repository_variables_left_out()`. Callers add the arguments and their
// own variables (which win over the removal: a GIT_INDEX_FILE the system
// chose itself reaches git).
ProcessSpec git_process(std::string_view program = "git");

}  // namespace velkor::base
