#include "util/detail/child_watcher_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/detail/proc_scan.h"

namespace velkor::detail {

namespace {

// How long the members get between SIGTERM (git removes its lock files) and
// SIGKILL.
constexpr std::chrono::milliseconds kWatcherGrace{2000};
constexpr std::chrono::milliseconds kWatcherPollStep{20};

struct Watched {
  WatchScope scope = WatchScope::group;
  pid_t pid = 0;
  int pidfd = -1;
  bool hang_up = false;
};

struct Target {
  int pidfd = -1;
  bool hang_up = false;
  pid_t pid = 0;
};

// Pidfds of every live process in the watched scopes (a child alone, a
// group, a session) and of every process below them that left them, each
// checked again after its pidfd was taken, so that a pid that changed hands
// is never taken.
std::vector<Target> collect_targets(const std::map<std::uint64_t, Watched>& watched) {
  std::unordered_map<pid_t, bool> groups, sessions;  // id -> hang up first
  std::unordered_map<pid_t, int> alone;              // pid -> its pidfd
  std::vector<Target> targets;
  for (const auto& [id, w] : watched) {
    if (w.scope != WatchScope::process) {
      (w.scope == WatchScope::group ? groups : sessions)[w.pid] = w.hang_up;
    } else if (pidfd_signal(w.pidfd, 0) && !pidfd_exited(w.pidfd)) {
      // Held since it started: that very process.
      const int copy = ::fcntl(w.pidfd, F_DUPFD_CLOEXEC, 3);
      if (copy >= 0) targets.push_back({copy, w.hang_up, w.pid});
      alone[w.pid] = w.pidfd;
    }
  }
  const std::vector<ProcStat> snapshot = process_snapshot();
  std::unordered_map<pid_t, std::vector<const ProcStat*>> children;
  std::vector<const ProcStat*> found;  // members first, then what left them
  std::unordered_set<pid_t> seen;
  auto in_scopes = [&](const ProcStat& p) {
    return groups.count(p.pgrp) > 0 || sessions.count(p.session) > 0;
  };
  for (const ProcStat& p : snapshot) {
    children[p.ppid].push_back(&p);
    if (in_scopes(p) || alone.count(p.pid)) {
      found.push_back(&p);
      seen.insert(p.pid);
    }
  }
  const std::size_t members = found.size();
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const ProcStat* child : children[found[i]->pid]) {
      if (seen.insert(child->pid).second) found.push_back(child);
    }
  }
  auto hang_up_of = [&](const ProcStat& p) {
    if (auto g = groups.find(p.pgrp); g != groups.end()) return g->second;
    if (auto s = sessions.find(p.session); s != sessions.end()) return s->second;
    return false;
  };
  for (std::size_t i = 0; i < found.size(); ++i) {
    const ProcStat& p = *found[i];
    const bool stray = i >= members;
    if (p.state == 'Z' || (!stray && !in_scopes(p))) continue;
    const int pidfd = open_pidfd(p.pid);
    if (pidfd < 0) continue;
    auto again = read_proc_stat(p.pid);
    const bool same =
        again && again->state != 'Z' && (stray ? again->ppid == p.ppid : in_scopes(*again));
    if (same) {
      targets.push_back({pidfd, !stray && hang_up_of(p), p.pid});
    } else {
      ::close(pidfd);
    }
  }
  return targets;
}

// Ends everything the watched children hold; see the header.
void end_watched(const std::map<std::uint64_t, Watched>& watched) {
  if (watched.empty()) return;
  // Frozen first, while each leader's pid pins its group's id: nothing runs
  // away or reacts to its neighbours' end while the members are found.
  for (const auto& [id, w] : watched) {
    if (!pidfd_signal(w.pidfd, 0)) continue;
    if (w.scope == WatchScope::process) {
      pidfd_signal(w.pidfd, SIGSTOP);
    } else {
      ::kill(-w.pid, SIGSTOP);
    }
  }
  std::vector<Target> targets = collect_targets(watched);
  if (targets.empty()) return;
  for (const Target& t : targets) pidfd_signal(t.pidfd, SIGSTOP);
  for (const Target& t : targets) {
    pidfd_signal(t.pidfd, t.hang_up ? SIGHUP : SIGTERM);
    pidfd_signal(t.pidfd, SIGCONT);
  }
  const auto deadline = std::chrono::steady_clock::now() + kWatcherGrace;
  auto all_ended = [&] {
    return std::all_of(targets.begin(), targets.end(),
                       [](const Target& t) { return pidfd_exited(t.pidfd); });
  };
  while (!all_ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kWatcherPollStep);
  // What ignored its signal is stopped again, and what it started meanwhile
  // with it, round after round until a round finds nothing new: once all of
  // them are stopped none can start another, so nothing is born between the
  // last look and the SIGKILL.
  for (const Target& t : targets) pidfd_signal(t.pidfd, SIGSTOP);
  std::unordered_set<pid_t> held;
  for (const Target& t : targets) held.insert(t.pid);
  constexpr int kWatcherStopRounds = 64;
  for (int round = 0; round < kWatcherStopRounds; ++round) {
    bool fresh = false;
    for (const Target& t : collect_targets(watched)) {
      if (held.insert(t.pid).second) {
        pidfd_signal(t.pidfd, SIGSTOP);
        targets.push_back(t);
        fresh = true;
      } else {
        ::close(t.pidfd);
      }
    }
    if (!fresh) break;
  }
  for (const Target& t : targets) {
    pidfd_signal(t.pidfd, SIGKILL);
    ::close(t.pidfd);
  }
}

}  // namespace

int run_child_watcher(int link) {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::signal(sig, SIG_IGN);
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::map<std::uint64_t, Watched> watched;
  auto forget = [&](std::uint64_t id) {
    if (auto it = watched.find(id); it != watched.end()) {
      ::close(it->second.pidfd);
      watched.erase(it);
    }
  };
  for (;;) {
    WatchMessage message;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec part{&message, sizeof message};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(link, &header, MSG_CMSG_CLOEXEC);
    // A passing shortage is not the end of the process that started us.
    if (n < 0 && (errno == EINTR || errno == ENOMEM || errno == ENOBUFS)) continue;
    int pidfd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); n > 0 && c; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
    }
    if (n <= 0) break;  // the process that started us is gone
    if (n != static_cast<ssize_t>(sizeof message)) {
      if (pidfd >= 0) ::close(pidfd);
      continue;
    }
    switch (message.op) {
      case WatchOp::add:
        forget(message.id);
        if (pidfd >= 0) {
          watched[message.id] = Watched{static_cast<WatchScope>(message.scope), message.pid, pidfd,
                                        message.hang_up != 0};
        }
        break;
      case WatchOp::forget:
        forget(message.id);
        break;
      case WatchOp::end_now: {
        end_watched(watched);
        const char done = 1;
        (void)::send(link, &done, 1, MSG_NOSIGNAL);
        break;
      }
    }
  }
  end_watched(watched);
  return 0;
}

}  // namespace velkor::detail
