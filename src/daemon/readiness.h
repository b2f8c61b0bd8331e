// The start-up handshake between `daemon start` and the `daemon run` it
// launches. `start` hands the new daemon one end of a socket pair as
// descriptor 3 and names it in VELKOR_DROM_READY_FD; the daemon writes a
// line there once its listener is bound, then closes it. `start` reports
// success only after that line, and failure when the daemon exits first or
// stays silent past the limit: success means the daemon is listening.
//
// A `daemon run` started any other way finds no variable and signals
// nothing. Both sides run synchronously on the main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace velkor::daemon {

inline constexpr const char* kReadyFdVariable = "VELKOR_DROM_READY_FD";
inline constexpr int kReadyFd = 3;

// The daemon's side: the descriptor named by the variable when it is a
// socket (then the variable is removed from the environment, and the
// descriptor is not passed on to the daemon's own children), otherwise -1.
int take_ready_fd();

// Writes the ready line to `fd` and closes it; a closed peer is ignored.
// Does nothing for -1.
void signal_ready(int fd);

// Tells the launcher why the daemon is about to exit without listening
// ("failed <message>"), then closes `fd`. The launcher learns the cause
// even when the log cannot be written (a full disk). Does nothing for -1.
void signal_failure(int fd, std::string_view message);

enum class StartOutcome {
  ready,      // the daemon said it is listening
  exited,     // it ended first (it has been reaped)
  timed_out,  // still running, but silent when the limit passed
};

// The launcher's side: waits on `ready_fd` (our end of the pair; the
// child's end must already be closed here) and on our child `child`, at
// most `limit`. A cause the daemon sent before it ended goes to `cause`.
StartOutcome wait_until_ready(pid_t child, int ready_fd, std::chrono::milliseconds limit,
                              std::string* cause = nullptr);

}  // namespace velkor::daemon
