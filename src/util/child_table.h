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
// Where no handler of this process runs, its watcher (util/child_watcher.h)
// ends them: it sees this process go however it goes (SIGKILL, the OOM
// killer) and ends every group and session the table held, with what left
// them below them. A fatal signal (SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGSYS, where nothing else handles it) first has the watcher end them and
// kills the groups of the unreaped children itself, then kills this process
// with that signal as before.
//
// A process below a child's group that left it (a tool an agent started
// in a session of its own) is found through its parent when the end
// begins, and killed with that group.
//
// The app and the daemon are child subreapers (`become_child_subreaper`):
// whatever their children start comes back to them when its parent ends,
// however late it was started and in whatever group or session. While they
// have children, every 250 ms they take such orphans into the table (each
// only once it has been seen at two searches, and none while a child is
// being started (`ChildStart`), so that a child just started is entered by
// the code that started it, however long that takes), hand them to the
// watcher, and reap them when they end; the end takes in and kills what
// comes back until nothing does, and SIGKILLs what comes late. Spared:
// processes of our own process group (children that are not entered here,
// such as a toolkit's helpers, are never reaped by the table) and of the
// program that started us, and what a child that is not ours to end
// started. Only orphans are reaped by the table: a terminal's or an
// agent's own children are still reaped by their parents.
//
// Signals go to a child only while it is unreaped (its pid cannot belong to
// anything else then). A child's process group or session is remembered
// after the child has been reaped, as long as it still has members: its
// members are then signalled one by one, each through a pidfd taken and
// checked to be in that group or session before the signal. It is
// forgotten once it has emptied (a subreaper looks at each search, and
// signals only members below it meanwhile), since its number may then
// pass to someone else's group.
//
// Thread-safe. A forked copy of this process (that never execs) ends
// nothing of its parent's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/core/noncopyable.hpp>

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
  // False for a child that is not ours to end (the opener of something the
  // user asked to open outside the app, and the browser it starts): it is
  // reaped, but neither it nor its group is ended with this process, nor
  // remembered once it has been reaped.
  bool ends_with_us = true;
};

using ChildId = std::uint64_t;

// Enters a child that has just been started and is ours and unreaped. Once
// the end has begun, a child entered late is ended at once.
ChildId register_child(pid_t pid, ChildEnding ending);

// Held by the code that starts a child, from before the start until the
// child is entered (`enter`, in place of `register_child`) or the start has
// failed (the hold ends with it): while any is held, a subreaper's search
// takes in no orphan, since a child not entered yet cannot be told from
// one. Use from the starting thread.
class ChildStart : boost::noncopyable {
 public:
  ChildStart();
  ~ChildStart();

  // Enters the started child as `register_child` does and lets go of the
  // hold. Call at most once.
  ChildId enter(pid_t pid, ChildEnding ending);

 private:
  bool entered_ = false;
};

namespace detail {
// Tests only: `ChildStart::enter` waits `delay` first, as a starter held up
// on a busy machine does.
void set_child_entry_delay(std::chrono::milliseconds delay);
}  // namespace detail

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

// The child's group or session (or the child alone) still has a process
// that has not ended; an ended leader that is not reaped yet does not count.
bool child_scope_live(ChildId id);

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

// This process's child watcher, 0 when it has none (yet).
pid_t child_watcher_pid();

// Makes this process a child subreaper that takes in and ends the orphans
// of its children (see above). Call once, early, from the main thread of a
// program that runs the end; false when the system refuses.
bool become_child_subreaper();

// Puts a child watcher above this program, so that nothing its children
// start outlives it however it ends, even what left their sessions and
// groups and was never taken in by the search above: this process forks,
// and the parent becomes the watcher (a child subreaper: what is left
// below the program when it ends falls to it, and it ends that, SIGTERM
// and SIGKILL after the grace; see run_watcher_above in
// util/detail/child_watcher_loop.h), while the child returns from here and
// runs the program, in a process group of its own. The watcher runs its
// own file beside the program when that file is the user's own (else the
// program's file, and the log says why), passes the stop signals on and
// ends with the program's status. Call first, before any thread starts, in
// a program that ends its children (the app, the daemon); the program's
// pid is then not the one its starter saw. Does nothing where this
// process's parent is already its watcher.
void run_below_child_watcher();

}  // namespace velkor
