// What /proc shows of the processes of this machine, and pidfds to reach
// one of them exactly: the child table and its watcher find the members of
// a process group or session, and what left them, through here. Plain
// system calls; thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace velkor::detail {

// The fields of one line of /proc/<pid>/stat that the child table needs.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;  // 'Z' for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  // When it started, in clock ticks since boot: with the pid, it tells one
  // process from a later one that got the same number.
  unsigned long long start_time = 0;
};

// The process `pid` as /proc shows it now; empty when it is gone.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// Every process /proc shows now.
std::vector<ProcStat> process_snapshot();

// The children of every thread of this process as /proc shows them now
// (zombies included).
std::vector<pid_t> own_children();

// A pidfd of `pid` (close-on-exec), or -1.
int open_pidfd(pid_t pid);

// `signal` through the pidfd; signal 0 asks whether the process is still
// there (a zombie counts: its pid is still its own).
bool pidfd_signal(int pidfd, int signal);

// The process behind the pidfd has ended (it may still be a zombie).
bool pidfd_exited(int pidfd);

}  // namespace velkor::detail
