/*
 * Starts a program with its three standard streams on pipes and lets a test talk to it line by
 * line. The constructor spawns the child and keeps the parent's pipe ends; reads go through
 * read_line, which keeps bytes beyond the returned line in a buffer per stream. wait reaps the
 * child and sets reaped_, after which signal and the destructor leave the pid alone.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/run_binary.h"

namespace velkor::test {

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::filesystem::path& cwd) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // stdin open and never see its end. The dup2 copies on 0, 1 and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv = spawn_strings(argv_s);
  std::vector<std::string> env_s = merged_environment(env);
  std::vector<char*> envp = spawn_strings(env_s);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Runs before the exec, so a relative program path with a slash is looked up from `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must be closed here, or reads would never reach end of stream after the child
  // exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // The destructor does not run when the constructor throws, so the pipes are closed here.
  if (rc != 0) {
    close(in_);
    close(out_);
    close(err_);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  // A child that stops reading must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    wait();
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::write(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Blocks while the pipe is full. With SIGPIPE ignored, a closed reader shows up as EPIPE and
    // throws.
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to child failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<std::string> ChildProcess::read_stdout_line(std::chrono::seconds limit) {
  return read_line(out_, out_buffer_, limit);
}

std::optional<std::string> ChildProcess::read_stderr_line(std::chrono::seconds limit) {
  return read_line(err_, err_buffer_, limit);
}

std::optional<std::string> ChildProcess::read_line(int& fd, std::string& buffer,
                                                   std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer comes first, so lines already received are still returned after the stream has
    // closed. A last piece without a line feed stays in the buffer and is never returned.
    auto lf = buffer.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer.substr(0, lf);
      buffer.erase(0, lf + 1);
      return line;
    }
    if (fd < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }
}

void ChildProcess::signal(int signo) {
  // A reaped pid may already belong to another process.
  if (!reaped_) kill(pid_, signo);
}

int ChildProcess::wait() {
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  reaped_ = true;
  // A child ended by SIGKILL (9) gives 137.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace velkor::test
