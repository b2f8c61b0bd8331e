#include "util/child_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/child_watcher.h"
#include "util/detail/proc_scan.h"
#include "util/os_error.h"

namespace velkor {

namespace {

// glibc 2.36 has no P_PIDFD in <sys/wait.h>.
constexpr idtype_t kTablePidfdType = static_cast<idtype_t>(3);
// How long hung-up terminals get to go before SIGKILL at the end. The
// daemon's stop waits about 3 s before it kills the daemon itself.
constexpr std::chrono::milliseconds kEndHangUpGrace{1500};
// How long the end waits for killed children to be reaped.
constexpr std::chrono::milliseconds kEndReapLimit{2000};
constexpr std::chrono::milliseconds kEndPollStep{20};
// How often remembered groups of reaped children are checked for members
// where no search for orphans does it.
constexpr std::chrono::seconds kOrphanCheckEvery{2};
// How often a child subreaper looks for orphans handed to it, while it has
// children; remembered sessions (a whole /proc read each) are checked at
// most every kOrphanCheckEvery.
constexpr std::chrono::milliseconds kOrphanSearchEvery{250};

ExitStatus table_status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

using detail::ProcStat;

bool in_scope(const ProcStat& fields, ChildScope scope, pid_t id) {
  return scope == ChildScope::session ? fields.session == id : fields.pgrp == id;
}

// The processes of group or session `id` as /proc shows them now; zombies
// only with `with_zombies`.
std::vector<pid_t> scope_members(ChildScope scope, pid_t id, bool with_zombies) {
  std::vector<pid_t> members;
  for (const ProcStat& fields : detail::process_snapshot()) {
    if (!in_scope(fields, scope, id)) continue;
    if (!with_zombies && fields.state == 'Z') continue;
    members.push_back(fields.pid);
  }
  return members;
}

// The processes of `snapshot` below this one.
std::unordered_set<pid_t> own_descendants(const std::vector<ProcStat>& snapshot) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const ProcStat& fields : snapshot) children[fields.ppid].push_back(fields.pid);
  std::unordered_set<pid_t> below;
  std::vector<pid_t> walk{::getpid()};
  while (!walk.empty()) {
    const pid_t parent = walk.back();
    walk.pop_back();
    for (pid_t child : children[parent]) {
      if (below.insert(child).second) walk.push_back(child);
    }
  }
  return below;
}

// `signal` to each member of group or session `id` (with `ours_only`, only
// to those below this process), through a pidfd taken before the member is
// checked again to be that very process in it: a pid that changed hands
// meanwhile is never hit. The number of members signalled.
int signal_scope_members(ChildScope scope, pid_t id, int signal, bool ours_only) {
  const std::vector<ProcStat> snapshot = detail::process_snapshot();
  std::unordered_set<pid_t> below;
  if (ours_only) below = own_descendants(snapshot);
  int signalled = 0;
  for (const ProcStat& member : snapshot) {
    if (!in_scope(member, scope, id) || (ours_only && !below.count(member.pid))) continue;
    int pidfd = detail::open_pidfd(member.pid);
    if (pidfd < 0) continue;
    auto fields = detail::read_proc_stat(member.pid);
    if (fields && in_scope(*fields, scope, id) && fields->start_time == member.start_time &&
        detail::pidfd_signal(pidfd, signal))
      ++signalled;
    ::close(pidfd);
  }
  return signalled;
}

// Pidfds of the processes below the groups led by `leaders` that have left
// those groups (a tool an agent started in a session of its own, as node's
// `detached` does), found through their parents while the parents live.
// Each pidfd is taken, then its process checked again to have the parent
// it was found under, so that a pid that changed hands is never taken.
std::vector<int> strays_below_groups(const std::vector<pid_t>& leaders) {
  std::vector<int> strays;
  if (leaders.empty()) return strays;
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::vector<pid_t> walk;
  for (const ProcStat& fields : detail::process_snapshot()) {
    if (fields.state == 'Z') continue;
    children[fields.ppid].push_back(fields.pid);
    for (pid_t leader : leaders)
      if (fields.pgrp == leader) walk.push_back(fields.pid);
  }
  std::unordered_map<pid_t, bool> seen;
  while (!walk.empty()) {
    const pid_t parent = walk.back();
    walk.pop_back();
    for (pid_t child : children[parent]) {
      if (seen[child]) continue;
      seen[child] = true;
      walk.push_back(child);
      auto fields = detail::read_proc_stat(child);
      if (!fields || std::find(leaders.begin(), leaders.end(), fields->pgrp) != leaders.end())
        continue;  // still in a group the end kills as a whole
      int pidfd = detail::open_pidfd(child);
      if (pidfd < 0) continue;
      auto again = detail::read_proc_stat(child);
      if (again && again->ppid == parent) {
        strays.push_back(pidfd);
      } else {
        ::close(pidfd);
      }
    }
  }
  return strays;
}

// ---- the end at a fatal signal ----
//
// The handler takes no lock and calls only async-signal-safe functions: the
// unreaped children that end with us are mirrored in fixed slots (a child's
// unreaped pid pins the id of the group or session it leads, so a kill(2)
// by that id reaches nothing else). A child entered when the slots are full
// is left to the watcher.

constexpr std::size_t kFatalSlots = 1024;
// How long a fatal signal waits for the watcher's end (its grace and a
// margin) before it kills the recorded groups itself.
constexpr int kFatalWatcherLimitMs = 4000;
constexpr std::array<int, 6> kFatalSignals{SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS};

// (scope << 32) | pid; 0 when free.
std::array<std::atomic<std::uint64_t>, kFatalSlots> fatal_slots{};
std::atomic<pid_t> fatal_owner{0};
std::atomic<bool> fatal_ending{false};

int take_fatal_slot(pid_t pid, ChildScope scope) {
  const std::uint64_t value =
      (static_cast<std::uint64_t>(scope) << 32) | static_cast<std::uint32_t>(pid);
  for (std::size_t i = 0; i < kFatalSlots; ++i) {
    std::uint64_t empty = 0;
    if (fatal_slots[i].compare_exchange_strong(empty, value)) return static_cast<int>(i);
  }
  return -1;
}

void free_fatal_slot(int& slot) {
  if (slot >= 0) fatal_slots[static_cast<std::size_t>(slot)].store(0);
  slot = -1;
}

void on_fatal_signal(int signal) {
  const int saved = errno;
  // A forked copy of this process ends nothing of its parent's.
  if (::getpid() == fatal_owner.load() && !fatal_ending.exchange(true)) {
    detail::watcher_end_now(kFatalWatcherLimitMs);
    for (auto& slot : fatal_slots) {
      const std::uint64_t value = slot.load();
      if (value == 0) continue;
      const auto pid = static_cast<pid_t>(value & 0xffffffffU);
      const auto scope = static_cast<ChildScope>(value >> 32);
      ::kill(scope == ChildScope::process ? pid : -pid, SIGKILL);
    }
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signal, &plain, nullptr);
  // Delivered with the default action once the handler returns (a fault
  // would come again by itself).
  ::raise(signal);
  errno = saved;
}

// Only where nothing else handles the signal: a handler someone installed
// (a runtime that catches its own faults) is left alone.
void install_fatal_end() {
  fatal_owner.store(::getpid());
  for (int signal : kFatalSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    struct sigaction ending {};
    ending.sa_handler = on_fatal_signal;
    sigemptyset(&ending.sa_mask);
    ending.sa_flags = SA_ONSTACK;
    ::sigaction(signal, &ending, nullptr);
  }
}

class Table {
 public:
  static Table& instance() {
    static Table* table = new Table();  // never destroyed: used at exit and by the reaper
    return *table;
  }

  Table() {
    detail::watcher_on_lost([](std::uint64_t lost) { return instance().renew_watcher(lost); });
  }

  // On the link's thread once watcher `lost` has ended: a new one holds
  // every child the table still holds. False: none could start yet.
  bool renew_watcher(std::uint64_t lost) {
    std::lock_guard lock(mutex_);
    const bool needed = std::any_of(entries_.begin(), entries_.end(),
                                    [](const auto& item) { return watched_locked(item.second); });
    switch (detail::watcher_renew(lost, needed)) {
      case detail::WatchLink::fresh:
        tell_all_locked();
        return true;
      case detail::WatchLink::sent:
        return true;
      case detail::WatchLink::down:
        return false;
    }
    return true;
  }

  ChildId add(pid_t pid, ChildEnding ending, bool started_here = false) {
    bool first = false;
    ChildId id = 0;
    {
      std::lock_guard lock(mutex_);
      id = add_locked(pid, ending, false, first);
      // Under the same lock: no search can find the child neither entered
      // nor being started.
      if (started_here) --starting_;
      forget_empty_orphans_locked(false);
    }
    if (first) std::atexit([] { end_all_children(); });
    return id;
  }

  void start_begins() {
    std::lock_guard lock(mutex_);
    ++starting_;
  }

  void start_failed() {
    std::lock_guard lock(mutex_);
    --starting_;
  }

  // With the lock held. `first`: the first child that ends with us, whose
  // caller installs the end at exit.
  ChildId add_locked(pid_t pid, ChildEnding ending, bool adopted, bool& first) {
    if (auto u = unreaped_.find(pid); u != unreaped_.end()) {
      // Taken in as an orphan before the code that started it entered it:
      // that code's entry holds it now.
      if (auto old = entries_.find(u->second); old != entries_.end() && old->second.adopted) {
        unreaped_.erase(u);
        erase_locked(old);
      }
    }
    // The number is handed on: the group or session an earlier child of
    // that number left behind is empty (a number is never reused while a
    // group or session bears it), so it is forgotten.
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->second.pid == pid && it->second.reaped && !it->second.status) erase_locked(it);
      it = next;
    }
    const ChildId id = next_id_++;
    auto& entry = entries_[id];
    entry.pid = pid;
    entry.ending = ending;
    entry.adopted = adopted;
    unreaped_[pid] = id;
    if (owner_ == 0) owner_ = ::getpid();
    if (ending.ends_with_us) {
      first = !at_exit_installed_;
      at_exit_installed_ = true;
      if (first && owner_ == ::getpid()) install_fatal_end();
      entry.fatal_slot = take_fatal_slot(pid, ending.scope);
      tell_watcher_locked(id, entry);
      if (ending_) {
        signal_scope_locked(entry, SIGKILL);
        entry.ended = true;
      }
    }
    search_wake_.notify_all();
    return id;
  }

  // Makes this process a child subreaper (see the header) and starts the
  // search for orphans.
  bool become_subreaper() {
    std::lock_guard lock(mutex_);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    if (subreaper_) return true;
    subreaper_ = true;
    if (owner_ == 0) owner_ = ::getpid();
    own_group_ = ::getpgrp();
    starter_group_ = ::getpgid(::getppid());
    // Stop signals and the like stay with the process's other threads.
    sigset_t quiet, before;
    sigfillset(&quiet);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP})
      sigdelset(&quiet, fault);
    ::pthread_sigmask(SIG_SETMASK, &quiet, &before);
    try {
      std::thread([this] { search_loop(); }).detach();
    } catch (const std::system_error&) {
      // No thread: the end still sweeps.
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
  }

  Result<std::optional<ExitStatus>> reap(ChildId id, int pidfd, bool block) {
    std::lock_guard lock(mutex_);
    return reap_locked(id, pidfd, block);
  }

  Result<std::optional<ExitStatus>> reap_pid(pid_t pid, int pidfd, bool block) {
    std::lock_guard lock(mutex_);
    if (auto u = unreaped_.find(pid); u != unreaped_.end())
      return reap_locked(u->second, pidfd, block);
    // Reaped by the end: the latest entry of that pid holds its status.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->second.pid == pid && it->second.status) return std::optional(*it->second.status);
    }
    return Err(errno_text(ECHILD));
  }

  Result<std::optional<ExitStatus>> reap_locked(ChildId id, int pidfd, bool block) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return Err(errno_text(ECHILD));
    Entry& entry = it->second;
    if (entry.reaped) {
      if (entry.status) return std::optional<ExitStatus>(*entry.status);
      return Err(errno_text(ECHILD));
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    const int options = WEXITED | (block ? 0 : WNOHANG);
    // Kernels before 5.4 know pidfds but not P_PIDFD; by pid is as safe
    // here, since an unreaped child keeps its pid and we hold the lock.
    idtype_t type = pidfd >= 0 ? kTablePidfdType : P_PID;
    id_t target = pidfd >= 0 ? static_cast<id_t>(pidfd) : static_cast<id_t>(entry.pid);
    while (::waitid(type, target, &info, options) != 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && type == kTablePidfdType) {
        type = P_PID;
        target = static_cast<id_t>(entry.pid);
        continue;
      }
      const int code = errno;
      if (code == ECHILD) mark_reaped_locked(it, std::nullopt, false);  // no longer ours
      return Err(errno_text(code));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    const ExitStatus status = table_status_from(info);
    mark_reaped_locked(it, status, false);
    return std::optional<ExitStatus>(status);
  }

  bool signal(ChildId id, int signal) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.reaped) return false;
    return ::kill(it->second.pid, signal) == 0;
  }

  bool signal_scope(ChildId id, int signal) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    return signal_scope_locked(it->second, signal);
  }

  bool scope_live(ChildId id) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    const Entry entry = it->second;
    lock.unlock();  // /proc is read without the lock
    if (entry.ending.scope == ChildScope::process) {
      if (entry.reaped) return false;
      auto stat = detail::read_proc_stat(entry.pid);
      return stat && stat->state != 'Z';
    }
    return !scope_members(entry.ending.scope, entry.pid, false).empty();
  }

  pid_t watcher() {
    std::lock_guard lock(mutex_);
    return detail::watcher_pid();
  }

  std::optional<ChildId> unreaped(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = unreaped_.find(pid);
    if (pid <= 0 || it == unreaped_.end()) return std::nullopt;
    return it->second;
  }

  bool wait_reaped(const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return reaped_.wait_until(lock, deadline, [&] {
      for (pid_t pid : pids) {
        if (unreaped_.count(pid)) return false;
      }
      return true;
    });
  }

  void end_all() {
    std::unique_lock lock(mutex_);
    // A forked copy of this process holds a copy of the table: the children
    // in it are its parent's, not its own.
    if (owner_ != 0 && owner_ != ::getpid()) return;
    ending_ = true;
    // Orphans already handed to us end at once.
    adopt_orphans_locked();
    // Taken before any signal: once their parents are gone they hang from
    // init (or, for a subreaper, from us, where the sweeps below find them).
    std::vector<pid_t> group_leaders;
    for (auto& [id, entry] : entries_) {
      if (!entry.ended && !entry.reaped && entry.ending.scope == ChildScope::group &&
          entry.ending.ends_with_us)
        group_leaders.push_back(entry.pid);
    }
    const std::vector<int> strays = strays_below_groups(group_leaders);
    bool hang_ups = false;
    for (auto& [id, entry] : entries_) {
      if (entry.ended || !entry.ending.hang_up_first || !entry.ending.ends_with_us) continue;
      signal_scope_locked(entry, SIGHUP);
      signal_scope_locked(entry, SIGCONT);
      hang_ups = true;
    }
    if (hang_ups) {
      // What the hung-up sessions and the agents still running start or
      // leave meanwhile is swept as it comes.
      const auto deadline = std::chrono::steady_clock::now() + kEndHangUpGrace;
      while (std::chrono::steady_clock::now() < deadline && hung_up_scopes_live_locked()) {
        reaped_.wait_for(lock, kEndPollStep);
        adopt_orphans_locked();
        reap_adopted_locked();
      }
    }
    for (auto& [id, entry] : entries_) {
      if (entry.ended || !entry.ending.ends_with_us) continue;
      signal_scope_locked(entry, SIGKILL);
      entry.ended = true;
    }
    for (int pidfd : strays) {
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      ::close(pidfd);
    }
    // Killed: reap them here, so that none is left however the process
    // ends next; owners that wait for them get the status seen here. Until
    // the killed scopes are empty and no orphan came since, sweep again:
    // each killed parent hands what it started on to us.
    const auto deadline = std::chrono::steady_clock::now() + kEndReapLimit;
    for (;;) {
      bool left = false;
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        const bool ends = it->second.ending.ends_with_us;
        if (!it->second.reaped && (ends || it->second.adopted) && !reap_now_locked(it, true) &&
            ends)
          left = true;
        it = next;
      }
      if (!left) left = ended_scopes_live_locked();
      const bool more = adopt_orphans_locked();
      if ((!left && !more) || std::chrono::steady_clock::now() >= deadline) break;
      reaped_.wait_for(lock, kEndPollStep);
    }
  }

 private:
  struct Entry {
    pid_t pid = 0;
    ChildEnding ending;
    bool reaped = false;
    bool ended = false;    // the end has killed its scope
    bool adopted = false;  // an orphan taken in: only the table reaps it
    int fatal_slot = -1;
    // Set when the end reaped it: its owner gets it from here.
    std::optional<ExitStatus> status;
  };
  using Iterator = std::map<ChildId, Entry>::iterator;

  // With the lock held.
  bool signal_scope_locked(Entry& entry, int signal) {
    const ChildScope scope = entry.ending.scope;
    if (!entry.reaped) {
      // The unreaped child holds its pid, and with it the id of the group
      // or session it leads.
      if (scope == ChildScope::process) return ::kill(entry.pid, signal) == 0;
      if (scope == ChildScope::group) return ::kill(-entry.pid, signal) == 0;
      return signal_scope_members(scope, entry.pid, signal, false) > 0;
    }
    if (scope == ChildScope::process) return false;
    // Once the leader is reaped its number can pass to someone else's group
    // as soon as its own has emptied. A subreaper has every process its
    // children started below it: only those are ours.
    return signal_scope_members(scope, entry.pid, signal, subreaper_) > 0;
  }

  // With the lock held: true while a hung-up session or group still has a
  // process that is not a zombie.
  bool hung_up_scopes_live_locked() {
    for (auto& [id, entry] : entries_) {
      if (entry.ended || !entry.ending.hang_up_first || !entry.ending.ends_with_us) continue;
      if (entry.ending.scope == ChildScope::process) {
        if (!entry.reaped && ::kill(entry.pid, 0) == 0) return true;
        continue;
      }
      if (!scope_members(entry.ending.scope, entry.pid, false).empty()) return true;
    }
    return false;
  }

  // With the lock held. A child reaped by its owner leaves the table at once
  // when nothing it led is left; one the end reaped stays for its owner.
  void mark_reaped_locked(Iterator it, std::optional<ExitStatus> status, bool by_end) {
    Entry& entry = it->second;
    entry.reaped = true;
    free_fatal_slot(entry.fatal_slot);
    if (by_end) entry.status = status;
    if (auto u = unreaped_.find(entry.pid); u != unreaped_.end() && u->second == it->first)
      unreaped_.erase(u);
    reaped_.notify_all();
    if (entry.adopted) {
      // No one waits for an orphan's status.
      erase_locked(it);
      return;
    }
    const bool has_members = scope_has_members(entry);
    if (!entry.ending.ends_with_us && has_members) {
      // What it started is not ours either: orphans from there are reaped
      // but not ended.
      spared_.push_back({entry.ending.scope, entry.pid});
    }
    if (!by_end && (!entry.ending.ends_with_us || !has_members)) erase_locked(it);
  }

  // With the lock held: the entry leaves the table, and the watcher forgets it.
  void erase_locked(Iterator it) {
    free_fatal_slot(it->second.fatal_slot);
    if (it->second.ending.ends_with_us) detail::watcher_forget(it->first);
    entries_.erase(it);
  }

  // With the lock held: the watcher learns of a new child. A watcher that
  // starts afresh (the first, or one after its predecessor was killed)
  // learns of every child the table still holds.
  void tell_watcher_locked(ChildId id, const Entry& entry) {
    if (detail::watcher_add(id, entry.pid, entry.ending) == detail::WatchLink::fresh)
      tell_all_locked();
  }

  // A child a watcher must hold. A reaped child's pid is no longer its own:
  // only unreaped ones are handed on, by pidfd.
  static bool watched_locked(const Entry& entry) {
    return entry.ending.ends_with_us && !entry.ended && !entry.reaped;
  }

  // With the lock held: a fresh watcher learns of every child the table
  // holds. Told again from the start when it too was replaced meanwhile.
  void tell_all_locked() {
    for (int round = 0; round < 3; ++round) {
      bool replaced = false;
      for (const auto& [id, entry] : entries_) {
        if (!watched_locked(entry)) continue;
        if (detail::watcher_add(id, entry.pid, entry.ending) == detail::WatchLink::fresh) {
          replaced = true;
          break;
        }
      }
      if (!replaced) return;
    }
  }

  // The group or session of a reaped child still has members. A group is
  // asked with signal 0; a session by reading /proc.
  static bool scope_has_members(const Entry& entry) {
    switch (entry.ending.scope) {
      case ChildScope::process:
        return false;
      case ChildScope::group:
        return ::kill(-entry.pid, 0) == 0 || errno == EPERM;
      case ChildScope::session:
        return !scope_members(ChildScope::session, entry.pid, true).empty();
    }
    return false;
  }

  // With the lock held: forgets reaped children whose group or session has
  // emptied, so that a number handed on is not kept. Sessions (a whole
  // /proc read) are checked at most every kOrphanCheckEvery; groups at each
  // call with `groups_now`.
  void forget_empty_orphans_locked(bool groups_now) {
    const auto now = std::chrono::steady_clock::now();
    const bool all = now - last_orphan_check_ >= kOrphanCheckEvery;
    if (!all && !groups_now) return;
    if (all) last_orphan_check_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& entry = it->second;
      auto next = std::next(it);
      if (entry.reaped && !entry.status && (all || entry.ending.scope == ChildScope::group) &&
          !scope_has_members(entry))
        erase_locked(it);
      it = next;
    }
    if (all) {
      std::erase_if(spared_, [](const std::pair<ChildScope, pid_t>& scope) {
        Entry gone;
        gone.ending.scope = scope.first;
        gone.pid = scope.second;
        return !scope_has_members(gone);
      });
    }
  }

  // ---- orphans (a child subreaper only) ----

  // The search: every kOrphanSearchEvery while this process has children
  // or remembers what they left.
  void search_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      search_wake_.wait(lock, [&] { return saw_children_ || !entries_.empty(); });
      const auto at = std::chrono::steady_clock::now() + kOrphanSearchEvery;
      while (search_wake_.wait_until(lock, at) != std::cv_status::timeout) {
      }
      adopt_orphans_locked();
      reap_adopted_locked();
      forget_empty_orphans_locked(true);
    }
  }

  // With the lock held: an orphan from what a child that is not ours to end
  // started.
  bool spared_locked(const ProcStat& fields) const {
    auto matches = [&](ChildScope scope, pid_t id) {
      return (scope == ChildScope::group && fields.pgrp == id) ||
             (scope == ChildScope::session && fields.session == id);
    };
    for (const auto& [scope, id] : spared_) {
      if (matches(scope, id)) return true;
    }
    for (const auto& [id, entry] : entries_) {
      if (!entry.ending.ends_with_us && !entry.adopted && matches(entry.ending.scope, entry.pid))
        return true;
    }
    return false;
  }

  // With the lock held: takes in the processes handed to this process since
  // their parents ended (each seen twice, at one search and the next, so
  // that a child just started is entered by the code that started it
  // first; once the end has begun at once, and ended at once). Spared: our
  // own process group (children that are not entered here, such as a
  // toolkit's helpers), that of the program that started us, and watchers.
  // True when one was taken in.
  bool adopt_orphans_locked() {
    const pid_t self = ::getpid();
    if (!subreaper_ || owner_ != self) return false;
    // A child being started is not entered yet and looks like an orphan:
    // no search counts while one is (its starter may be held up longer than
    // two searches on a busy machine, and a quick child would then be
    // reaped here before its starter took it). The sightings of the last
    // search that counted stand; once the end has begun, everything is
    // taken in at once anyway.
    if (starting_ > 0 && !ending_) return false;
    bool adopted = false;
    bool any_child = false;
    std::unordered_map<pid_t, unsigned long long> sighted;
    for (pid_t pid : detail::own_children()) {
      if (detail::is_watcher(pid)) continue;
      any_child = true;
      if (unreaped_.count(pid)) continue;
      auto fields = detail::read_proc_stat(pid);
      if (!fields || fields->ppid != self) continue;
      if (fields->pgrp == own_group_ || fields->pgrp == starter_group_) continue;
      if (!ending_) {
        auto seen = sighted_.find(pid);
        if (seen == sighted_.end() || seen->second != fields->start_time) {
          sighted.emplace(pid, fields->start_time);
          continue;
        }
      }
      bool first = false;
      add_locked(pid, ChildEnding{ChildScope::process, false, !spared_locked(*fields)}, true,
                 first);
      if (first) std::atexit([] { end_all_children(); });
      adopted = true;
    }
    sighted_ = std::move(sighted);
    saw_children_ = any_child;
    return adopted;
  }

  // With the lock held: reaps the orphans taken in that have ended.
  void reap_adopted_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->second.adopted && !it->second.reaped) reap_now_locked(it, false);
      it = next;
    }
  }

  // With the lock held: reaps the entry's child if it has ended; false
  // while it runs.
  bool reap_now_locked(Iterator it, bool by_end) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    const int rc = ::waitid(P_PID, static_cast<id_t>(it->second.pid), &info, WEXITED | WNOHANG);
    if (rc == 0 && info.si_pid != 0) {
      mark_reaped_locked(it, table_status_from(info), by_end);
      return true;
    }
    if (rc != 0 && errno == ECHILD) {
      mark_reaped_locked(it, std::nullopt, by_end);
      return true;
    }
    return false;
  }

  // With the lock held: a process of a scope the end has killed is still
  // there (zombies aside; once its leader is reaped, only those below a
  // subreaper count).
  bool ended_scopes_live_locked() {
    std::vector<const Entry*> scopes;
    for (const auto& [id, entry] : entries_) {
      if (entry.ended && entry.ending.ends_with_us && entry.ending.scope != ChildScope::process)
        scopes.push_back(&entry);
    }
    if (scopes.empty()) return false;
    const std::vector<ProcStat> snapshot = detail::process_snapshot();
    std::unordered_set<pid_t> below;
    if (subreaper_) below = own_descendants(snapshot);
    for (const ProcStat& fields : snapshot) {
      if (fields.state == 'Z') continue;
      for (const Entry* entry : scopes) {
        if (in_scope(fields, entry->ending.scope, entry->pid) &&
            (!entry->reaped || !subreaper_ || below.count(fields.pid)))
          return true;
      }
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable reaped_;
  std::condition_variable search_wake_;
  std::map<ChildId, Entry> entries_;
  std::unordered_map<pid_t, ChildId> unreaped_;
  ChildId next_id_ = 1;
  pid_t owner_ = 0;
  bool ending_ = false;
  bool at_exit_installed_ = false;
  std::chrono::steady_clock::time_point last_orphan_check_{};
  // A child subreaper: orphans of what its children started come to it.
  bool subreaper_ = false;
  pid_t own_group_ = 0;
  pid_t starter_group_ = 0;
  // Children being started and not entered yet (`ChildStart`).
  int starting_ = 0;
  // Orphans seen at the last search and not taken in yet, with their start
  // times.
  std::unordered_map<pid_t, unsigned long long> sighted_;
  // The last search found a child of ours.
  bool saw_children_ = false;
  // Groups and sessions of reaped children that are not ours to end, while
  // they have members.
  std::vector<std::pair<ChildScope, pid_t>> spared_;
};

}  // namespace

ChildId register_child(pid_t pid, ChildEnding ending) { return Table::instance().add(pid, ending); }

namespace {
std::atomic<std::int64_t> child_entry_delay_ms{0};
}  // namespace

ChildStart::ChildStart() { Table::instance().start_begins(); }

ChildStart::~ChildStart() {
  if (!entered_) Table::instance().start_failed();
}

ChildId ChildStart::enter(pid_t pid, ChildEnding ending) {
  if (const auto delay = child_entry_delay_ms.load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  entered_ = true;
  return Table::instance().add(pid, ending, true);
}

namespace detail {
void set_child_entry_delay(std::chrono::milliseconds delay) {
  child_entry_delay_ms.store(delay.count());
}
}  // namespace detail

Result<std::optional<ExitStatus>> reap_child(ChildId id, int pidfd, bool block) {
  return Table::instance().reap(id, pidfd, block);
}

Result<std::optional<ExitStatus>> reap_child_pid(pid_t pid, int pidfd, bool block) {
  return Table::instance().reap_pid(pid, pidfd, block);
}

bool signal_child(ChildId id, int signal) { return Table::instance().signal(id, signal); }

bool signal_child_scope(ChildId id, int signal) {
  return Table::instance().signal_scope(id, signal);
}

bool child_scope_live(ChildId id) { return Table::instance().scope_live(id); }

std::optional<ChildId> unreaped_child(pid_t pid) { return Table::instance().unreaped(pid); }

bool wait_pids_reaped(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  return Table::instance().wait_reaped(pids, std::chrono::steady_clock::now() + limit);
}

void end_all_children() { Table::instance().end_all(); }

pid_t child_watcher_pid() { return Table::instance().watcher(); }

bool become_child_subreaper() { return Table::instance().become_subreaper(); }

void run_below_child_watcher() { detail::run_below_watcher(); }

}  // namespace velkor
