// The daemon's log file, kept under a size. `daemon start` opens the file
// for the daemon's standard output and error; the running daemon's loggers
// (util/logging) and a checker thread turn it over, past the size, to "<file>.1" (one older file,
// replacing the one before) and a new file in its place. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/result.h"

namespace velkor::log {

// From now on, before each logged line and every two seconds (for lines
// written to standard output or error without a logger): when standard
// error is the file at `path` and that file holds `max_bytes` or more, the
// file is renamed to
// "<path>.1" (its mode goes with it) and a new empty file, mode 0600, is
// opened at `path` and put on standard error, and on standard output where
// that was the same file. While standard error is anything else (a
// terminal, a pipe, a file moved away) nothing happens.
void cap_log_file(std::filesystem::path path, std::uintmax_t max_bytes);

// Renames the file at `path` to "<path>.1" (replacing it) when it holds
// `max_bytes` or more; a missing file is left missing. The error names the
// file and the system's reason.
VoidResult rotate_log_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

}  // namespace velkor::log
