/*
 * Runs this same executable through one posix_spawn call, after preparing its descriptor actions,
 * its environment and its signal attributes. The strings behind argv and envp are locals that
 * outlive the call, and both spawn objects are destroyed before the result is checked, so success
 * and failure share one cleanup.
 */
#include "daemon/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "daemon/readiness.h"

extern char** environ;

namespace velkor::daemon {

Result<pid_t> spawn_daemon_process(const std::string& argv0, int log_fd, int ready_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawn_file_actions_adddup2(&actions, ready_fd, kReadyFd);
  // The actions run in the order they were added, so the originals above the ready descriptor are
  // closed only after they were duplicated.
  posix_spawn_file_actions_addclosefrom_np(&actions, kReadyFd + 1);

  // Our environment, with the ready descriptor named.
  const std::string prefix = std::string(kReadyFdVariable) + "=";
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry; ++entry) {
    // An inherited entry of that name is dropped, or the child would find two.
    if (!std::string_view(*entry).starts_with(prefix)) env_strings.emplace_back(*entry);
  }
  env_strings.push_back(fmt::format("{}{}", prefix, kReadyFd));
  std::vector<char*> envp;
  // Pointers are taken once env_strings is complete, since growth could move its strings.
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  // These two signals' dispositions cannot be changed.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string a0 = argv0, a1 = "daemon", a2 = "run";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  // /proc/self/exe still names this program when its file has been replaced
  // or removed since we started.
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so strerror takes rc and not errno.
  if (rc != 0) return Err(std::string("cannot start the daemon: ") + std::strerror(rc));
  return pid;
}

}  // namespace velkor::daemon
