// Whether a recorded PID is a live daemon of ours. A process id read from the
// PID file may by now belong to some other process (ids are reused), so a
// process counts as our daemon only when it exists and its command line is
// "<program> daemon run". Only such a process is ever signalled.
//
// Reads /proc; callable from any thread.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace velkor::daemon {

// `cmdline` is the raw content of /proc/<pid>/cmdline (NUL-separated
// arguments). True for exactly three arguments of which the last two are
// "daemon" and "run". A zombie's empty command line never matches.
bool is_daemon_cmdline(std::string_view cmdline);

// The liveness probe: signal 0 reaches the process and its command line is
// the daemon's.
bool is_running_daemon(pid_t pid);

}  // namespace velkor::daemon
