// GitExecutor: the worktree engine's retrying git runner, bound to one
// directory. Every run is git "-C" <directory> <args> through `run_git` (no
// shell, no prompts, standard input from /dev/null). A run that cannot start,
// or that fails with a message pointing at a held lock or an unreachable or
// slow remote, is repeated under an exponential back-off (100 ms doubling to
// 5 s, ±10 %) until a 30 s budget is spent; any other failure ends the call
// at once, and so does a run its `GitBound` ended (its limit, or a stop),
// which fails naming the step and the hooks it runs. Nothing is logged here.
//
// Holds only its directory and its retry settings; cheap to copy. Calls may
// run concurrently from any executor; the pauses are timer waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/git_cmd.h"
#include "git/worktree_error.h"

namespace velkor::git {

// The back-off of `GitExecutor::execute`. The defaults are the system's;
// tests shorten the budget and the first pause.
struct GitRetryOptions {
  std::chrono::milliseconds initial_interval{100};
  double multiplier = 2.0;
  double randomization = 0.1;
  std::chrono::milliseconds max_interval{5000};
  std::chrono::milliseconds budget{30000};
};

// True when git's standard error says the failure may pass on its own
// (a lock held by another git, a remote that could not be reached, a
// time-out). Case-sensitive.
bool is_transient_git_failure(std::string_view stderr_text);

class GitExecutor {
 public:
  // Every run is bounded by `bound` (a local step's limit, and the handle
  // of the plan it works for when a stop may end it).
  explicit GitExecutor(std::filesystem::path directory, GitRetryOptions options = {},
                       GitBound bound = local_git());

  const std::filesystem::path& directory() const { return directory_; }

  // git's standard output, unchanged; or GitCommandFailed (git did not
  // start) / GitOperationFailed (git failed) with the message "git <args>".
  boost::asio::awaitable<WorktreeResult<std::string>> execute(std::vector<std::string> args) const;

  // git worktree prune
  boost::asio::awaitable<WorktreeResult<void>> worktree_prune() const;
  // git add -A [-- <pathspecs>]
  boost::asio::awaitable<WorktreeResult<void>> add_all(
      std::vector<std::string> pathspecs = {}) const;

 private:
  boost::asio::awaitable<WorktreeResult<void>> run_discarding(std::vector<std::string> args) const;

  std::filesystem::path directory_;
  GitRetryOptions options_;
  GitBound bound_;
};

// A path as a git argument: a relative path that starts with "-" gets "./"
// in front so git cannot take it for an option.
std::string path_argument(const std::filesystem::path& path);

}  // namespace velkor::git
