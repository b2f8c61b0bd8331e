// Reading a whole file named from outside (the UI, the daemon's wire, an
// agent, a project's files) without ever blocking on it: the file is opened
// non-blocking, the opened descriptor must be a regular file, and no more
// than a cap is read. A FIFO, a device or a socket fails at once with "not a
// regular file"; a file larger than the cap (or one that grows past it while
// being read) fails with a message naming the cap. A path holding a NUL
// byte is refused before anything is opened. Blocking file-system calls;
// any thread.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace velkor {

inline constexpr std::size_t kFileReadCap = std::size_t{64} << 20;  // 64 MiB

// How such a file is opened: non-blocking, so that opening a FIFO without a
// writer returns at once (the type is then checked on what was opened, not
// on the name), and never as a controlling terminal.
inline constexpr int kFileReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The file's bytes. Errors are the reason alone ("not a regular file",
// "Is a directory" for a folder,
// "file is larger than 64 MiB", "path contains a NUL byte", or the system's
// text such as "No such file or directory"); callers add the path.
// Symbolic links are followed.
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      std::size_t cap = kFileReadCap);
// The same for a file the caller opened (with kFileReadFlags), e.g.
// beneath a folder (util/open_beneath.h).
Result<std::string> read_regular_file(UniqueFd fd, std::size_t cap = kFileReadCap);

// The same checks as `read_regular_file`, but the bytes are handed to
// `chunk` piece by piece (in order, at most 1 MiB at a time) instead of
// being gathered, so a caller can stream a large file. Only the bytes the
// file held when it was opened are read: a file that grows meanwhile is read
// as it stood. An error of `chunk` ends the reading and is returned as it is.
VoidResult read_regular_file_chunks(const std::filesystem::path& path, std::size_t cap,
                                    const std::function<VoidResult(std::string_view)>& chunk);
VoidResult read_regular_file_chunks(UniqueFd fd, std::size_t cap,
                                    const std::function<VoidResult(std::string_view)>& chunk);

// Writes `content` as the whole file, creating it (mode 0666 before the
// umask) or truncating it, under the same rules as the reader: the path must
// hold no NUL, the file is opened non-blocking (a FIFO without a reader
// fails at once with "No such device or address") and only a regular file
// is written ("not a regular file"). Errors are the reason alone.
VoidResult write_regular_file(const std::filesystem::path& path, std::string_view content);

// True when nothing is at `path` (links followed): no such entry, or a
// parent that is no folder. Tells a missing file from an unreadable one
// after a failed read.
bool file_absent(const std::filesystem::path& path);

// "64 MiB", "1 KiB" or "100 bytes": how a cap reads in a message.
std::string describe_size(std::size_t bytes);

}  // namespace velkor
