// Preparing a project folder: its repository state, turning it into a
// repository with a first (empty) commit, and cloning into it. All
// repository work runs the git program as a child process, awaited; the
// folder scans run on the blocking pool. Nothing persists between calls.
//
// Free functions and the three IPC commands' registration; any executor.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/base_fwd.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::workflow::commands {

struct GitRepoState {
  bool is_repo = false;  // "isRepo": in a repository (its own or enclosing)
  std::optional<std::string>
      current_branch;        // "currentBranch": HEAD's branch, short id, or unborn branch
  bool has_commits = false;  // "hasCommits": HEAD resolves to a commit
  bool is_empty = false;     // "isEmpty": nothing in the folder but ".git"
};

// {"isRepo", "currentBranch" (null when absent), "hasCommits", "isEmpty"}.
nlohmann::ordered_json git_repo_state_json(const GitRepoState& state);
// The three booleans required; "currentBranch" null or missing is absent.
Result<GitRepoState> read_git_repo_state(JsonValue value);

// "Folder does not exist: <cwd>", "Cannot read folder: <reason>". The
// folder reads as no repository only when git says so; a git that did not
// run, was ended or refused the repository it found is an error in git's
// words. Past that, a git run that fails reads as a negative answer.
boost::asio::awaitable<Result<GitRepoState>> git_repo_state_impl(std::string cwd);

// `git init -b <branch>` ("main" when none or blank is given) and an empty
// "Initial commit"; returns the branch. The branch must be a valid branch
// name ("Invalid branch name '<b>'"); a folder already in a repository is
// refused ("Folder is already a git repository"), and so is one where git
// cannot tell (the error of `git_repo_state_impl`).
boost::asio::awaitable<Result<std::string>> git_init_impl(
    std::string cwd, std::optional<std::string> initial_branch);

// Clones `url` into the empty folder `cwd` (created when missing); returns
// "Cloned <url> into <cwd>" with any credentials in the URL hidden. A URL
// that starts with "-" is refused, and so is a relative folder ("Working
// directory must be an absolute path"); git runs with the "ext" transport
// forbidden, the URL after --end-of-options, and the time limit of network
// steps.
boost::asio::awaitable<Result<std::string>> git_clone_impl(std::string url, std::string cwd);

// The text with the user-information part of every "scheme://user@host"
// URL replaced by "***" (a token given as user name is a secret too).
std::string hide_url_credentials(std::string_view text);

void register_repo_setup_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow::commands
