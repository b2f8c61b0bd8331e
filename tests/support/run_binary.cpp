/*
 * Starts a child process, reads its standard output and standard error through two pipes until
 * both close or the time-out passes, then reaps it and reports its status. The two binary runners
 * put one fixed program before the arguments and hand over to `run_process`, which gets the
 * child's environment from `merged_environment` and the null-ended pointer arrays from
 * `spawn_strings`. A failed pipe or spawn throws, while a time-out or a failing child is reported
 * in the `BinaryRun`.
 */
#include "support/run_binary.h"
#include "test_build_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velkor::test {

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env,
                                            const std::vector<std::string>& unset) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c"; an entry without
    // '=' is dropped.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  // Removal comes last, so a name in both `env` and `unset` ends up absent.
  for (auto& k : unset) merged.erase(k);
  std::vector<std::string> out;
  for (auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> spawn_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

BinaryRun run_process(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  // Writable copies, since posix_spawn takes `char*`; they must stay unchanged until the spawn
  // returns, because `argv` and `envp` point into them.
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv = spawn_strings(argv_s);
  std::vector<std::string> env_s = merged_environment(env, options.unset_env);
  std::vector<char*> envp = spawn_strings(env_s);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 lose the close-on-exec flag, while the pipe descriptors themselves
  // close at exec.
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }

  BinaryRun run;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  // Ends when both streams reach end of file, not when the child exits. Both are polled together
  // so that a child filling one pipe is not stuck while the parent waits on the other.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // Waits at most a second per round: 119500 ms left gives 1000, 300 ms left gives 300.
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor, so a closed stream stays out. A hang-up is read too,
      // since data may still wait ahead of the end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

BinaryRun run_binary(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const RunOptions& options) {
  std::vector<std::string> argv{VELKOR_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env, options);
}

BinaryRun run_daemon_binary(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const RunOptions& options) {
  std::vector<std::string> argv{VELKOR_DAEMON_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env, options);
}

}  // namespace velkor::test
