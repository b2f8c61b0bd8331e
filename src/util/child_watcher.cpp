#include "util/child_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/detail/child_watcher_loop.h"
#include "util/detail/proc_scan.h"
#include "util/logging.h"
#include "util/own_program_file.h"

extern char** environ;

namespace velkor::detail {

namespace {

// The fallback: a program whose watcher's own file is not beside it runs
// itself again as the watcher, recognised here before any static object of
// the program is made, so that it runs nothing of the program.
__attribute__((constructor(101))) void velkor_child_watcher_entry(int argc, char** argv, char**) {
  const int role = watcher_role(argc, argv);
  if (role < 0) return;
  ::prctl(PR_SET_NAME, kChildWatcherComm, 0, 0, 0);
  ::_exit(role == 0 ? run_child_watcher(0) : run_watcher_above(role));
}

static_assert(static_cast<std::uint32_t>(ChildScope::process) ==
                  static_cast<std::uint32_t>(WatchScope::process) &&
              static_cast<std::uint32_t>(ChildScope::group) ==
                  static_cast<std::uint32_t>(WatchScope::group) &&
              static_cast<std::uint32_t>(ChildScope::session) ==
                  static_cast<std::uint32_t>(WatchScope::session));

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
constexpr std::chrono::milliseconds kMonitorPollPause{20};
// Set once a watcher started from its own file beside this program's ended
// by itself while its link was open (only a watcher that cannot serve its
// link does that; one killed by a signal is only replaced): from then on
// this process runs itself as its watcher.
std::atomic<bool> watcher_file_refused{false};
// glibc 2.36 has no P_PIDFD in <sys/wait.h>.
constexpr idtype_t kWatcherPidfdType = static_cast<idtype_t>(3);
// Where a watcher started from its own file finds that file's descriptor.
constexpr int kOwnFileFd = 3;

// Watchers started and not yet reaped: the child table's search for
// orphans leaves them alone. Never destroyed: that search runs on a thread
// of its own until the process is gone, after exit's destructors.
std::mutex unreaped_watchers_mutex;
std::vector<pid_t>& unreaped_watchers = *new std::vector<pid_t>();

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
  bool from_watcher_file = false;
};

// The link's thread: waits for watcher `generation` to end, reaps it (it is
// the only one that does), then has the table put a new one in its place.
void* monitor_watcher(void* arg) {
  const std::unique_ptr<Monitor> watched(static_cast<Monitor*>(arg));
  pollfd ended{watched->pidfd, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0) {
    if (errno != EINTR) std::this_thread::sleep_for(kMonitorPollPause);
  }
  siginfo_t info{};
  bool exited = false;  // by itself, not by a signal
  while (::waitid(kWatcherPidfdType, static_cast<id_t>(watched->pidfd), &info, WEXITED) != 0) {
    if (errno == EINTR) continue;
    // Kernels before 5.4: by pid, which no one else reaps.
    if (errno == EINVAL) {
      int status = 0;
      while (::waitpid(watched->pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = WIFEXITED(status);
    }
    info.si_code = 0;
    break;
  }
  exited = exited || info.si_code == CLD_EXITED;
  ::close(watched->pidfd);
  note_watcher(watched->pid, true);
  // Only the link's end makes a watcher exit, and the link is closed only
  // after its watcher is gone.
  if (exited && watched->from_watcher_file) watcher_file_refused.store(true);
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
bool monitor(pid_t pid, std::uint64_t generation, bool from_watcher_file) {
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) return false;
  auto watched = std::make_unique<Monitor>(Monitor{pidfd, pid, generation, from_watcher_file});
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

// The watcher's own file beside this process's file (symbolic links
// resolved), or empty when this process's file is no longer the one it was
// started from (replaced by an update, so the file beside it may be of
// another build) or where it is cannot be told.
std::string watcher_file_beside() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  struct stat running {};
  struct stat named {};
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(self, &named) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino)
    return {};
  std::string path(self, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  path.resize(slash + 1);
  return path + kChildWatcherFile;
}

// Whether the refusal of the watcher's own file was logged already (once
// per process is enough: every start finds the same file).
std::atomic<bool> refusal_told{false};

void tell_refusal(const std::string& why) {
  if (refusal_told.exchange(true)) return;
  log::warn(
      "[Process] Not running the child watcher's own file: {}; this program runs itself "
      "as its watcher instead",
      why);
}

// The watcher's own file beside this program, opened for running once it
// has been found to be the user's own (see util/own_program_file.h); -1
// when there is none that may run, and then why, once, in the log.
int open_watcher_file() {
  const std::string path = watcher_file_beside();
  if (path.empty()) return -1;
  auto opened = open_own_program_file(path);
  if (opened) return *opened;
  struct stat st {};
  // Not there at all is the plain set-up without it: nothing to say.
  if (::lstat(path.c_str(), &st) == 0) tell_refusal(opened.error());
  return -1;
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
  // Its own file, checked, is run through its descriptor (as 3, which it
  // keeps: only this process's copy is close-on-exec).
  const int own_file = watcher_file_refused.load() ? -1 : open_watcher_file();
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (own_file >= 0) posix_spawn_file_actions_adddup2(&actions, own_file, kOwnFileFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, own_file >= 0 ? kOwnFileFd + 1 : 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::string name = kChildWatcherArgv0;
  std::string flag = kChildWatcherFlag;
  char* argv[] = {name.data(), flag.data(), nullptr};
  pid_t pid = 0;
  // Its own small file when there is one that runs; else this program again,
  // which becomes the watcher before anything of the program runs, at the
  // cost of loading the program's libraries.
  const std::string own_path = "/proc/self/fd/" + std::to_string(kOwnFileFd);
  int rc =
      own_file < 0 ? ENOENT : ::posix_spawn(&pid, own_path.c_str(), &actions, &attr, argv, environ);
  const bool from_watcher_file = rc == 0;
  if (own_file >= 0) ::close(own_file);
  if (rc != 0) {
    // Without its file's descriptor: the program's own file runs.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ);
  }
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
  link_monitored = monitor(pid, ++link_generation, from_watcher_file);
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

// Whether this process's parent is the watcher above it: this program ran
// itself again in place (the app's restart) and keeps its watcher.
bool parent_watches_us() {
  const std::string path = "/proc/" + std::to_string(::getppid()) + "/cmdline";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  std::vector<const char*> args;
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(text + at)) + 1)
    args.push_back(text + at);
  return watcher_role(static_cast<int>(args.size()), args.data()) == ::getpid();
}

// How long the program waits for the watcher above it to say it runs.
constexpr int kAboveHelloLimitMs = 30000;

}  // namespace

void run_below_watcher() {
  if (parent_watches_us()) return;
  // Set before the program is forked, so that its descendants know of it.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;
  std::string refusal;
  int own_file = -1;
  if (const std::string path = watcher_file_beside(); !path.empty()) {
    auto opened = open_own_program_file(path);
    struct stat st {};
    if (opened) {
      own_file = *opened;
    } else if (::lstat(path.c_str(), &st) == 0) {
      refusal = opened.error();
    }
  }
  int hello[2];
  if (::pipe2(hello, O_CLOEXEC) != 0) {
    if (own_file >= 0) ::close(own_file);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return;
  }
  // Held from here: a signal meant for the program that comes before the
  // watcher waits for it is passed on once it does.
  sigset_t passed, before;
  sigemptyset(&passed);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT})
    sigaddset(&passed, sig);
  ::sigprocmask(SIG_BLOCK, &passed, &before);
  const pid_t program = ::fork();
  if (program < 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    for (int fd : {hello[0], hello[1], own_file})
      if (fd >= 0) ::close(fd);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return;
  }
  if (program > 0) {
    // This process becomes the watcher: its own file, else this program's,
    // else this very image.
    ::setpgid(program, program);
    if (own_file >= 0) {
      const int moved = ::fcntl(own_file, F_DUPFD_CLOEXEC, kWatcherAboveHelloFd + 1);
      ::close(own_file);
      own_file = moved;
    }
    if (hello[1] == kWatcherAboveHelloFd) {
      ::fcntl(hello[1], F_SETFD, 0);
    } else {
      ::dup2(hello[1], kWatcherAboveHelloFd);
    }
    std::string name = kChildWatcherArgv0, flag = kChildWatcherFlag,
                program_flag = kChildWatcherProgramFlag, pid = std::to_string(program);
    char* argv[] = {name.data(), flag.data(), program_flag.data(), pid.data(), nullptr};
    if (own_file >= 0) ::fexecve(own_file, argv, environ);
    ::execve("/proc/self/exe", argv, environ);
    ::prctl(PR_SET_NAME, kChildWatcherComm, 0, 0, 0);
    ::_exit(run_watcher_above(program));
  }
  // The program: a group of its own, so that what its watcher is sent and
  // passes on reaches it once.
  ::setpgid(0, 0);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  ::close(hello[1]);
  if (own_file >= 0) ::close(own_file);
  pollfd said{hello[0], POLLIN, 0};
  int ready;
  while ((ready = ::poll(&said, 1, kAboveHelloLimitMs)) < 0 && errno == EINTR) {
  }
  char byte = 0;
  const bool runs = ready > 0 && ::read(hello[0], &byte, 1) == 1;
  ::close(hello[0]);
  if (!refusal.empty()) tell_refusal(refusal);
  if (!runs) {
    log::warn(
        "[Process] The child watcher above this program did not start; what its children "
        "leave behind is not ended if it is killed");
  }
}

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
  message.op = WatchOp::add;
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
  message.op = WatchOp::forget;
  message.id = id;
  (void)send_message(message, -1);
}

bool watcher_end_now(int limit_ms) {
  if (link_owner.load() != ::getpid()) return false;
  const int fd = link_fd.load();
  if (fd < 0) return false;
  WatchMessage message;
  message.op = WatchOp::end_now;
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
