// A program file the system runs must be its user's: what lies beside the
// program or on a path it was given is run only when no other local user
// could have put it there or changed it since. The check is made on the
// opened file, and that very file is then run through its descriptor
// (fexecve, or /proc/self/fd/N), so a rename between the check and the
// start changes nothing. Plain system calls; thread-safe.
#pragma once

#include <string>

#include "util/result.h"

namespace velkor {

// Opens `path` for running (O_PATH, close-on-exec) when it is a regular
// file owned by this user or root that neither group nor others may
// write, in a folder of the same kind (symbolic links to the file are
// followed; the file reached is the one checked). The error says why not.
Result<int> open_own_program_file(const std::string& path);

}  // namespace velkor
