// The versions git keeps for a path in merge conflict, and the settling of
// such a path: by taking one side whole, or by staging the working file as
// the user left it.
//
// Index entries are read through `git ls-files --stage` (git reads every
// form of index, split and sparse ones too) and their content in process
// through libgit2, while a side taken and a file staged are git's own
// checkout, add and rm; the repository is
// opened anew on every call at exactly the given working-tree root (no
// search upwards) and nothing is kept between calls. The working
// file is `file_path` under `worktree_path`, where `file_path` is a path
// relative to that root as git spells it in the index: it is refused when
// it is empty, absolute, holds a ".." or ".git" component (any letter case)
// or a NUL byte; the file itself must lie under the root once links are
// resolved, and never in a git directory (the repository's own, a linked
// worktree's, or one of a repository enclosing the file).
//
// The synchronous bodies block on the file system: run them on the
// blocking pool. Nothing here commits or concludes a merge.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/json/field_list.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::git {

// The three index stages of a conflicted path and the working file. Each is
// text; a missing stage, unreadable content and content that is not valid
// UTF-8 (a binary file) all read as the empty text.
#define VELKOR_CONFLICT_VERSIONS_FIELDS(X) \
  X(std::string, ours)       /* stage 2 */ \
  X(std::string, theirs)     /* stage 3 */ \
  X(std::string, base)       /* stage 1 */ \
  X(std::string, conflicted) /* the working file, usually with conflict markers */

struct ConflictVersions {
  VELKOR_FIELDS(VELKOR_CONFLICT_VERSIONS_FIELDS)
};

// The listed keys in that order.
nlohmann::ordered_json conflict_versions_json(const ConflictVersions& versions);
// All four keys required, each a string; other keys ignored.
Result<ConflictVersions> read_conflict_versions(JsonValue value);

// The gate for a conflicted path from outside, on its text alone (see
// above); what needs the file system is checked by the commands.
VoidResult check_conflict_file_path(std::string_view file_path);

// The git arguments (after "git -C <root>") that list the index entries of
// exactly `file_path` (`ls-files --stage -z`), and whether such a listing
// holds a conflict stage for it: what a command asks before it settles a
// path, here or through a host's git.
std::vector<std::string> index_entries_args(const std::string& file_path);
bool listing_shows_conflict(std::string_view listing, std::string_view file_path);
// "No conflict to resolve for <file_path>": a path the index holds in no
// conflict is settled by no command.
std::string no_conflict_refusal(std::string_view file_path);

// Everything the commands check before they read or write the working file:
// the path, the repository at exactly the root and its index, and where the
// file resolves. Blocking.
VoidResult check_conflict_target(const std::string& worktree_path, const std::string& file_path);

Result<ConflictVersions> git_get_conflict_versions_impl(const std::string& worktree_path,
                                                        const std::string& file_path);

// `resolution`: exactly "ours", "theirs" or "resolved" ("Invalid resolution"
// otherwise, before anything is touched).
//   "ours"/"theirs": git checks the chosen stage out as the working file
//     and stages it (so the repository's filters and attributes apply, a
//     binary side is written unchanged, an executable one keeps its mode,
//     a link stays a link); when that side deleted the file, the working
//     file is removed and the deletion staged. A path without conflict
//     stages is refused.
//   "resolved": git stages the working file as it is (through the
//     repository's clean filter, as `git add` does).
// The path must then hold a normal index entry ("Nothing was staged for …"
// otherwise).
VoidResult git_resolve_conflict_impl(const std::string& worktree_path, const std::string& file_path,
                                     const std::string& resolution);

// The working file's text, read by the rules of the file-content command
// with the working-tree root as the allowed base (regular files only, a
// size cap, valid UTF-8), after `check_conflict_target`.
boost::asio::awaitable<Result<std::string>> git_read_conflict_file_impl(std::string worktree_path,
                                                                        std::string file_path);

// After `check_conflict_target`, writes `content` as the working file
// (confined to the root like the file-content command, and refused like it
// when the working file is a link: the text never lands in the file the
// link points to; take a side for a link), then stages it as
// the "resolved" resolution does, through the index: any file name stages,
// and a refusal comes before anything is written. A path the index holds in
// no conflict is refused (`no_conflict_refusal`): the user's own edits in
// it are never overwritten and staged.
boost::asio::awaitable<VoidResult> git_write_resolved_file_impl(std::string worktree_path,
                                                                std::string file_path,
                                                                std::string content);

}  // namespace velkor::git
