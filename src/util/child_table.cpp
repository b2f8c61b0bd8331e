#include "util/child_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// One line of /proc/<pid>/stat, the fields the table needs.
struct StatFields {
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

std::optional<StatFields> read_stat_fields(const char* pid_text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  // "pid (command) state ppid pgrp session ...": the command may hold
  // blanks and ')'.
  const char* close = std::strrchr(buffer, ')');
  long ppid = 0, pgrp = 0, session = 0;
  StatFields fields;
  if (!close ||
      std::sscanf(close + 1, " %c %ld %ld %ld", &fields.state, &ppid, &pgrp, &session) != 4)
    return std::nullopt;
  fields.ppid = static_cast<pid_t>(ppid);
  fields.pgrp = static_cast<pid_t>(pgrp);
  fields.session = static_cast<pid_t>(session);
  return fields;
}

bool in_scope(const StatFields& fields, ChildScope scope, pid_t id) {
  return scope == ChildScope::session ? fields.session == id : fields.pgrp == id;
}

// Calls `visit(pid, fields)` for each process /proc shows now.
template <typename Visit>
void for_each_process(Visit visit) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (struct dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    if (auto fields = read_stat_fields(name)) visit(static_cast<pid_t>(std::atol(name)), *fields);
  }
  ::closedir(proc);
}

// The processes of group or session `id` as /proc shows them now; zombies
// only with `with_zombies`.
std::vector<pid_t> scope_members(ChildScope scope, pid_t id, bool with_zombies) {
  std::vector<pid_t> members;
  for_each_process([&](pid_t pid, const StatFields& fields) {
    if (!in_scope(fields, scope, id)) return;
    if (!with_zombies && fields.state == 'Z') return;
    members.push_back(pid);
  });
  return members;
}

// `signal` to each member of group or session `id`, through a pidfd taken
// before the member is checked again to be in it: a pid that changed hands
// meanwhile is never hit. The number of members signalled.
int signal_scope_members(ChildScope scope, pid_t id, int signal) {
  int signalled = 0;
  for (pid_t member : scope_members(scope, id, true)) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, member, 0));
    if (pidfd < 0) continue;
    const std::string text = std::to_string(member);
    auto fields = read_stat_fields(text.c_str());
    if (fields && in_scope(*fields, scope, id) &&
        ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0)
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
  for_each_process([&](pid_t pid, const StatFields& fields) {
    if (fields.state == 'Z') return;
    children[fields.ppid].push_back(pid);
    for (pid_t leader : leaders)
      if (fields.pgrp == leader) walk.push_back(pid);
  });
  std::unordered_map<pid_t, bool> seen;
  while (!walk.empty()) {
    const pid_t parent = walk.back();
    walk.pop_back();
    for (pid_t child : children[parent]) {
      if (seen[child]) continue;
      seen[child] = true;
      walk.push_back(child);
      const std::string text = std::to_string(child);
      auto fields = read_stat_fields(text.c_str());
      if (!fields || std::find(leaders.begin(), leaders.end(), fields->pgrp) != leaders.end())
        continue;  // still in a group the end kills as a whole
      int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
      if (pidfd < 0) continue;
      auto again = read_stat_fields(text.c_str());
      if (again && again->ppid == parent) {
        strays.push_back(pidfd);
      } else {
        ::close(pidfd);
      }
    }
  }
  return strays;
}

class Table {
 public:
  static Table& instance() {
    static Table* table = new Table();  // never destroyed: used at exit and by the reaper
    return *table;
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
      first = !at_exit_installed_;
      at_exit_installed_ = true;
      if (ending_) signal_scope_locked(entry, SIGKILL);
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
      if (!entry.ended && !entry.reaped && entry.ending.scope == ChildScope::group)
        group_leaders.push_back(entry.pid);
    }
    const std::vector<int> strays = strays_below_groups(group_leaders);
    bool hang_ups = false;
    for (auto& [id, entry] : entries_) {
      if (entry.ended || !entry.ending.hang_up_first) continue;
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
      if (entry.ended) continue;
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
        if (!it->second.reaped) {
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
      if (entry.ended || !entry.ending.hang_up_first) continue;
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
    if (by_end) entry.status = status;
    if (auto u = unreaped_.find(entry.pid); u != unreaped_.end() && u->second == it->first)
      unreaped_.erase(u);
    reaped_.notify_all();
    if (!by_end && !scope_has_members(entry)) entries_.erase(it);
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
        it = entries_.erase(it);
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

std::optional<ChildId> unreaped_child(pid_t pid) { return Table::instance().unreaped(pid); }

bool wait_pids_reaped(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  return Table::instance().wait_reaped(pids, std::chrono::steady_clock::now() + limit);
}

void end_all_children() { Table::instance().end_all(); }

}  // namespace velkor
