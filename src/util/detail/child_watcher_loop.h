// The child watcher's own side (see util/child_watcher.h): the messages its
// starter sends over the socket pair and the loop that serves them. Both the
// small executable of its own (src/child_watcher_main.cpp) and a program
// that re-runs itself as its watcher run `run_child_watcher`. Needs nothing
// of the system but /proc and the pidfds of util/detail/proc_scan.h, so the
// watcher's executable stays small. Single-threaded.
#pragma once

#include <cstdint>

namespace velkor::detail {

// How the watcher is told apart from the program it watches: both its
// argv[0] and its one argument. Neither holds the program's name, so a
// user's `pkill -f` of the app leaves it alone.
inline constexpr const char* kChildWatcherArgv0 = "Velkor Drom child watcher";
inline constexpr const char* kChildWatcherFlag = "--watch-children";
// Its process name (at most 15 bytes), which `pkill`, `killall` and `top`
// show: the kernel would give it that of the file it was started from.
inline constexpr const char* kChildWatcherComm = "child-watcher";
// The watcher's own file, beside the program's.
inline constexpr const char* kChildWatcherFile = "velkor-child-watcher";
// The watcher above a program (see `run_watcher_above`) has two more
// arguments: this flag and the program's pid.
inline constexpr const char* kChildWatcherProgramFlag = "--program";
// The descriptor on which the watcher above a program says it runs: one
// byte, then it is closed.
inline constexpr int kWatcherAboveHelloFd = 3;

enum class WatchOp : std::uint32_t { add = 1, forget = 2, end_now = 3 };

// What an `add` reaches: the values of `ChildScope`.
enum class WatchScope : std::uint32_t { process = 0, group = 1, session = 2 };

// One message on the socket; an `add` carries the child's pidfd.
struct WatchMessage {
  WatchOp op = WatchOp::add;
  std::uint32_t scope = 0;
  std::uint64_t id = 0;
  std::int32_t pid = 0;
  std::uint32_t hang_up = 0;
};

// Serves the socket `link` until its other end closes, then ends every
// group, session and child it was told of, with what left them below them;
// returns the exit status. Ignores the stop signals a terminal or a group
// sends.
int run_child_watcher(int link);

// The watcher above a program: this process is a child subreaper and
// `program` its child. Passes SIGTERM, SIGINT, SIGHUP and SIGQUIT on to the
// program (what a terminal sends to its foreground group goes to the
// program's group, since the program leads a group of its own); a stop the
// terminal asks for (SIGTSTP) stops the program's group and then this
// process, and SIGCONT goes on to the program's group. Once the program has
// ended, everything left below this process (what the program's children
// left, which the kernel hands here) gets SIGTERM and, after the grace,
// SIGKILL, and is reaped. Then ends as the program did: its exit status, or
// the same signal. Never returns when the program was killed by a signal.
// Says on kWatcherAboveHelloFd, when it is open, that it runs.
int run_watcher_above(int program);

// What a watcher's command line asks for: -1 when it is not a watcher's,
// 0 for the watcher of a program's children (`run_child_watcher`), else the
// pid of the program it is to be the watcher above.
int watcher_role(int argc, const char* const* argv);

}  // namespace velkor::detail
