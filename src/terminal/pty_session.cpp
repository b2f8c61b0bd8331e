#include "terminal/pty_session.h"

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/async_mutex.h"
#include "util/base64.h"
#include "util/child_table.h"
#include "util/oneshot.h"
#include "util/os_error.h"
#include "util/run_on.h"
#include "util/utf8.h"
#include "util/which.h"

extern char** environ;

namespace velkor::terminal {

namespace asio = boost::asio;

namespace {

// How long a program may outlive its terminal before it gets SIGKILL.
constexpr std::chrono::seconds kHangupGrace{3};
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::optional<struct passwd> account(std::vector<char>& storage) {
  struct passwd pw;
  struct passwd* found = nullptr;
  storage.assign(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, storage.data(), storage.size(), &found) != 0 || !found)
    return std::nullopt;
  return pw;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string start_directory(const std::string& cwd) {
  if (is_directory(cwd)) return cwd;
  if (std::string home = env_or_empty("HOME"); !home.empty()) return home;
  std::vector<char> storage;
  if (auto pw = account(storage); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The program's path, or why it cannot be run.
Result<std::string> resolve_program(const std::string& program) {
  if (program.find('/') == std::string::npos) {
    if (auto found = find_executable(program)) return *found;
    return Err(program + " not found on PATH");
  }
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) {
    int code = errno;
    if (code == ENOENT) return Err(program + " does not exist");
    return Err(errno_text(code));
  }
  if (S_ISDIR(st.st_mode)) return Err(program + " is a directory");
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
    return Err(program + " is not executable");
  return program;
}

// Our environment without the variables named in `left_out`, with SHELL
// added (the account's login shell) when it lacks one.
std::vector<std::string> child_environment(const std::vector<std::string>& left_out) {
  std::vector<std::string> env;
  bool has_shell = false;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
    env.emplace_back(entry);
    if (name == "SHELL") has_shell = true;
  }
  if (!has_shell) {
    std::vector<char> storage;
    auto pw = account(storage);
    env.push_back(std::string("SHELL=") +
                  (pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh"));
  }
  return env;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Closes every descriptor from `from` on but `keep`. Only system calls:
// this runs in the child between fork and exec.
void close_all_but(int keep, int from, int limit) {
  auto close_range = [limit](int first, int last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) ==
        0)
      return;
    for (int fd = first; fd <= last && fd < limit; ++fd) ::close(fd);
  };
  close_range(from, keep - 1);
  close_range(keep + 1, ~0U >> 1);
}

}  // namespace

struct PtySession::Impl : std::enable_shared_from_this<PtySession::Impl> {
  Impl(asio::strand<asio::any_io_executor> s, int master_fd, ChildId entry, pid_t child,
       int child_pidfd, PtyOutput out)
      : strand(std::move(s)),
        master(strand, master_fd),
        child_id(entry),
        pid(child),
        pidfd(strand, child_pidfd),
        grace(strand),
        output(std::move(out)) {}

  asio::strand<asio::any_io_executor> strand;
  // On the strand only, all of them.
  asio::posix::stream_descriptor master;
  const ChildId child_id;  // in the child table, which ends its session at our end
  const pid_t pid;
  asio::posix::stream_descriptor pidfd;  // readable once the program has ended
  bool reaped = false;
  std::optional<ExitStatus> status;  // once reaped, when the system told it
  asio::steady_timer grace;
  PtyOutput output;
  AsyncMutex write_lock;
  std::atomic<bool> writing{false};
  bool ending = false;    // closed by us: everything in its session ends with it
  bool finished = false;  // the program reaped and `Exit` sent
  std::vector<OneshotSender<bool>> end_waiters;

  // `signal` to every process of the terminal's session (the one forkpty
  // made, led by the program): background jobs included, whatever process
  // group the shell gave them. A program that left for a session of its
  // own (setsid) is not reached.
  void signal_session(int signal) { signal_child_scope(child_id, signal); }

  void close_master() {
    if (!master.is_open()) return;
    boost::system::error_code ignored;
    master.close(ignored);
  }

  // Reaps the program if it has ended; true once reaped.
  bool try_reap() {
    if (reaped) return true;
    auto ended = reap_child(child_id, pidfd.native_handle(), false);
    // An error (ECHILD): nothing left to wait for.
    if (ended && !*ended) return false;
    if (ended) status = **ended;
    reaped = true;
    return true;
  }

  // Waits until the program has ended and reaps it; one still running
  // `kHangupGrace` after its terminal closed gets SIGKILL.
  asio::awaitable<void> reap() {
    if (ending) {
      co_await end_session();
      co_return;
    }
    if (try_reap()) co_return;
    auto self = shared_from_this();
    grace.expires_after(kHangupGrace);
    grace.async_wait([self](boost::system::error_code ec) {
      if (ec || self->reaped) return;
      pidfd_send_signal(self->pidfd.native_handle(), SIGKILL);
    });
    co_await reap_once_ended();
    grace.cancel();
  }

  // Waits until the program has ended and reaps it.
  asio::awaitable<void> reap_once_ended() {
    while (!try_reap()) {
      auto [ec] =
          co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable);
      if (ec && ec != asio::error::interrupted) {
        // The pidfd cannot be waited on: make sure, then reap by blocking.
        pidfd_send_signal(pidfd.native_handle(), SIGKILL);
        if (auto ended = reap_child(child_id, -1, true); ended && *ended) status = **ended;
        reaped = true;
      }
    }
    boost::system::error_code ignored;
    pidfd.close(ignored);
  }

  // Our end of the terminal: its whole session is hung up, given the grace
  // to go, then killed; the program is reaped once it has ended.
  asio::awaitable<void> end_session() {
    signal_session(SIGHUP);
    signal_session(SIGCONT);  // a stopped job must see its hang-up
    auto self = shared_from_this();
    grace.expires_after(kHangupGrace);
    grace.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->signal_session(SIGKILL);
    });
    // Readable once the program has ended, before it is reaped.
    for (;;) {
      auto [ec] =
          co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable);
      if (!ec || ec != asio::error::interrupted) break;
    }
    grace.cancel();
    // What ignored the hang-up and outlived the program goes now, while
    // the unreaped program still holds the session's id.
    signal_session(SIGKILL);
    co_await reap_once_ended();
  }

  // The program's status as a shell's `$?` has it; -1 when unknown.
  int exit_code() const {
    if (!status) return -1;
    return status->exited() ? status->code : 128 + status->signal;
  }

  // Adds to `buffer` (after its first `n` bytes) what the master has ready
  // now, without waiting, up to its size; returns the bytes it then holds.
  // An error (nothing ready, or the end) is left to the next wait.
  std::size_t take_ready(std::vector<char>& buffer, std::size_t n) {
    const int fd = master.native_handle();
    while (n < buffer.size()) {
      const ssize_t got = ::read(fd, buffer.data() + n, buffer.size() - n);
      if (got <= 0) break;
      n += static_cast<std::size_t>(got);
    }
    return n;
  }

  asio::awaitable<void> read_loop() {
    std::vector<char> buffer(std::max(output.message_bytes, std::size_t{1}));
    for (;;) {
      auto [ec, n] = co_await master.async_read_some(asio::buffer(buffer), tuple_awaitable);
      // EIO once no slave descriptor is left, operation_aborted after
      // close(): either way the stream is over.
      if (ec || n == 0) break;
      n = take_ready(buffer, n);
      if (output.room) {
        auto room = output.room();
        co_await std::move(room);
      }
      if (output.send) output.send(PtyEvent::output(base64_encode({buffer.data(), n})));
    }
    close_master();
    co_await reap();
    if (output.send) output.send(PtyEvent::exit(exit_code()));
    output = {};  // nothing is sent after Exit
    finished = true;
    for (auto& waiter : end_waiters) std::move(waiter).send(true);
    end_waiters.clear();
  }
};

PtySession::PtySession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PtySession::~PtySession() = default;

pid_t PtySession::pid() const { return impl_->pid; }
bool PtySession::writing() const { return impl_->writing; }

namespace {

// The forked child of PtySession::open, which makes only system calls:
// default signals, `directory` (else "/") as its folder, no descriptor but
// 0-2 and `report`, then `program`. Should the exec fail, its errno goes
// down `report`.
[[noreturn]] void exec_in_child(const char* program, char* const argv[], char* const envp[],
                                const std::string& directory, int report, int fd_limit) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  if (::chdir(directory.c_str()) != 0) (void)::chdir("/");
  close_all_but(report, 3, fd_limit);
  ::execve(program, argv, envp);
  int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// The errno the child sent down `report` (closed here) when its exec
// failed; none once the exec closed the pipe.
std::optional<int> exec_failure(int report) {
  int code = 0;
  ssize_t got;
  while ((got = ::read(report, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report);
  if (got > 0) return code;
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<PtySession>> PtySession::open(const asio::any_io_executor& executor,
                                                     const PtyOpenSpec& spec, PtyOutput output) {
  auto spawn_error = [&](const std::string& reason) {
    return Err("Failed to spawn shell command " + spec.program + ": " + reason);
  };
  if (spec.program.find('\0') != std::string::npos)
    return spawn_error("the program contains a NUL byte");
  if (spec.cwd.find('\0') != std::string::npos)
    return spawn_error("the working directory contains a NUL byte");
  auto program = resolve_program(spec.program);
  if (!program) return spawn_error(program.error());

  // Everything the child needs is made here: between fork and exec it only
  // makes system calls.
  const std::string directory = start_directory(spec.cwd);
  std::vector<std::string> env = child_environment(spec.env_remove);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = spec.program;
  char* argv[] = {arg0.data(), nullptr};
  struct rlimit files {};
  int fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                     ? static_cast<int>(files.rlim_cur)
                     : 65536;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Err("Failed to open PTY: " + errno_text(errno));
  struct winsize size {};
  size.ws_row = spec.rows;
  size.ws_col = spec.cols;
  int master_fd = -1;
  ChildStart starting;
  pid_t pid = ::forkpty(&master_fd, nullptr, nullptr, &size);
  if (pid < 0) {
    int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Err("Failed to open PTY: " + errno_text(code));
  }
  if (pid == 0) exec_in_child(program->c_str(), argv, envp.data(), directory, report[1], fd_limit);
  // Parent: forkpty has closed our copy of the slave end.
  ::close(report[1]);
  ::fcntl(master_fd, F_SETFD, FD_CLOEXEC);
  const std::optional<int> failed = exec_failure(report[0]);
  auto reap_failed_child = [&] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master_fd);
  };
  if (failed) {
    reap_failed_child();
    return spawn_error(errno_text(*failed));
  }
  const ChildId child = starting.enter(pid, ChildEnding{ChildScope::session, true});
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    int why = errno;
    signal_child_scope(child, SIGKILL);
    (void)reap_child(child, -1, true);
    ::close(master_fd);
    return spawn_error(errno_text(why));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_fd, F_SETFL, ::fcntl(master_fd, F_GETFL) | O_NONBLOCK);

  auto impl = std::make_shared<Impl>(asio::make_strand(executor), master_fd, child, pid, pidfd,
                                     std::move(output));
  auto reading = [impl]() -> asio::awaitable<void> {
    auto loop = impl->read_loop();
    co_await std::move(loop);
  };
  asio::co_spawn(impl->strand, std::move(reading), asio::detached);
  return std::make_shared<PtySession>(std::move(impl));
}

asio::awaitable<VoidResult> PtySession::write(std::string bytes) {
  auto impl = impl_;
  auto locking = impl->write_lock.lock();
  AsyncMutexGuard guard = co_await std::move(locking);
  auto on_strand = [impl, bytes = std::move(bytes)]() -> asio::awaitable<VoidResult> {
    if (!impl->master.is_open()) co_return Err(errno_text(EBADF));
    impl->writing = true;
    auto [ec, n] = co_await asio::async_write(impl->master, asio::buffer(bytes), tuple_awaitable);
    impl->writing = false;
    if (ec) co_return Err(ec == asio::error::operation_aborted ? errno_text(EBADF) : ec.message());
    co_return VoidResult{};
  };
  auto writing = run_on(impl->strand, std::move(on_strand));
  VoidResult written = co_await std::move(writing);
  co_return written;
}

asio::awaitable<VoidResult> PtySession::resize(std::uint16_t rows, std::uint16_t cols) {
  auto impl = impl_;
  auto on_strand = [impl, rows, cols]() -> asio::awaitable<VoidResult> {
    if (!impl->master.is_open()) co_return Err(errno_text(EBADF));
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(impl->master.native_handle(), TIOCSWINSZ, &size) != 0)
      co_return Err(errno_text(errno));
    co_return VoidResult{};
  };
  auto resizing = run_on(impl->strand, std::move(on_strand));
  VoidResult done = co_await std::move(resizing);
  co_return done;
}

asio::awaitable<void> PtySession::close() {
  auto impl = impl_;
  auto on_strand = [impl]() -> asio::awaitable<void> {
    if (!impl->master.is_open()) co_return;
    const int fd = impl->master.native_handle();
    // What closing the input means to a terminal: a line feed, then the
    // end-of-file character. Never waits: a program that does not read
    // gets its hang-up all the same.
    struct termios modes;
    std::string farewell = "\n";
    if (::tcgetattr(fd, &modes) == 0 && modes.c_cc[VEOF] != _POSIX_VDISABLE)
      farewell.push_back(static_cast<char>(modes.c_cc[VEOF]));
    (void)!::write(fd, farewell.data(), farewell.size());
    impl->ending = true;
    impl->close_master();
    co_return;
  };
  auto closing = run_on(impl->strand, std::move(on_strand));
  co_await std::move(closing);
}

asio::awaitable<void> PtySession::ended() {
  auto impl = impl_;
  auto [tx, rx] = make_oneshot<bool>();
  auto on_strand = [impl, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    if (impl->finished) {
      std::move(tx).send(true);
    } else {
      impl->end_waiters.push_back(std::move(tx));
    }
    co_return;
  };
  auto registering = run_on(impl->strand, std::move(on_strand));
  co_await std::move(registering);
  co_await rx.recv();
}

std::string default_shell() {
  if (const char* shell = std::getenv("SHELL")) {
    std::string_view text(shell);
    if (is_valid_utf8(text) && !trim_unicode(text).empty()) return std::string(text);
  }
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    struct stat st;
    if (::stat(candidate, &st) == 0) return candidate;
  }
  return "/bin/sh";
}

}  // namespace velkor::terminal
