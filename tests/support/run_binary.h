// Runs a program (or the built velkor-drom executable) to its end and
// collects its exit status and both output streams. Standard input is
// /dev/null. A run that outlives its time-out is killed (SIGKILL) and reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velkor::test {

struct BinaryRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  std::vector<std::string> unset_env{};  // removed from the inherited environment
  std::filesystem::path cwd{};           // empty: the current directory
  std::chrono::seconds timeout{120};
};

// `argv[0]` is the program's path, or a name looked up on PATH. `env` entries are added
// to (or replace) the current environment.
BinaryRun run_process(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {},
                      const RunOptions& options = {});

// Runs the velkor-drom executable under test with `args`.
BinaryRun run_binary(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {},
                     const RunOptions& options = {});

// Runs the velkor-drom-daemon executable under test (the daemon roles only)
// with `args`.
BinaryRun run_daemon_binary(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {},
                            const RunOptions& options = {});

// The environment of this process with `env` merged in and `unset` removed,
// as "KEY=value" strings.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env,
                                            const std::vector<std::string>& unset = {});

// Pointers into `strings`, closed by a null pointer, for the argv or envp of
// posix_spawn; valid while `strings` lives unchanged.
std::vector<char*> spawn_strings(std::vector<std::string>& strings);

}  // namespace velkor::test
