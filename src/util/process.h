// Child processes: one small wrapper over posix_spawn, Asio stream
// descriptors and a pidfd. Every subsystem that starts a program (git, gh,
// ssh, npm, agent programs, the SSH tunnel, the daemon) goes through here.
//
// Guarantees for every child:
// - it is started from an argv vector (no shell), with standard input from
//   /dev/null unless a pipe is asked for, and with no descriptors of ours
//   beyond 0-2 (all others are closed in the child before exec);
// - signal mask and dispositions are reset to the defaults;
// - it is awaited or killed and reaped: a Process that is dropped before
//   its child was reaped either kills it (kill_on_drop) or hands it to a
//   background reaper, so no zombie is left behind;
// - signals go to it through kill(2) only while it is unreaped, so a pid
//   that the system may already have handed to another process is never
//   signalled;
// - it is in the child table (util/child_table.h) from its start, and ends
//   with its process group or session at the end of this process, however
//   that comes (unless the ProcessSpec says it is not ours to end).
//
// The first spawn sets SIGPIPE to "ignore" in this process (if it was at its
// default), so that writing to the pipe of a child that has gone away gives
// EPIPE instead of killing us. Children get the default disposition back.
//
// Every run through `run_process` reads its child's piped output within a
// budget (standard output sized to what the step reads, standard error
// small): past it the rest is still read, so the child never blocks on a
// full pipe, and is counted and dropped.
//
// A `Process` is used from one executor (or strand) at a time; it is not
// thread-safe itself, and it must be destroyed before the io_context of the
// executor it was spawned on. `kill_child` and the reaper are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <tl/expected.hpp>

#include "util/cancel.h"
#include "util/result.h"

namespace velkor {

// Where a child's standard output or standard error goes.
struct OutputTarget {
  enum class Kind { pipe, null, inherit, fd };
  Kind kind = Kind::pipe;
  int fd = -1;  // for Kind::fd: a descriptor of ours, e.g. a log file opened for appending

  static OutputTarget pipe() { return {Kind::pipe, -1}; }
  static OutputTarget null() { return {Kind::null, -1}; }
  static OutputTarget inherit() { return {Kind::inherit, -1}; }
  // The descriptor is duplicated for the child; the caller keeps its own.
  static OutputTarget to_fd(int descriptor) { return {Kind::fd, descriptor}; }
};

enum class InputSource { null, pipe };

// How much of a child's standard output run_process keeps unless its spec
// states its own budget: a step that reads more (a patch, a file at a
// revision) says so.
inline constexpr std::size_t kDefaultStdoutBudget = 64ull * 1024 * 1024;
// How much of a child's standard error run_process keeps: its messages,
// not whatever a hook of the user's prints there.
inline constexpr std::size_t kDefaultStderrBudget = 64ull * 1024;

enum class ProcessGroup {
  inherit,      // stay in our process group
  own,          // a new process group led by the child
  new_session,  // setsid(): a new session and process group
};

struct ProcessSpec {
  // argv[0] is the program: looked up on the search path when it holds no
  // "/", otherwise taken as a path (a relative one against our current
  // directory, not the child's `cwd`).
  std::vector<std::string> argv;
  // The PATH used to look argv[0] up. Default: the PATH the child will see
  // (from `env` when it sets one, else ours).
  std::optional<std::string> search_path;
  std::optional<std::string> cwd;  // default: ours

  // Environment: ours (or an empty one with env_clear), minus env_remove,
  // plus env (which wins over env_remove for the same name).
  bool env_clear = false;
  std::map<std::string, std::string> env;
  std::vector<std::string> env_remove;

  InputSource stdin_mode = InputSource::null;
  OutputTarget stdout_mode = OutputTarget::pipe();
  OutputTarget stderr_mode = OutputTarget::pipe();

  ProcessGroup group = ProcessGroup::own;
  // Dropping the Process while the child runs sends SIGKILL (to its group
  // or session when it leads one) and reaps it in the background. Whatever
  // this says, the child ends with all it started at the end of this
  // process (util/child_table.h).
  bool kill_on_drop = false;
  // False for what the user asked to open outside the app (a browser,
  // through xdg-open): the child is still reaped, but neither it nor what it
  // starts is ended with this process.
  bool ends_with_us = true;
  // For run_process: the most bytes kept of each piped output stream. A
  // child that writes more is killed (its group, when it leads one) and the
  // result has `over_limit` set.
  std::optional<std::size_t> output_limit;
  // For run_process (streams without an `output_limit`): the most bytes
  // kept of standard output (its first ones) and of standard error (its
  // first and last halves: a program's last words say why it failed). The
  // rest is read to the end, counted in the result and dropped.
  std::size_t stdout_budget = kDefaultStdoutBudget;
  std::size_t stderr_budget = kDefaultStderrBudget;
  // For run_process with input bytes: standard input stays open once they
  // are written, until the child has ended, so the child sees its end only
  // when this side ends the run (or goes away).
  bool hold_stdin = false;
};

// How a child ended: a normal exit with a code, or death by a signal.
struct ExitStatus {
  int code = -1;   // exit code when exited(), else -1
  int signal = 0;  // terminating signal, else 0

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// Why a child could not be started or awaited. `reason` is the system's
// text ("No such file or directory"); message() adds the program.
struct ProcessError {
  enum class Stage { start, wait };
  Stage stage = Stage::start;
  std::string program;  // argv[0] as given
  std::string reason;

  // "cannot start 'git': No such file or directory" or
  // "waiting for 'git' failed: <reason>".
  std::string message() const;
};

template <typename T>
using ProcessResult = tl::expected<T, ProcessError>;

class Process {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  // Starts the child; its pipes and pidfd are bound to `executor`.
  static ProcessResult<Process> spawn(const boost::asio::any_io_executor& executor,
                                      const ProcessSpec& spec);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  const std::string& program() const { return program_; }

  // The parent's ends of the pipes that the ProcessSpec asked for (empty otherwise).
  // Move them out to hand them to reader and writer tasks.
  std::optional<Pipe>& stdin_pipe() { return stdin_; }
  std::optional<Pipe>& stdout_pipe() { return stdout_; }
  std::optional<Pipe>& stderr_pipe() { return stderr_; }

  // Waits for the child to end and reaps it; after that it returns the same
  // status again. The Process must not move while this is awaited.
  // Cancellation ends the wait with an error and leaves the child alone.
  boost::asio::awaitable<Result<ExitStatus>> async_wait();

  // Waits for the child to end without reaping it: while it is unreaped its
  // process id, and the group it leads, stay its own.
  boost::asio::awaitable<void> async_wait_exit();

  // Reaps the child if it has ended; empty while it runs. Never blocks.
  Result<std::optional<ExitStatus>> try_wait();

  // The status once the child has been reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  // kill(2) to the child, only while it is unreaped. False when it has
  // already been reaped or kill(2) failed.
  bool kill(int signal = SIGKILL);
  // The same to the child's whole process group when it leads one (own
  // group or new session); to the child alone otherwise.
  bool kill_group(int signal = SIGKILL);
  // Something in the child's group or session (or the child itself, when it
  // leads none) has not ended yet. Reads /proc; the child's own end before
  // it is reaped does not count.
  bool group_live() const;

 private:
  Process(boost::asio::any_io_executor executor, pid_t pid, int pidfd, std::string program,
          bool leads_group, bool kill_on_drop);
  void release();  // the destructor's work

  pid_t pid_ = 0;
  std::string program_;
  bool leads_group_ = false;
  bool kill_on_drop_ = false;
  std::optional<ExitStatus> status_;
  std::optional<Pipe> pidfd_;  // readable once the child has ended
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
};

// Sends `signal` to `pid` through kill(2) only when `pid` is a child started
// here that has not been reaped yet. False otherwise (or when kill fails).
// For callers that keep bare pids (the agent process list).
bool kill_child(pid_t pid, int signal = SIGKILL);
// The same to the process group that `pid` leads (a child started with its
// own group or session): the child and everything it started there.
bool kill_child_group(pid_t pid, int signal = SIGKILL);
// Blocks until none of `pids` is an unreaped child of ours (whoever reaps
// them: their Process, or the background reaper), at most `limit`. True
// when they are all reaped. Never call it from a task on the runtime.
bool wait_children_reaped(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // everything read from standard output (when piped)
  std::string err;  // everything read from standard error (when piped)
  // The run was ended because its limit passed (timed_out) or its cancel
  // handle was triggered (cancelled); `out` and `err` hold what was read
  // until then. A run cancelled before it started has neither output nor
  // an exit code.
  bool timed_out = false;
  bool cancelled = false;
  // A stream passed spec.output_limit: the child was killed, `out` and
  // `err` hold at most the limit each.
  bool over_limit = false;
  // Bytes read past spec.stdout_budget and spec.stderr_budget and dropped,
  // and those budgets.
  std::size_t out_dropped = 0;
  std::size_t err_dropped = 0;
  std::size_t out_budget = kDefaultStdoutBudget;
  std::size_t err_budget = kDefaultStderrBudget;

  // Ended by its limit or its cancel handle.
  bool ended_early() const { return timed_out || cancelled; }
  // Some output was dropped past its budget.
  bool over_budget() const { return out_dropped > 0 || err_dropped > 0; }
  // The one notice of what `step` ("git checkout") printed past its
  // budgets: "git checkout printed 314572800 bytes past its budget of
  // 65536 bytes on standard error; they were dropped" (both streams in one
  // sentence when both passed). Empty when nothing was dropped.
  std::string budget_notice(std::string_view step) const;
};

// How long a child ended by run_process gets between SIGTERM (which lets
// git remove its lock files) and SIGKILL to its whole group.
inline constexpr std::chrono::milliseconds kProcessEndGrace{2000};

// Runs a child to its end: feeds `stdin_bytes` (if given: standard input
// becomes a pipe, written and then closed, or held open with
// spec.hold_stdin), drains standard output and
// standard error concurrently, and awaits the exit. Every run has a `limit`
// and a `cancel` handle (CancelToken::never() where nothing can end it
// early). When the limit passes or the handle is triggered first, the
// child's group (or the child alone when it leads no group) gets SIGTERM,
// then, after kProcessEndGrace or as soon as every member of the group has
// ended (git's own children remove their lock files), SIGKILL while the
// group is still the child's, and the child is reaped; the result
// has timed_out or cancelled set, with what was read until then. A child
// that has ended while what it started still holds its pipes (a hook's job
// sent to the background) ends the run all the same: that group gets
// SIGTERM kProcessEndGrace after the end and SIGKILL one grace later, and
// the run reads as the child ended. A handle triggered before the start
// starts nothing. When the awaiting task is abandoned, the child is killed
// if spec.kill_on_drop is set (otherwise it is left to run and is reaped in
// the background).
boost::asio::awaitable<ProcessResult<ProcessOutput>> run_process(
    boost::asio::any_io_executor executor, ProcessSpec spec, std::chrono::milliseconds limit,
    CancelToken cancel, std::optional<std::string> stdin_bytes = std::nullopt);

// The same for synchronous callers: runs on a private io_context on the
// calling thread and blocks until the child has ended and been reaped.
// Never call it from a task running on the async runtime.
ProcessResult<ProcessOutput> run_process_sync(
    const ProcessSpec& spec, std::chrono::milliseconds limit, CancelToken cancel,
    std::optional<std::string> stdin_bytes = std::nullopt);

}  // namespace velkor
