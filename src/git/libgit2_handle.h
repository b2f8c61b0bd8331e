// Small ownership helpers over libgit2 for the repository queries of this
// module: one-time library start-up, `unique_ptr` holders that free each
// kind of libgit2 object, opening a repository at exactly the path given,
// and the text of libgit2's last error.
//
// libgit2 keeps its last error per thread, so `libgit2_error_text` must be
// called on the thread of the failing call. Every query here blocks: callers
// run them on the blocking pool (util/blocking.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <git2.h>

#include "util/result.h"

namespace velkor::git {

template <typename T, void (*Free)(T*)>
struct Git2Deleter {
  void operator()(T* object) const { Free(object); }
};

template <typename T, void (*Free)(T*)>
using Git2Ptr = std::unique_ptr<T, Git2Deleter<T, Free>>;

using RepoPtr = Git2Ptr<git_repository, git_repository_free>;
using RefPtr = Git2Ptr<git_reference, git_reference_free>;
using CommitPtr = Git2Ptr<git_commit, git_commit_free>;
using RevwalkPtr = Git2Ptr<git_revwalk, git_revwalk_free>;
using BranchIterPtr = Git2Ptr<git_branch_iterator, git_branch_iterator_free>;
using WorktreePtr = Git2Ptr<git_worktree, git_worktree_free>;

// libgit2's message for the last failure on this thread (credentials in
// URLs redacted), without its class or code.
std::string libgit2_error_text();

// Starts libgit2 once per process; false when it cannot start.
bool libgit2_ready();

// Opens the repository at exactly `path` (a working-tree root or a git
// directory; parents are not searched). A path holding a NUL is refused.
Result<RepoPtr> open_repository_at(const std::string& path);

// Whether libgit2 reads the commits and objects of `repo` as the system's
// git does. It does not where git reads something other than what is
// stored: a replace ref (anything under refs/replace/; whatever git's own
// settings make of it, git's answer stands), a grafts file, or the edge of
// a shallow clone (libgit2 walks on into the parents the clone lacks); nor
// where any of that cannot be told. Where this is false, every read of
// history or objects is git's.
bool reads_as_git(git_repository* repo);

// 40 lowercase hexadecimal digits.
std::string oid_hex(const git_oid& oid);

// The commit `ref` ("refs/heads/<branch>", "HEAD", ...) names in `repo`,
// peeled to the commit; none when there is no such commit or the read
// fails.
std::optional<git_oid> commit_named(git_repository* repo, const std::string& ref);

// `text` when it is valid UTF-8, otherwise empty text; null reads as empty.
std::string utf8_or_empty(const char* text);

// A branch met by `for_each_branch`: its reference, whether it is local or
// remote-tracking, and its short name as libgit2 gives it (raw bytes).
struct BranchRef {
  git_reference* ref;
  git_branch_t kind;
  const char* name;
};

// Calls `visit` on every local and remote-tracking branch of `repo` in
// libgit2's order; the first libgit2 failure ends the walk with its text.
VoidResult for_each_branch(git_repository* repo,
                           const std::function<void(const BranchRef&)>& visit);

}  // namespace velkor::git
