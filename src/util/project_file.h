// Files the system reads or writes at a fixed name inside a project folder
// (a plan's tasks.json, an agent's prompt file, the agents folder, the
// project's MCP servers): a project is outside input — a cloned repository
// may hold a link at any such name, aimed at the user's keys or at the
// system's own configuration — so each of them is reached beneath the
// project without following any link below it (util/open_beneath.h), and
// replaced whole through a temporary file beside it, never written through
// a link. The project folder itself may be reached through links (a home
// or a checkout often is).
//
// Errors carry the errno of the open, so that a caller can tell a missing
// file (`missing()`) or a link on the way or at the name (`link()`) from
// other failures, and a reason in words. Blocking file-system calls; any
// thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/unique_fd.h"

namespace velkor {

// A fixed place inside a project.
struct ProjectFile {
  std::filesystem::path project;   // the folder; links allowed up to it
  std::filesystem::path relative;  // plain components below it; no link allowed
  std::filesystem::path path() const { return project / relative; }
};

struct ProjectFileError {
  int err = 0;         // the open's errno; 0 when the open succeeded
  std::string reason;  // "the path leads through a symbolic link", "not a regular file", …
  bool missing() const;
  bool link() const;
};

template <typename T>
using ProjectFileResult = tl::expected<T, ProjectFileError>;

// Opens it with open(2)'s `flags` and `mode`.
ProjectFileResult<UniqueFd> open_project_file(const ProjectFile& file, int flags, mode_t mode = 0);

// Its bytes, read as util/file_read.h reads (a regular file only, at most
// `cap`, never blocking).
ProjectFileResult<std::string> read_project_file(const ProjectFile& file,
                                                 std::size_t cap = kFileReadCap);

// What is at it, not following a link there: ENOENT when nothing is.
ProjectFileResult<struct stat> stat_project_file(const ProjectFile& file);

// Writes it whole (util/atomic_file.h: a temporary file beside it, then a
// rename), creating its missing folders beneath the project when
// `make_folders`. A link at the name or on the way is refused ("it is a
// symbolic link", "the path leads through a symbolic link"), as is anything
// but a regular file at the name; `options` gives the mode and whether an
// existing file may be replaced.
ProjectFileResult<void> write_project_file(const ProjectFile& file, std::string_view bytes,
                                           WriteOptions options = {}, bool make_folders = false);

// Makes the folder `folder.relative` and its missing parents beneath the
// project, none of them through a link (util/open_beneath.h).
ProjectFileResult<void> make_project_dirs(const ProjectFile& folder);

// Removes it when it is a regular file (anything else there is refused and
// left); ENOENT when nothing is there.
ProjectFileResult<void> remove_project_file(const ProjectFile& file);

}  // namespace velkor
