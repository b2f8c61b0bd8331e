// A long-running child process for tests that talk to it: its standard
// input, output and error are pipes held by the test. Reads wait with a
// generous limit so that a hung child fails the test instead of hanging it.
// The destructor kills (SIGKILL) and reaps a child that is still there.
// Not thread-safe; use from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor::test {

class ChildProcess {
 public:
  // `argv[0]` is the program's path, or a name looked up on PATH.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {},
               const std::filesystem::path& cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's standard input.
  void write(const std::string& data);
  void close_stdin();

  // The next line (without its line feed) from standard output or error;
  // none at end of stream or after `limit`.
  std::optional<std::string> read_stdout_line(
      std::chrono::seconds limit = std::chrono::seconds(60));
  std::optional<std::string> read_stderr_line(
      std::chrono::seconds limit = std::chrono::seconds(60));

  void signal(int signo);
  // Waits for the end of the child; returns its exit status, or 128 + signal.
  int wait();

 private:
  std::optional<std::string> read_line(int& fd, std::string& buffer, std::chrono::seconds limit);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_, err_buffer_;
};

}  // namespace velkor::test
