// The variables of our environment that point git at a repository, and
// that no child of ours inherits when it is put to work on a repository or
// in a folder: every git the system runs (base/git_process.h), an agent and
// a terminal's shell.
//
// The process's own environment may name a repository (a shell or hook
// that exported GIT_DIR, a dotfiles set-up with GIT_WORK_TREE, a
// GIT_INDEX_FILE left behind): git would follow it before "-C" or the
// folder it runs in, so a child started in a task's worktree would read
// and commit into that other repository. The list is what git itself names
// as local to a repository (`git rev-parse --local-env-vars`, asked once),
// every GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>, and GIT_NAMESPACE
// (which moves every ref a push or a ref update writes). Everything else
// stays: the user's global settings (HOME, XDG_CONFIG_HOME,
// GIT_CONFIG_GLOBAL), identity, editor, ssh and credential settings.
//
// Free functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace velkor::base {

// The names of the variables a child put to work on a repository or in a
// folder must not inherit: git's own list of repository-local variables
// (asked of the git on the search path once per process, the first time it
// is needed), GIT_NAMESPACE, and the GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n>
// our environment holds now. A caller that sets one of them itself on
// purpose (the user's variables for agents) sets it after the removal.
std::vector<std::string> repository_variables_left_out();

}  // namespace velkor::base
