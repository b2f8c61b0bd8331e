// Launching the detached `daemon run` process. Kept apart from the general
// child-process wrapper: this child is deliberately not awaited by its
// launcher, which exits soon after; it leads its own session and outlives us.
//
// Called from the main thread by `daemon start`.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/result.h"

namespace velkor::daemon {

// Starts this executable again as "<argv0> daemon run" in a new session, with
// standard input from /dev/null, standard output and error on `log_fd`, no
// other inherited descriptors, default signal dispositions and an empty
// signal mask. `argv0` is what the new process sees as its program name.
// `ready_fd` becomes the child's descriptor 3, named in its environment
// (see readiness.h); it is the only descriptor it inherits besides 0–2.
Result<pid_t> spawn_daemon_process(const std::string& argv0, int log_fd, int ready_fd);

}  // namespace velkor::daemon
