#include "util/child_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/detail/proc_scan.h"

extern char** environ;

namespace velkor::detail {

namespace {

// How the watcher is known before `main`: both its argv[0] and its one
// argument. Neither holds the program's name, so a user's `pkill -f` of the
// app leaves it alone.
constexpr const char* kWatcherName = "Velkor Drom child watcher";
constexpr const char* kWatcherFlag = "--watch-children";
// Its process name (at most 15 bytes), which `pkill`, `killall` and `top`
// show: the kernel would give it that of the file it was started from.
constexpr const char* kWatcherComm = "child-watcher";
// How long the members get between SIGTERM (git removes its lock files) and
// SIGKILL.
constexpr std::chrono::milliseconds kWatcherGrace{2000};
constexpr std::chrono::milliseconds kWatcherPollStep{20};

enum class Op : std::uint32_t { add = 1, forget = 2, end_now = 3 };

// One message on the socket; an `add` carries the child's pidfd.
struct WatchMessage {
  Op op = Op::add;
  std::uint32_t scope = 0;
  std::uint64_t id = 0;
  std::int32_t pid = 0;
  std::uint32_t hang_up = 0;
};

// ---- the watcher process ----

struct Watched {
  ChildScope scope = ChildScope::group;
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
    if (w.scope != ChildScope::process) {
      (w.scope == ChildScope::group ? groups : sessions)[w.pid] = w.hang_up;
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
    if (w.scope == ChildScope::process) {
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

int run_watcher(int link) {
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
      case Op::add:
        forget(message.id);
        if (pidfd >= 0) {
          watched[message.id] = Watched{static_cast<ChildScope>(message.scope), message.pid, pidfd,
                                        message.hang_up != 0};
        }
        break;
      case Op::forget:
        forget(message.id);
        break;
      case Op::end_now: {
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

// Before any static object of the program is made: a watcher runs nothing
// of the program it was started from.
__attribute__((constructor(101))) void velkor_child_watcher_entry(int argc, char** argv, char**) {
  if (argc != 2 || !argv[0] || !argv[1] || std::strcmp(argv[0], kWatcherName) != 0 ||
      std::strcmp(argv[1], kWatcherFlag) != 0)
    return;
  ::prctl(PR_SET_NAME, kWatcherComm, 0, 0, 0);
  ::_exit(run_watcher(0));
}

// ---- this process's end of the link ----
//
// Changed with the table's lock held; the fatal-signal handler reads the
// atomics.

std::atomic<int> link_fd{-1};
std::atomic<pid_t> link_owner{0};
pid_t link_watcher = 0;
// The number of the current watcher (they are counted as they start), and
// whether a thread of the link waits for its end and reaps it.
std::uint64_t link_generation = 0;
bool link_monitored = false;
std::atomic<WatcherLost> lost_handler{nullptr};
// After a start failed, the next try waits this long: a spawn never pays
// for a watcher that cannot start.
constexpr std::chrono::seconds kRetryStartAfter{5};
std::chrono::steady_clock::time_point failed_start{};
bool start_failed = false;
// A watcher put in place of one that ended comes at most this often, so a
// watcher that dies as it starts is not started again and again.
std::chrono::steady_clock::time_point last_renewal{};
bool renewed = false;
// The link's thread only polls, reaps and calls the table's handler.
constexpr std::size_t kMonitorStack = 256 * 1024;
// glibc 2.36 has no P_PIDFD in <sys/wait.h>.
constexpr idtype_t kWatcherPidfdType = static_cast<idtype_t>(3);

// Watchers started and not yet reaped: the child table's search for
// orphans leaves them alone.
std::mutex unreaped_watchers_mutex;
std::vector<pid_t> unreaped_watchers;

void note_watcher(pid_t pid, bool reaped) {
  std::lock_guard lock(unreaped_watchers_mutex);
  if (reaped) {
    std::erase(unreaped_watchers, pid);
  } else {
    unreaped_watchers.push_back(pid);
  }
}

void close_link() {
  const int fd = link_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (link_watcher > 0 && !link_monitored) {
    // Gone or going: it ends once its end of the socket is closed. Nothing
    // else reaps it, so its pid is still its own.
    pid_t reaped;
    while ((reaped = ::waitpid(link_watcher, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped == link_watcher) note_watcher(link_watcher, true);
  }
  link_watcher = 0;
  link_monitored = false;
}

struct Monitor {
  int pidfd = -1;
  pid_t pid = 0;
  std::uint64_t generation = 0;
};

// The link's thread: waits for watcher `generation` to end, reaps it (it is
// the only one that does), then has the table put a new one in its place.
void* monitor_watcher(void* arg) {
  const std::unique_ptr<Monitor> watched(static_cast<Monitor*>(arg));
  pollfd ended{watched->pidfd, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0) {
    if (errno != EINTR) std::this_thread::sleep_for(kWatcherPollStep);
  }
  siginfo_t info{};
  while (::waitid(kWatcherPidfdType, static_cast<id_t>(watched->pidfd), &info, WEXITED) != 0) {
    if (errno == EINTR) continue;
    // Kernels before 5.4: by pid, which no one else reaps.
    if (errno == EINVAL) {
      while (::waitpid(watched->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    break;
  }
  ::close(watched->pidfd);
  note_watcher(watched->pid, true);
  for (;;) {
    const WatcherLost handler = lost_handler.load();
    if (!handler || handler(watched->generation)) break;
    std::this_thread::sleep_for(kRetryStartAfter);
  }
  return nullptr;
}

// A detached thread waiting for watcher `pid`'s end; false when it could
// not start (the watcher is then reaped when the link closes). Stop
// signals and the like stay with the process's other threads.
bool monitor(pid_t pid, std::uint64_t generation) {
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) return false;
  auto watched = std::make_unique<Monitor>(Monitor{pidfd, pid, generation});
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    ::close(pidfd);
    return false;
  }
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kMonitorStack);
  sigset_t quiet, before;
  sigfillset(&quiet);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP})
    sigdelset(&quiet, fault);
  ::pthread_sigmask(SIG_SETMASK, &quiet, &before);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, monitor_watcher, watched.get());
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    ::close(pidfd);
    return false;
  }
  watched.release();  // the thread's now
  return true;
}

bool start_watcher() {
  const auto now = std::chrono::steady_clock::now();
  if (start_failed && now - failed_start < kRetryStartAfter) return false;
  start_failed = true;
  failed_start = now;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::string name = kWatcherName;
  std::string flag = kWatcherFlag;
  char* argv[] = {name.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    return false;
  }
  note_watcher(pid, false);
  link_watcher = pid;
  link_owner.store(::getpid());
  link_fd.store(ends[0]);
  start_failed = false;
  link_monitored = monitor(pid, ++link_generation);
  return true;
}

// 0, or the errno of the failed send.
int send_message(const WatchMessage& message, int pidfd) {
  const int fd = link_fd.load();
  if (fd < 0) return ENOTCONN;
  iovec part{const_cast<WatchMessage*>(&message), sizeof message};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (pidfd >= 0) {
    std::memset(control, 0, sizeof control);
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &header, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof message)) return 0;
    if (n >= 0) return EMSGSIZE;
    if (errno != EINTR) return errno;
  }
}

// The watcher's end of the socket is closed: it is gone.
bool watcher_gone(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

// This process's link; a forked copy of a process (that never execs) has
// none: the watcher it inherited is its parent's.
bool own_link() { return link_owner.load() == ::getpid() && link_fd.load() >= 0; }

}  // namespace

WatchLink watcher_add(ChildId id, pid_t pid, ChildEnding ending) {
  if (link_owner.load() != 0 && link_owner.load() != ::getpid()) return WatchLink::down;
  WatchLink link = WatchLink::sent;
  if (!own_link()) {
    if (!start_watcher()) return WatchLink::down;
    link = WatchLink::fresh;
  }
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) return WatchLink::down;
  WatchMessage message;
  message.op = Op::add;
  message.scope = static_cast<std::uint32_t>(ending.scope);
  message.id = id;
  message.pid = pid;
  message.hang_up = ending.hang_up_first ? 1 : 0;
  int error = send_message(message, pidfd);
  if (watcher_gone(error)) {
    // Killed before the link's thread has put a new one in its place: a new
    // one, told from the start. Only then, since a live watcher whose link
    // closes ends every child.
    close_link();
    error = start_watcher() ? send_message(message, pidfd) : ENOTCONN;
    link = WatchLink::fresh;
  }
  ::close(pidfd);
  return error == 0 ? link : WatchLink::down;
}

void watcher_on_lost(WatcherLost handler) { lost_handler.store(handler); }

WatchLink watcher_renew(std::uint64_t lost, bool needed) {
  if (link_owner.load() != ::getpid() || lost != link_generation) return WatchLink::sent;
  close_link();
  if (!needed) return WatchLink::sent;
  const auto now = std::chrono::steady_clock::now();
  if (renewed && now - last_renewal < kRetryStartAfter) return WatchLink::down;
  renewed = true;
  last_renewal = now;
  return start_watcher() ? WatchLink::fresh : WatchLink::down;
}

void watcher_forget(ChildId id) {
  if (!own_link()) return;
  WatchMessage message;
  message.op = Op::forget;
  message.id = id;
  (void)send_message(message, -1);
}

bool watcher_end_now(int limit_ms) {
  if (link_owner.load() != ::getpid()) return false;
  const int fd = link_fd.load();
  if (fd < 0) return false;
  WatchMessage message;
  message.op = Op::end_now;
  if (::send(fd, &message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message))
    return false;
  pollfd answer{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&answer, 1, limit_ms)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return false;
  char done = 0;
  return ::recv(fd, &done, 1, MSG_DONTWAIT) == 1;
}

pid_t watcher_pid() { return own_link() ? link_watcher : 0; }

bool is_watcher(pid_t pid) {
  std::lock_guard lock(unreaped_watchers_mutex);
  return std::find(unreaped_watchers.begin(), unreaped_watchers.end(), pid) !=
         unreaped_watchers.end();
}

}  // namespace velkor::detail
