// Daemon process control: the `daemon start|stop|status|logs` actions. They
// keep the PID file and the log file in the state directory (see
// state_files.h), start `daemon run` as a detached process and stop it with
// SIGTERM, then SIGKILL.
//
// The actions run synchronously on the main thread, without the async
// runtime, and print their own reports on standard output. Outcomes such as
// "already running" or "not running" are successes; an error carries the
// message that the command line prints after "error: ".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velkor::daemon {

VoidResult start();
VoidResult stop();
VoidResult status();
VoidResult logs();

// The last `max_lines` lines of a log text in file order, joined with "\n".
// A line ends at a line feed; a carriage return before it goes with it.
std::string log_tail(std::string_view text, std::size_t max_lines);

}  // namespace velkor::daemon
