// Opening a path confined to a folder so that what is opened is what was
// checked: the path is resolved beneath the folder's descriptor one
// component at a time and no symbolic link is followed, so a folder swapped
// for a link between a check and the open cannot lead the open elsewhere.
// On Linux this is openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
// where the kernel lacks it, a walk with O_NOFOLLOW from the descriptor.
//
// Errors are errno values, so that callers can tell a missing file
// (ENOENT) from a link on the way (ELOOP) or a path leading out of the
// folder (EXDEV); `open_error_text` words them for a message. Blocking
// file-system calls; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include <string>

#include <tl/expected.hpp>

#include "util/unique_fd.h"

namespace velkor {

using OpenResult = tl::expected<UniqueFd, int>;

// The system's text for `err`, but "the path leads through a symbolic
// link" for ELOOP and "the path leads outside its folder" for EXDEV.
std::string open_error_text(int err);

// Opens `relative` (no "..", not absolute; empty or "." is the folder
// itself) beneath the folder `dir_fd` with open(2)'s `flags` and `mode`.
OpenResult open_beneath(int dir_fd, const std::filesystem::path& relative, int flags,
                        mode_t mode = 0);

// Opens the folder at `dir` for use as the anchor of `open_beneath`. `dir`
// must be absolute and hold no symbolic link (a canonical path): one found
// there now is refused, as beneath it.
OpenResult open_canonical_dir(const std::filesystem::path& dir);

// Opens the folder `relative` beneath `dir_fd`, creating each missing
// folder on the way (0777 less the umask); a component that is a link or
// no folder is refused.
OpenResult make_dirs_beneath(int dir_fd, const std::filesystem::path& relative);

// Opens `path`, which must lie under `base` (both canonical: absolute, no
// links), beneath `base` with `flags` and `mode`. A path outside `base`
// fails with EXDEV.
OpenResult open_under(const std::filesystem::path& base, const std::filesystem::path& path,
                      int flags, mode_t mode = 0);

}  // namespace velkor
