// The child table: every child process the system starts is entered here
// when it starts, with the way it must end, and leaves once it has been
// reaped and nothing it started is left. `Process::spawn` enters its
// children itself; a program started another way (a terminal's forkpty)
// enters itself with `register_child`.
//
// One way to end them: `end_all_children` ends every child in the table
// with everything it started, and reaps the children. Both executables run
// it on every way out: the return from the main loop or the server, a stop
// signal, `exit()` (it is installed with atexit at the first entry), and the
// loss of the display.
//
// A process below a child's group that left it (a tool an agent started
// in a session of its own) is found through its parent when the end
// begins, and killed with that group.
//
// Signals go to a child only while it is unreaped (its pid cannot belong to
// anything else then). A child's process group or session is remembered
// after the child has been reaped, as long as it still has members: its
// members are then signalled one by one, each through a pidfd taken and
// checked to be in that group or session before the signal.
//
// Thread-safe. A forked copy of this process (that never execs) ends
// nothing of its parent's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/process.h"
#include "util/result.h"

namespace velkor {

// What ending a child reaches.
enum class ChildScope {
  process,  // the child alone: it stays in our process group
  group,    // the process group it leads
  session,  // every process of the session it leads (whatever group)
};

struct ChildEnding {
  ChildScope scope = ChildScope::group;
  // At the end, the scope first gets SIGHUP (and SIGCONT, so that a stopped
  // job sees it) and a short grace before SIGKILL: a terminal's session.
  bool hang_up_first = false;
};

using ChildId = std::uint64_t;

// Enters a child that has just been started and is ours and unreaped. Once
// the end has begun, a child entered late is ended at once.
ChildId register_child(pid_t pid, ChildEnding ending);

// Reaps the child if it has ended (waits for it with `block`): its status,
// empty while it runs. `pidfd` may be -1 (by pid then). A child that the end
// reaped gives the status the end saw. Error: the system's text.
Result<std::optional<ExitStatus>> reap_child(ChildId id, int pidfd, bool block);

// The same for child `pid`: its unreaped entry, or the one the end reaped.
Result<std::optional<ExitStatus>> reap_child_pid(pid_t pid, int pidfd, bool block);

// kill(2) to the child alone, only while it is unreaped.
bool signal_child(ChildId id, int signal);
// `signal` to everything in the child's scope: the child alone, its process
// group, or every process of its session; after the child has been reaped,
// to the members its group or session still has. False when nothing was
// signalled.
bool signal_child_scope(ChildId id, int signal);

// The entry of `pid` while it is an unreaped child of ours.
std::optional<ChildId> unreaped_child(pid_t pid);

// Blocks until none of `pids` is an unreaped child of ours, at most
// `limit`; true when they are all reaped.
bool wait_pids_reaped(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);

// Ends every child in the table with everything it started: hang-ups first
// (with their grace, cut short once their sessions are empty), then SIGKILL
// to every scope, then reaps the children. Children entered later end at
// once. Blocks for a few seconds at most; safe to call more than once.
void end_all_children();

}  // namespace velkor
