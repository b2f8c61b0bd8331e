#include "util/child_table.h"

#include <fcntl.h>
#include <signal.h>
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
#include <unordered_map>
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
// How often remembered groups of reaped children are checked for members.
constexpr std::chrono::seconds kOrphanCheckEvery{2};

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

// `signal` to each member of group or session `id`, through a pidfd taken
// before the member is checked again to be in it: a pid that changed hands
// meanwhile is never hit. The number of members signalled.
int signal_scope_members(ChildScope scope, pid_t id, int signal) {
  int signalled = 0;
  for (pid_t member : scope_members(scope, id, true)) {
    int pidfd = detail::open_pidfd(member);
    if (pidfd < 0) continue;
    auto fields = detail::read_proc_stat(member);
    if (fields && in_scope(*fields, scope, id) && detail::pidfd_signal(pidfd, signal)) ++signalled;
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

  ChildId add(pid_t pid, ChildEnding ending) {
    bool first = false;
    ChildId id = 0;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
      auto& entry = entries_[id];
      entry.pid = pid;
      entry.ending = ending;
      unreaped_[pid] = id;
      if (owner_ == 0) owner_ = ::getpid();
      if (ending.ends_with_us) {
        first = !at_exit_installed_;
        at_exit_installed_ = true;
        if (first && owner_ == ::getpid()) install_fatal_end();
        entry.fatal_slot = take_fatal_slot(pid, ending.scope);
        tell_watcher_locked(id, entry);
        if (ending_) signal_scope_locked(entry, SIGKILL);
      }
      forget_empty_orphans_locked();
    }
    if (first) std::atexit([] { end_all_children(); });
    return id;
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
    // Taken before any signal: once their parents are gone they hang from
    // init, where nothing names them as ours any more.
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
      const auto deadline = std::chrono::steady_clock::now() + kEndHangUpGrace;
      while (std::chrono::steady_clock::now() < deadline && hung_up_scopes_live_locked()) {
        reaped_.wait_for(lock, kEndPollStep);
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
    // ends next. Owners that wait for them get the status seen here.
    const auto deadline = std::chrono::steady_clock::now() + kEndReapLimit;
    for (;;) {
      bool left = false;
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (!it->second.reaped && it->second.ending.ends_with_us) {
          siginfo_t info;
          std::memset(&info, 0, sizeof info);
          const int rc =
              ::waitid(P_PID, static_cast<id_t>(it->second.pid), &info, WEXITED | WNOHANG);
          if (rc == 0 && info.si_pid != 0) {
            mark_reaped_locked(it, table_status_from(info), true);
          } else if (rc != 0 && errno == ECHILD) {
            mark_reaped_locked(it, std::nullopt, true);
          } else {
            left = true;
          }
        }
        it = next;
      }
      if (!left || std::chrono::steady_clock::now() >= deadline) break;
      reaped_.wait_for(lock, kEndPollStep);
    }
  }

 private:
  struct Entry {
    pid_t pid = 0;
    ChildEnding ending;
    bool reaped = false;
    bool ended = false;  // the end has killed its scope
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
      return signal_scope_members(scope, entry.pid, signal) > 0;
    }
    if (scope == ChildScope::process) return false;
    return signal_scope_members(scope, entry.pid, signal) > 0;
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
    if (!by_end && (!entry.ending.ends_with_us || !scope_has_members(entry))) erase_locked(it);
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
  // emptied, checked now and then, so that a number handed on is not kept.
  void forget_empty_orphans_locked() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_orphan_check_ < kOrphanCheckEvery) return;
    last_orphan_check_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& entry = it->second;
      if (entry.reaped && !entry.status && !scope_has_members(entry)) {
        auto next = std::next(it);
        erase_locked(it);
        it = next;
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable reaped_;
  std::map<ChildId, Entry> entries_;
  std::unordered_map<pid_t, ChildId> unreaped_;
  ChildId next_id_ = 1;
  pid_t owner_ = 0;
  bool ending_ = false;
  bool at_exit_installed_ = false;
  std::chrono::steady_clock::time_point last_orphan_check_{};
};

}  // namespace

ChildId register_child(pid_t pid, ChildEnding ending) { return Table::instance().add(pid, ending); }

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

}  // namespace velkor
