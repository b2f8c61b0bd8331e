// The daemon's identity: the `daemon run` process holds an exclusive flock on
// daemon.pid for its whole life and writes its process id into the locked
// file. Whoever holds that lock is the daemon of this state directory; a
// process id alone (a stale file, a reused id, another HOME's daemon) is
// never trusted. Probes (`start`, `stop`, `status`) take the lock shared and
// for a moment only: a free lock means no daemon runs, a held one means the
// file's pid is the running daemon's.
//
// The lock lives on the open file: the descriptor is close-on-exec, so none
// of the daemon's children holds it, and it ends with the process however
// the process ends.
//
// Plain functions and a move-only holder; the main thread of each role.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>

#include "util/result.h"

namespace velkor::daemon {

// What a probe of the pid file found.
struct NoPidFile {};
struct NotRunning {
  std::optional<pid_t> stale_pid;  // what the file still says, if it parses
};
struct Running {
  pid_t pid = 0;  // the lock holder's id, as it wrote it
};
using DaemonState = std::variant<NoPidFile, NotRunning, Running>;

// Probes the pid file at `path`: shared lock, at once, released again.
DaemonState probe_daemon(const std::filesystem::path& path);

// Held by `daemon run` for its lifetime: the locked pid file holding our id.
// Destroying it removes the file while the lock is still held.
class PidLock {
 public:
  PidLock() = default;
  PidLock(PidLock&& other) noexcept;
  PidLock& operator=(PidLock&& other) noexcept;
  ~PidLock();

  // Takes the lock on `path` (created 0600 when missing) and writes our pid
  // there. The error names the holder when another daemon holds it:
  // "daemon already running (PID n)".
  static Result<PidLock> acquire(const std::filesystem::path& path);

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace velkor::daemon
