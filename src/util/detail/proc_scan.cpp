/*
 * Reads process records and child lists out of the numbered folders of /proc, and wraps the pidfd
 * system calls. Both listings walk a folder through one shared helper and skip an entry that
 * cannot be read, since a process or thread may end between the listing and the look at it.
 * Nothing is kept between calls, so each result describes a moment that may already have passed.
 */
#include "util/detail/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velkor::detail {

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One read is enough: a longer line is cut at 511 bytes, but the fields wanted are among its
  // first 22.
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  // "pid (command) state ppid pgrp session ...": the command may hold
  // blanks and ')'.
  const char* close = std::strrchr(buffer, ')');
  long ppid = 0, pgrp = 0, session = 0;
  ProcStat stat;
  stat.pid = pid;
  // Fields 3 to 6, then fifteen skipped up to the start time (field 22).
  unsigned long long started = 0;
  // Scanning from the last ')' keeps the command out of it: "7 (a) b) S 1 7 7 ..." gives state S,
  // parent 1, group 7 and session 7.
  const int read = !close
                       ? 0
                       : std::sscanf(close + 1,
                                     " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d"
                                     " %*d %*d %*d %*d %llu",
                                     &stat.state, &ppid, &pgrp, &session, &started);
  // Skipped fields do not count, so a full line gives 5; with 4 the start time stays 0.
  if (read < 4) return std::nullopt;
  stat.start_time = started;
  stat.ppid = static_cast<pid_t>(ppid);
  stat.pgrp = static_cast<pid_t>(pgrp);
  stat.session = static_cast<pid_t>(session);
  return stat;
}

namespace {

// Calls `each` with the name of every entry of the folder `dir` named by a
// number (a process or a thread); none when it cannot be read.
template <typename Each>
void for_each_numbered_entry(const char* dir, Each&& each) {
  DIR* folder = ::opendir(dir);
  if (!folder) return;
  while (struct dirent* entry = ::readdir(folder)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    each(name);
  }
  ::closedir(folder);
}

}  // namespace

std::vector<ProcStat> process_snapshot() {
  std::vector<ProcStat> processes;
  for_each_numbered_entry("/proc", [&processes](const char* name) {
    if (auto stat = read_proc_stat(static_cast<pid_t>(std::atol(name)))) processes.push_back(*stat);
  });
  return processes;
}

std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  for_each_numbered_entry("/proc/self/task", [&children](const char* task) {
    // A folder entry's name has at most 255 bytes, which fits with the fixed parts.
    char path[320];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/children", task);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Collected whole before parsing, because a read may end in the middle of a number.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const char* at = text.c_str();
    char* end = nullptr;
    // strtol leaves `end` at `at` when no number follows: "12 34 " yields 12, then 34, then stops
    // at the trailing blank.
    for (long pid; (pid = std::strtol(at, &end, 10)), end != at; at = end) {
      if (pid > 0) children.push_back(static_cast<pid_t>(pid));
    }
  });
  return children;
}

int open_pidfd(pid_t pid) {
  if (pid <= 0) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool pidfd_signal(int pidfd, int signal) {
  return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

bool pidfd_exited(int pidfd) {
  if (pidfd < 0) return true;
  pollfd fd{pidfd, POLLIN, 0};
  // A pidfd turns readable when its process ends; the timeout of 0 makes this a look, not a wait.
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace velkor::detail
