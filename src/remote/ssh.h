// The SSH runner: every `ssh` invocation of the desktop. Runs one shell
// command on a remote host, checks that a host can be logged into, and
// starts the long-running local port forward to the daemon.
//
// `ssh` is the system's OpenSSH client, found by name on PATH, always
// non-interactive (BatchMode, and never an askpass program). Host keys are
// trusted on first use: a new key is recorded in the user's known-hosts file
// and a changed one is refused. Both hold for every hop, the jump hosts of a
// ProxyJump included. Host and user are checked before `ssh` starts, so
// neither can be read as an option or smuggle a second target. Port 0 means
// "none given": ssh then takes the port from the user's SSH configuration.
//
// Every remote command is a POSIX shell script that ssh feeds to `sh` on its
// standard input; the remote login shell (bash, zsh, dash, fish, tcsh…) only
// starts `sh` and never parses the script. A command ends on the host
// when its call ends here, by its limit or because ssh ended otherwise:
// ssh's standard input is held open for the call's length, and the host
// sees it end. Secrets never travel in an
// argument: callers hand them over as input bytes, which travel inside the
// script on ssh's standard input and reach the command's standard input.
//
// Stateless; every call is independent and may run on any executor of the
// async runtime. No call leaves an `ssh` process behind, except the tunnel,
// which lives exactly as long as its `Process` handle; and none outlives
// the app: every ssh still running when the app exits is killed and reaped
// then, and the tunnel runs in the app's process group, so a signal to that
// group ends it as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/process.h"
#include "util/result.h"

namespace velkor::remote {

// Refuses a host or user that starts with "-" or holds white space or
// control characters, and a user holding "@".
Result<void> check_ssh_target(const std::string& host, const std::string& user);

// The option list for running one command on user@host:port, ending with
// the target; the command follows as one more argument.
std::vector<std::string> ssh_args(const std::string& host, const std::string& user,
                                  std::uint16_t port);

// The option list of the tunnel that forwards 127.0.0.1:local_port here to
// the daemon's Unix socket `remote_socket` (an absolute path) on the host.
std::vector<std::string> tunnel_args(const std::string& host, const std::string& user,
                                     std::uint16_t port, std::uint16_t local_port,
                                     const std::string& remote_socket);

// The most that is read of each output stream of one ssh command.
inline constexpr std::size_t kRemoteOutputCap = std::size_t{4} << 20;

// The error of a command stopped for sending more than `cap` bytes.
std::string output_cap_error(std::size_t cap);

struct SshExecOptions {
  // Fed to the remote command's standard input, then closed; standard input
  // is /dev/null when absent.
  std::optional<std::string> stdin_data;
  // ssh is killed when this passes, and the command on the host ends.
  std::chrono::seconds limit{60};
  // The child is killed when either output stream passes this.
  std::size_t output_cap = kRemoteOutputCap;
};

// One run of a script on the host, before it is judged.
struct ScriptRun {
  ExitStatus status;
  // Standard output after the marker line; none when the marker never came.
  std::optional<std::string> answer;
  std::string out;  // all of standard output
  std::string err;
  bool timed_out = false;
  bool over_limit = false;
};

// Runs `command` (POSIX shell text) through `sh` on the host, framed by a
// marker line. Fails only when ssh cannot be started or awaited (or the
// target is refused).
boost::asio::awaitable<ProcessResult<ScriptRun>> run_remote_script(std::string host,
                                                                   std::string user,
                                                                   std::uint16_t port,
                                                                   std::string command,
                                                                   SshExecOptions options = {});

// Runs `command` through `sh` on the host. Succeeds with its standard
// output after the marker line (lossy UTF-8, not trimmed) only when it
// exited with 0; every failure is a complete message for the user.
boost::asio::awaitable<Result<std::string>> ssh_exec(std::string host, std::string user,
                                                     std::uint16_t port, std::string command,
                                                     SshExecOptions options = {});

// Logs in and runs "echo ok" (30 s limit).
boost::asio::awaitable<Result<void>> ssh_test(std::string host, std::string user,
                                              std::uint16_t port);

// Starts `ssh -N` with the forward, standard input and output on /dev/null
// and standard error on a pipe (see `keep_error_output`); does not wait for
// the forward to work. Dropping the handle kills the child.
Result<Process> spawn_tunnel(const boost::asio::any_io_executor& executor, const std::string& host,
                             const std::string& user, std::uint16_t port, std::uint16_t local_port,
                             const std::string& remote_socket);

// The last bytes a running ssh wrote to its standard error, but for the
// lines it writes at LogLevel INFO about the forward's channels, which are
// counted instead (and a new host key's notice, which is dropped).
// Thread-safe.
class SshErrorOutput {
 public:
  static constexpr std::size_t kKept = 16 * 1024;
  void append(std::string_view bytes);
  void finish();
  // What was kept so far (lossy UTF-8).
  std::string text() const;
  // Whether the stream has ended (ssh and whatever it started closed it).
  bool finished() const;
  // How many channels the server would not open ("channel N: open failed:
  // …"): a connection to the forward's port that ssh then closed unserved.
  std::size_t open_failures() const;

 private:
  void keep(std::string_view line);  // holding `mutex_`

  mutable std::mutex mutex_;
  std::string tail_;
  std::string partial_;  // a line not ended yet
  std::size_t open_failures_ = 0;
  bool finished_ = false;
};

// The message for a connection through the tunnel that the host's sshd
// would not forward to the daemon's socket `remote_socket`: what was
// refused and which sshd settings allow it. `daemon_listens`: the daemon
// was seen listening on the socket, so the refusal is sshd's; otherwise
// the message names both causes.
std::string refused_forward_message(const std::string& remote_socket, bool daemon_listens);

// Reads `child`'s standard error pipe (when it has one) until it ends,
// keeping its last bytes, so that ssh never blocks on a full pipe and its
// own words are there when it fails.
std::shared_ptr<const SshErrorOutput> keep_error_output(Process& child);

// A message that tells the user what to do about ssh's error output.
std::string friendly_ssh_error(const std::string& stderr_text, const std::string& host,
                               const std::string& user, std::uint16_t port);

}  // namespace velkor::remote
