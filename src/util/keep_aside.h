// Keeping a file aside before it is replaced: a user file that could not be
// read (settings, env.json, tasks.json, agent files) or a foreign file in
// the place of one the system writes. The copy goes beside the file under
// "<name><suffix>", or "<name><suffix>.1", ".2", … when that name is taken:
// names are claimed atomically (O_EXCL, or a rename that refuses to
// replace), so an earlier backup is never overwritten, not even by a
// concurrent caller. Callers log where the file went. Blocking file-system
// calls; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/project_file.h"
#include "util/result.h"

namespace velkor {

// The suffix for content that could not be read or parsed.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

// Creates `path` as a new file of mode 0600 holding `bytes`, flushed to
// disk; never replaces anything (a link at `path` counts as taken). 0 on
// success, else the errno (EEXIST when the name is taken); a failed write
// leaves no file.
int create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` (the content of `path` as it was read) into a new file
// beside `path`, mode 0600 (a user file may hold secrets), flushed to disk.
// Returns the backup's path.
Result<std::filesystem::path> keep_copy_aside(const std::filesystem::path& path,
                                              std::string_view bytes,
                                              std::string_view suffix = kUnreadableSuffix);

// Renames `path` itself (a symbolic link is moved, not followed) to a free
// backup name beside it. Returns the backup's path.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                         std::string_view suffix = kUnreadableSuffix);

// `move_aside` of a file in a project: the rename is done in its folder,
// opened beneath the project through no link (util/project_file.h), so a
// link on the way is refused and never leads the rename elsewhere.
Result<std::filesystem::path> move_aside(const ProjectFile& file,
                                         std::string_view suffix = kUnreadableSuffix);

// For a user file that could not be read or parsed (`reason` says why),
// before anything takes its place: moves it aside as "<name>.unreadable"
// (or .1, .2, …) and logs under `component` where it went. When it cannot
// be moved, logs that and returns the error: the caller must then leave the
// file alone.
Result<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& path,
                                                   std::string_view reason,
                                                   std::string_view component);

}  // namespace velkor
