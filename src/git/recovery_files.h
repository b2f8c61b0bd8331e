// The recovery folder of a main checkout, <checkout>/.velkordrom/recovery:
// where the worktree engine keeps a user's files that stood in the way of a
// merge or a checkout before it moves, resets or deletes them. Nothing here
// is ever deleted by the system, and a copy is read back only to put a file
// back when the step that moved it failed; it is for the user.
//
// Saved files go under a folder named by the time of the step
// ("%Y%m%d-%H%M%S", UTC), each under its own repository-relative path.
// Nothing already in the recovery folder is ever replaced: a taken name gets
// ".1", ".2", … appended.
//
// Paths named by git's messages are only acted on when they stay inside the
// checkout (`contained_path`). Blocking file-system calls: run them through
// run_blocking. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velkor::git {

// The current time in UTC as "%Y%m%d-%H%M%S", e.g. "20250301-090507",
// read from the wall clock moved by the shift set last (none at first).
// The shift stands for a clock that is wrong or was corrected: tests set
// it, the system never does.
std::string recovery_timestamp();
void set_recovery_clock_shift(std::chrono::seconds shift);

// <checkout>/.velkordrom/recovery
std::filesystem::path recovery_root(const std::filesystem::path& checkout);

// <checkout>/<relative> when `relative` is a plain relative path (not
// empty, not absolute, no "." or ".." component, no NUL) whose parent
// folder, with links resolved, lies inside the checkout. An error naming the
// path otherwise.
Result<std::filesystem::path> contained_path(const std::filesystem::path& checkout,
                                             std::string_view relative);

enum class MoveKind { renamed, copied };

struct Moved {
  MoveKind kind;
  std::filesystem::path target;  // where the file ended up
};

// Moves `source` to `target` (parents created): a rename, or, when that
// fails, a copy followed by deleting the source. A link is moved as the
// link. The error is the rename's when the copy failed too; the source is
// then where it was.
Result<Moved> move_to_recovery(const std::filesystem::path& source,
                               const std::filesystem::path& target);

// Copies `source` to `target` (parents created; a link as the link; the
// copy flushed to disk). Returns where the copy went.
Result<std::filesystem::path> copy_to_recovery(const std::filesystem::path& source,
                                               const std::filesystem::path& target);

// Copies `copy` back to `place` (parents created; a link as the link),
// never over anything already at `place`.
VoidResult restore_from_recovery(const std::filesystem::path& copy,
                                 const std::filesystem::path& place);

// Creates a new file named `name` (or "<stem>-1<ext>", … when taken) in
// `dir` (created when missing) holding `bytes`, mode 0600, flushed to disk.
// Returns its path.
Result<std::filesystem::path> write_recovery_file(const std::filesystem::path& dir,
                                                  std::string_view name, std::string_view bytes);

}  // namespace velkor::git
