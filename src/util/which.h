// find_executable: the shell's lookup of a command name on a search path.
//
// Stateless and thread-safe; reads PATH from the environment only when no
// search path is given. Used by the child-process layer to resolve argv[0]
// and by the agent executable resolution.
#pragma once

#include <optional>
#include <string>

namespace velkor {

// Returns the path of the executable that a shell would run for `name`:
// - a name holding "/" is not searched for; it is returned as given when it
//   names an executable regular file (a relative one against the current
//   working directory);
// - otherwise the directories of `search_path` (default: the PATH variable,
//   or "/bin:/usr/bin" when PATH is unset) are tried in order and the first
//   "<dir>/<name>" that is an executable regular file wins. An empty entry
//   stands for the current directory, as in the shell.
// "Executable" means a regular file (symbolic links followed) that the
// current user may execute. An empty name finds nothing.
std::optional<std::string> find_executable(
    const std::string& name, const std::optional<std::string>& search_path = std::nullopt);

// The search path find_executable uses by default: PATH, or "/bin:/usr/bin"
// when PATH is unset.
std::string default_search_path();

}  // namespace velkor
