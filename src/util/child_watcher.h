// The child watcher: a small process that ties this process's child groups
// to its life when it is killed outright (SIGKILL, the OOM killer, a crash)
// and no handler of its own runs.
//
// One watcher per process, started at the first child the table enters that
// ends with it, in a session of its own, ignoring the stop signals a
// terminal or a group sends: the small executable `velkor-child-watcher`
// installed beside the program's own file (found through /proc/self/exe, so
// symbolic links to the program are followed), which loads none of the
// program's libraries. Where that file is missing or will not run, or the
// program's own file was replaced since it started, the program runs itself
// again instead, recognised before `main` (so every program that links the
// child table can host it); both run util/detail/child_watcher_loop.h.
// Neither its process name ("child-watcher") nor its command line names the
// program, so a user's `pkill`/`killall` of the app by name or command line
// spares it, and it still ends the children. Its
// standard input is one end of a socket pair whose other end only this
// process holds (close-on-exec, so no child keeps it open). The table tells
// it of each child as it enters it (with a pidfd taken while the child is
// unreaped, so the watcher holds that very process) and of each it forgets.
// When the socket closes, this process is gone: the watcher freezes the
// groups and sessions it holds (SIGSTOP, so nothing reacts or moves away),
// finds their members and what left them below them, sends SIGTERM (SIGHUP
// to a terminal's session) and SIGCONT, waits within a grace for them to
// end, SIGKILLs what is left and exits.
//
// Its own file runs only when it is the user's own (util/own_program_file.h,
// checked on the opened file, which is then run through its descriptor);
// else the program runs itself, and the log says why once.
//
// The app and the daemon also run below a watcher (`run_below_watcher`):
// the process first started becomes it, above the program, so that what
// leaves the groups and sessions this watcher holds, and is handed back
// too late for the table's search to take it in, falls to it once the
// program is gone. That one holds no link: it ends what is below it when
// its child, the program, ends.
//
// Cost per child: a pidfd_open, one sendmsg and a close when it is entered,
// one sendmsg when it is forgotten; the watcher wakes once for each.
//
// A watcher that ends while this process lives (killed on its own) is seen
// at once by a small detached thread that waits on its pidfd: it reaps it
// and calls the handler the table gave `watcher_on_lost`, which starts a new
// watcher and tells it of every child the table still holds. A forked copy
// of this process has no such thread and starts no watcher of its own.
//
// The table calls these with its lock held, except `watcher_on_lost`;
// `watcher_end_now` is async-signal-safe and is called from the
// fatal-signal handler.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "util/child_table.h"

namespace velkor::detail {

enum class WatchLink {
  sent,   // the watcher has it
  fresh,  // a new watcher was started for it: it knows no other child yet
  down,   // no watcher could be started
};

WatchLink watcher_add(ChildId id, pid_t pid, ChildEnding ending);
void watcher_forget(ChildId id);

// Called on the link's thread, without any lock, once watcher number
// `lost` has ended and been reaped; true when nothing is left to do, false
// to be called again after a pause (no watcher could start).
using WatcherLost = bool (*)(std::uint64_t lost);
void watcher_on_lost(WatcherLost handler);

// After watcher `lost` ended: `fresh` when a new one was started (it knows
// no child yet), `sent` when none is needed (another has taken its place,
// or `needed` is false: the next child entered starts one), `down` when
// none could start.
WatchLink watcher_renew(std::uint64_t lost, bool needed);

// Asks the watcher to end every group it holds now and waits for its answer
// at most `limit_ms`; false when there is no watcher or it did not answer.
bool watcher_end_now(int limit_ms);

// This process's watcher, 0 when it has none.
pid_t watcher_pid();

// See `run_below_child_watcher` (util/child_table.h).
void run_below_watcher();

// `pid` is a watcher this process started and has not reaped yet (the
// current one, or one that ended and is being replaced). Takes no lock of
// the table's.
bool is_watcher(pid_t pid);

}  // namespace velkor::detail
