#include "util/detail/child_watcher_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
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
  // Another child watcher (one the program started, handed here with its
  // children): it ends what it holds within the same grace, so it is left
  // to do so and only killed with the rest.
  bool watcher = false;
};

// Whether process `pid` is a child watcher, by the name it gives itself.
bool named_watcher(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[32] = {};
  const ssize_t n = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view text(name, static_cast<std::size_t>(n));
  if (text.back() == '\n') text.remove_suffix(1);
  return text == kChildWatcherComm;
}

// Reaps the children of this process that have ended; the pid of
// `program` among them is given its status in `status`.
void reap_own_children(pid_t program = 0, int* status = nullptr, bool* program_ended = nullptr) {
  for (;;) {
    int wstatus = 0;
    const pid_t pid = ::waitpid(-1, &wstatus, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return;
    if (pid == program && status && program_ended) {
      *status = wstatus;
      *program_ended = true;
    }
  }
}

// Pidfds of every live process in the watched scopes (a child alone, a
// group, a session) and of every process below them that left them, each
// checked again after its pidfd was taken, so that a pid that changed hands
// is never taken.
// With `below_self`, every process below this one as well (a watcher
// above a program: what the kernel handed here).
std::vector<Target> collect_targets(const std::map<std::uint64_t, Watched>& watched,
                                    bool below_self) {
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
  if (below_self) {
    for (const ProcStat* child : children[::getpid()]) {
      if (seen.insert(child->pid).second) found.push_back(child);
    }
  }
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
      const bool watcher = below_self && stray && p.ppid == ::getpid() && named_watcher(p.pid);
      targets.push_back({pidfd, !stray && hang_up_of(p), p.pid, watcher});
    } else {
      ::close(pidfd);
    }
  }
  return targets;
}

// Ends everything the watched children hold (with `below_self`, and
// everything below this process); see the header.
void end_watched(const std::map<std::uint64_t, Watched>& watched, bool below_self) {
  if (watched.empty() && !below_self) return;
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
  std::vector<Target> targets = collect_targets(watched, below_self);
  if (targets.empty()) return;
  for (const Target& t : targets)
    if (!t.watcher) pidfd_signal(t.pidfd, SIGSTOP);
  for (const Target& t : targets) {
    if (t.watcher) continue;
    pidfd_signal(t.pidfd, t.hang_up ? SIGHUP : SIGTERM);
    pidfd_signal(t.pidfd, SIGCONT);
  }
  const auto deadline = std::chrono::steady_clock::now() + kWatcherGrace;
  auto all_ended = [&] {
    return std::all_of(targets.begin(), targets.end(),
                       [](const Target& t) { return pidfd_exited(t.pidfd); });
  };
  while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
    // What ends here is reaped at once, so that it counts as ended.
    if (below_self) reap_own_children();
    std::this_thread::sleep_for(kWatcherPollStep);
  }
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
    for (const Target& t : collect_targets(watched, below_self)) {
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

// How long the watcher above a program waits, once everything below it
// was killed, for the last of it to be reaped.
constexpr std::chrono::milliseconds kAboveReapLimit{5000};

// Says on the hello descriptor that the watcher above a program runs.
void say_hello() {
  struct stat st {};
  if (::fstat(kWatcherAboveHelloFd, &st) != 0) return;
  if (S_ISFIFO(st.st_mode)) {
    const char hello = 1;
    while (::write(kWatcherAboveHelloFd, &hello, 1) < 0 && errno == EINTR) {
    }
  }
  ::close(kWatcherAboveHelloFd);
}

// Ends this process as `status` says the program ended.
int end_as(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (!WIFSIGNALED(status)) return 1;
  const int signal = WTERMSIG(status);
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);  // the program's core is the one that matters
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), signal);
  return 128 + signal;
}

}  // namespace

int watcher_role(int argc, const char* const* argv) {
  if ((argc != 2 && argc != 4) || !argv[0] || !argv[1] ||
      std::strcmp(argv[0], kChildWatcherArgv0) != 0 || std::strcmp(argv[1], kChildWatcherFlag) != 0)
    return -1;
  if (argc == 2) return 0;
  if (!argv[2] || !argv[3] || std::strcmp(argv[2], kChildWatcherProgramFlag) != 0) return -1;
  char* end = nullptr;
  const long pid = std::strtol(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0' || pid <= 1 || pid > INT32_MAX) return -1;
  return static_cast<int>(pid);
}

int run_watcher_above(int program) {
  for (int sig : {SIGPIPE, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);  // an inherited SIG_IGN would reap the program unseen
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT})
    sigaddset(&waited, sig);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  ::close_range(kWatcherAboveHelloFd + 1, ~0U, 0);
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  say_hello();
  int status = 0;
  bool ended = false;
  // A SIGCHLD that came before the mask was set is not lost: look first.
  reap_own_children(program, &status, &ended);
  while (!ended) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      reap_own_children(program, &status, &ended);
      continue;
    }
    // What a terminal sends goes to its whole foreground group, this
    // process's: the program's group gets it in the same way, as does a
    // continue after a stop. Another signal sent to this process is meant
    // for the program alone.
    const pid_t to = info.si_code == SI_KERNEL || sig == SIGCONT ? -program : program;
    ::kill(to, sig);
    if (sig == SIGTSTP) ::kill(::getpid(), SIGSTOP);  // the shell sees the job stop
  }
  end_watched({}, true);
  const auto deadline = std::chrono::steady_clock::now() + kAboveReapLimit;
  for (;;) {
    reap_own_children();
    if (detail::own_children().empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kWatcherPollStep);
  }
  return end_as(status);
}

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
        end_watched(watched, false);
        const char done = 1;
        (void)::send(link, &done, 1, MSG_NOSIGNAL);
        break;
      }
    }
  }
  end_watched(watched, false);
  return 0;
}

}  // namespace velkor::detail
