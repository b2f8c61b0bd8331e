// The daemon's access token: 32 random bytes written as 64 lower-case hex
// digits to daemon.token in the state directory (mode 0600). Created once by
// `daemon run` when absent and kept across restarts; clients present it as
// "Authorization: Bearer <token>". The token is never logged.
//
// Called from the main thread before the server starts.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace velkor::daemon {

// Returns the token stored at `path`, creating the file with a fresh token
// first when it does not exist. The file appears whole or not at all, and
// an existing one is never replaced. The directory must exist.
//
// A token file is refused when other users may read it (any group or other
// permission bit) or when it holds fewer than 32 or more than 4096
// characters.
Result<std::string> ensure_daemon_token(const std::filesystem::path& path);

// The token stored at `path`, checked as above, and refused at once when
// the path holds anything but a regular file; never creates the file.
Result<std::string> read_daemon_token(const std::filesystem::path& path);

}  // namespace velkor::daemon
