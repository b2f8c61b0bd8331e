// A simple branch picker over the git program: the branch names of a
// checkout (local ones first, then remote-tracking ones not already
// listed) with the current one, the checkout of a chosen branch, and the
// merge base of two revisions. Each call runs its git children and awaits
// them; no state, no lock. Any executor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/base_fwd.h"
#include "git/repo_queries.h"
#include "util/json/field_list.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::workflow::commands {

// Not the upstream-aware branch record of the repository queries.
#define VELKOR_SELECT_BRANCH_INFO_FIELDS(X)                            \
  X(std::vector<std::string>, branches) /* unique, in listing order */ \
  X(std::string, current)               /* branch name, or short id on a detached HEAD */

struct BranchInfo {
  VELKOR_FIELDS(VELKOR_SELECT_BRANCH_INFO_FIELDS)
};

nlohmann::ordered_json branch_info_json(const BranchInfo& info);
Result<BranchInfo> read_branch_info(JsonValue value);

// The names in the output of `git branch -a --format=%(refname)`: local
// branches in order, then remote-tracking branches (the part after
// "refs/remotes/<remote>/", never "HEAD") whose name is not yet listed.
std::vector<std::string> branch_names_from_refs(std::string_view listing);

// "Not a git repository", "Failed to run git branch: …", "git branch
// failed: …", or the current-branch lookup's message.
boost::asio::awaitable<Result<BranchInfo>> list_git_branches_impl(std::string cwd);

// Checks `branch` out (`git checkout <branch> --`) unless it is current;
// the name must be a valid branch name ("Invalid branch name '<b>'").
// Machine-local files the checkout had to move aside are added to `moved`.
boost::asio::awaitable<Result<std::string>> select_git_branch_impl(
    std::string cwd, std::string branch, std::vector<git::MovedAside>* moved = nullptr);

// The event `select_git_branch` emits when its checkout moved files aside:
// {"cwd", "branch", "files": [{"path", "keptAt"}]}, `path` relative to the
// repository, `keptAt` the copy in its recovery folder.
inline constexpr const char* kFilesMovedAsideEvent = "git:files-moved-aside";
nlohmann::ordered_json files_moved_aside_json(const std::string& cwd, const std::string& branch,
                                              const std::vector<git::MovedAside>& moved);

// The merge base's full id; nothing when the histories share no commit, a
// revision names none, or the folder is no repository. Any other failure
// of git (ended by a signal or its limit, a corrupt repository, one git
// refuses to open) is an error in git's words; "git spawn failed: …" when
// git cannot start. Revisions are never read as options.
boost::asio::awaitable<Result<std::optional<std::string>>> git_merge_base_impl(std::string cwd,
                                                                               std::string a,
                                                                               std::string b);

void register_branch_select_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow::commands
