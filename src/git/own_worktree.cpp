// The work door's check that a folder is a worktree of its own
// (`confirm_own_worktree`, work_door.h): the path is a directory (no link),
// git's top level there is that very directory, and it is a linked
// worktree, not a repository's main checkout, so git never walks up into,
// or works in, the user's checkout. Every git run that stages or resets in
// a task worktree makes it first. `own_worktree_with_head` asks the same
// and where HEAD is in one git run; `worktree_head` answers the latter.
#include <sys/stat.h>

#include <utility>

#include "git/git_cmd.h"
#include "git/work_door.h"
#include "git/work_door_internal.h"
#include "util/nul_check.h"
#include "util/os_error.h"
#include "util/path_components.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Whether git's top level, git folder and common folder (the first three
// of `lines`) make `worktree` a linked worktree of its own.
VoidResult own_worktree_shape(const fs::path& worktree, const std::vector<std::string>& lines) {
  const fs::path toplevel = resolved_as_far_as_exists(lines[0]);
  if (toplevel != resolved_as_far_as_exists(worktree)) {
    return Err(path_text(worktree) + " is not a worktree of its own: git would work in " +
               path_text(toplevel));
  }
  if (resolved_as_far_as_exists(lines[1]) == resolved_as_far_as_exists(lines[2])) {
    return Err(path_text(worktree) + " is a repository's main checkout, not a task worktree");
  }
  return {};
}

VoidResult real_directory(const fs::path& worktree) {
  if (auto r = refuse_nul(worktree.native(), "Worktree path"); !r) return Err(r.error());
  struct stat st {};
  if (::lstat(worktree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Err(path_text(worktree) + " is not a directory");
  }
  return {};
}

}  // namespace

asio::awaitable<Result<std::optional<OwnWorktree>>> own_worktree_with_head(fs::path worktree,
                                                                           CancelToken cancel) {
  if (auto dir = real_directory(worktree); !dir) co_return Err(dir.error());
  // "--symbolic-full-name" names the HEAD that follows it: a branch's full
  // ref, or "HEAD" when detached.
  auto asking = git_bytes(worktree,
                          {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir",
                           "--git-common-dir", "HEAD^{commit}", "--symbolic-full-name", "HEAD"},
                          local_git(cancel));
  Result<std::string> answer = co_await std::move(asking);
  if (!answer) {
    auto confirming = confirm_own_worktree(worktree);
    if (VoidResult own = co_await std::move(confirming); !own) co_return Err(own.error());
    co_return std::optional<OwnWorktree>();
  }
  const std::vector<std::string> lines = answer_lines(*answer);
  if (lines.size() != 5) {
    co_return Err("git rev-parse gave no top level, git folder, common folder and HEAD for " +
                  path_text(worktree));
  }
  if (auto shape = own_worktree_shape(worktree, lines); !shape) co_return Err(shape.error());
  OwnWorktree out{lines[3], std::nullopt, fs::path(lines[1])};
  if (lines[4].starts_with("refs/heads/")) out.branch = lines[4].substr(11);
  co_return std::optional<OwnWorktree>(std::move(out));
}

asio::awaitable<VoidResult> confirm_own_worktree(fs::path worktree) {
  if (auto dir = real_directory(worktree); !dir) co_return Err(dir.error());
  auto asking = git_bytes(
      worktree,
      {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir", "--git-common-dir"},
      local_git());
  Result<std::string> answer = co_await std::move(asking);
  if (!answer) co_return Err(path_text(worktree) + " is not a git worktree: " + answer.error());
  const std::vector<std::string> lines = answer_lines(*answer);
  if (lines.size() != 3) {
    co_return Err("git rev-parse gave no top level, git folder and common folder for " +
                  path_text(worktree));
  }
  if (auto shape = own_worktree_shape(worktree, lines); !shape) co_return Err(shape.error());
  co_return VoidResult{};
}

asio::awaitable<Result<WorktreeHead>> worktree_head(fs::path worktree) {
  auto inspecting = own_worktree_with_head(worktree, CancelToken::never());
  Result<std::optional<OwnWorktree>> own = co_await std::move(inspecting);
  if (!own) co_return Err(own.error());
  if (*own) co_return WorktreeHead{std::move((*own)->head), std::move((*own)->branch)};
  auto heading = ref_target(worktree, "HEAD");
  Result<std::optional<std::string>> head = co_await std::move(heading);
  if (!head) co_return Err(head.error());
  if (!*head) co_return Err(path_text(worktree) + " has no commit");
  auto naming = head_branch(worktree);
  std::optional<std::string> branch = co_await std::move(naming);
  co_return WorktreeHead{**head, std::move(branch)};
}

}  // namespace velkor::git
