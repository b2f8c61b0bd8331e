#include "util/detail/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velkor::detail {

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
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
  ProcStat stat;
  stat.pid = pid;
  if (!close || std::sscanf(close + 1, " %c %ld %ld %ld", &stat.state, &ppid, &pgrp, &session) != 4)
    return std::nullopt;
  stat.ppid = static_cast<pid_t>(ppid);
  stat.pgrp = static_cast<pid_t>(pgrp);
  stat.session = static_cast<pid_t>(session);
  return stat;
}

std::vector<ProcStat> process_snapshot() {
  std::vector<ProcStat> processes;
  DIR* proc = ::opendir("/proc");
  if (!proc) return processes;
  while (struct dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    if (auto stat = read_proc_stat(static_cast<pid_t>(std::atol(name)))) processes.push_back(*stat);
  }
  ::closedir(proc);
  return processes;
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
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace velkor::detail
