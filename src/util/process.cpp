#include "util/process.h"
#include "util/os_error.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/child_table.h"
#include "util/exception_text.h"
#include "util/nul_check.h"
#include "util/run_on.h"
#include "util/which.h"

extern char** environ;

namespace velkor {

namespace asio = boost::asio;

namespace {

// Reaps children whose Process was dropped before they ended: one
// background thread polls their pidfds and reaps each as it exits.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread is detached
    return *reaper;
  }

  // Takes ownership of `pidfd`. False when the thread cannot be started.
  bool adopt(pid_t pid, int pidfd) {
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        try {
          std::thread([this] { run(); }).detach();
        } catch (...) {
          return false;
        }
        started_ = true;
      }
      pending_.push_back({pid, pidfd});
    }
    if (wake_fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
    return true;
  }

 private:
  struct Entry {
    pid_t pid;
    int pidfd;
  };

  Reaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<Entry> entries;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        entries = pending_;
      }
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      for (const auto& e : entries) fds.push_back({e.pidfd, POLLIN, 0});
      // Without an eventfd, look for new arrivals once a second.
      int n = ::poll(fds.data(), fds.size(), wake_fd_ >= 0 ? -1 : 1000);
      if (n < 0) continue;  // EINTR, or out of memory for a moment
      if (fds[0].revents & POLLIN) {
        std::uint64_t value;
        [[maybe_unused]] auto r = ::read(wake_fd_, &value, sizeof value);
      }
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!fds[i + 1].revents) continue;
        auto reaped = reap_child_pid(entries[i].pid, entries[i].pidfd, false);
        if (reaped && !*reaped) continue;  // not ended after all
        ::close(entries[i].pidfd);
        std::lock_guard lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
          if (it->pidfd == entries[i].pidfd) {
            pending_.erase(it);
            break;
          }
        }
      }
    }
  }

  std::mutex mutex_;
  std::vector<Entry> pending_;
  bool started_ = false;
  int wake_fd_;
};

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current;
    std::memset(&current, 0, sizeof current);
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// A descriptor above 2, so that setting up the child's 0-2 never overwrites
// it (possible when this process runs with some of 0-2 closed).
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Closes the descriptors it holds when it goes out of scope.
struct FdList {
  std::vector<int> fds;
  ~FdList() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  // Stops owning `fd` (handed to someone else).
  int take(int fd) {
    for (auto& f : fds)
      if (f == fd) f = -1;
    return fd;
  }
};

struct PipeEnds {
  int read = -1;
  int write = -1;
};

Result<PipeEnds> make_pipe(FdList& owned) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(errno_text(errno));
  PipeEnds ends{owned.keep(above_stdio(fds[0])), owned.keep(above_stdio(fds[1]))};
  if (ends.read < 0 || ends.write < 0) return Err(errno_text(EMFILE));
  return ends;
}

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> entries;
  if (!spec.env_clear) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      std::string name(entry.substr(0, entry.find('=')));
      if (spec.env.count(name)) continue;
      bool removed = false;
      for (const auto& r : spec.env_remove) removed = removed || r == name;
      if (!removed) entries.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : spec.env) entries.push_back(name + "=" + value);
  return entries;
}

std::string lookup_path(const ProcessSpec& spec) {
  if (spec.search_path) return *spec.search_path;
  if (auto it = spec.env.find("PATH"); it != spec.env.end()) return it->second;
  return default_search_path();
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

ProcessError start_error(const ProcessSpec& spec, std::string reason) {
  std::string program;
  if (!spec.argv.empty()) {
    // Shown in messages: a NUL (refused below) is spelled out, not kept.
    for (char c : spec.argv[0]) program += c == '\0' ? std::string("\\0") : std::string(1, c);
  }
  return ProcessError{ProcessError::Stage::start, std::move(program), std::move(reason)};
}

// The C interfaces below end every string at its first NUL: text that holds
// one would reach the child cut short, so it is refused whole.
VoidResult refuse_nul_text(const ProcessSpec& spec) {
  for (const auto& arg : spec.argv) {
    if (auto clean = refuse_nul(arg, "argument"); !clean) return clean;
  }
  for (const auto& [name, value] : spec.env) {
    if (auto clean = refuse_nul(name, "environment variable name"); !clean) return clean;
    if (auto clean = refuse_nul(value, "environment value"); !clean) return clean;
  }
  for (const auto& name : spec.env_remove) {
    if (auto clean = refuse_nul(name, "environment variable name"); !clean) return clean;
  }
  if (spec.cwd) {
    if (auto clean = refuse_nul(*spec.cwd, "working directory"); !clean) return clean;
  }
  if (spec.search_path) {
    if (auto clean = refuse_nul(*spec.search_path, "search path"); !clean) return clean;
  }
  return {};
}

// Sets up one of the child's standard output descriptors.
VoidResult plan_output(const OutputTarget& target, int child_fd,
                       posix_spawn_file_actions_t* actions, FdList& owned, int* parent_end) {
  switch (target.kind) {
    case OutputTarget::Kind::pipe: {
      auto ends = make_pipe(owned);
      if (!ends) return tl::unexpected(ends.error());
      posix_spawn_file_actions_adddup2(actions, ends->write, child_fd);
      *parent_end = ends->read;
      return {};
    }
    case OutputTarget::Kind::null:
      posix_spawn_file_actions_addopen(actions, child_fd, "/dev/null", O_WRONLY, 0);
      return {};
    case OutputTarget::Kind::inherit:
      return {};
    case OutputTarget::Kind::fd: {
      int copy = target.fd >= 0 ? ::fcntl(target.fd, F_DUPFD_CLOEXEC, 3) : -1;
      if (copy < 0) return Err(errno_text(target.fd >= 0 ? errno : EBADF));
      posix_spawn_file_actions_adddup2(actions, owned.keep(copy), child_fd);
      return {};
    }
  }
  return {};
}

struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// The program to start, as an absolute path: a name with a slash as given,
// else the first match on the search path.
Result<std::string> program_path(const ProcessSpec& spec) {
  const std::string& name = spec.argv[0];
  if (name.find('/') != std::string::npos) return absolute(name);
  auto found = find_executable(name, lookup_path(spec));
  if (!found) return Err(errno_text(ENOENT));
  return absolute(*found);
}

// The parent's ends of the pipes to the child; -1 where there is none.
struct ParentEnds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// The child's standard descriptors and working directory; every other
// descriptor is closed in the child.
Result<ParentEnds> plan_file_actions(const ProcessSpec& spec, SpawnPlan& plan, FdList& owned) {
  ParentEnds parent;
  if (spec.stdin_mode == InputSource::pipe) {
    auto ends = make_pipe(owned);
    if (!ends) return Err(ends.error());
    posix_spawn_file_actions_adddup2(&plan.actions, ends->read, 0);
    parent.in = ends->write;
  } else {
    posix_spawn_file_actions_addopen(&plan.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (auto r = plan_output(spec.stdout_mode, 1, &plan.actions, owned, &parent.out); !r) {
    return Err(r.error());
  }
  if (auto r = plan_output(spec.stderr_mode, 2, &plan.actions, owned, &parent.err); !r) {
    return Err(r.error());
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&plan.actions, spec.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
  return parent;
}

// The child starts with no signal blocked and every signal at its default,
// in the process group or session its ProcessSpec names.
void plan_attributes(const ProcessSpec& spec, SpawnPlan& plan) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&plan.attr, &none);
  posix_spawnattr_setsigdefault(&plan.attr, &all);
  if (spec.group == ProcessGroup::own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&plan.attr, 0);
  } else if (spec.group == ProcessGroup::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&plan.attr, flags);
}

// Starts the child with its ProcessSpec's arguments and environment. A missing
// working directory is named in the error.
Result<pid_t> start_child(const std::string& program, const ProcessSpec& spec,
                          const SpawnPlan& plan) {
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc =
      ::posix_spawn(&pid, program.c_str(), &plan.actions, &plan.attr, argv.data(), envp.data());
  if (rc != 0) {
    std::string reason = errno_text(rc);
    struct stat st;
    if (rc == ENOENT && spec.cwd && ::stat(spec.cwd->c_str(), &st) != 0) {
      reason += " (working directory '" + *spec.cwd + "')";
    }
    return Err(std::move(reason));
  }
  return pid;
}

ChildScope scope_of(ProcessGroup group) {
  switch (group) {
    case ProcessGroup::inherit:
      return ChildScope::process;
    case ProcessGroup::own:
      return ChildScope::group;
    case ProcessGroup::new_session:
      return ChildScope::session;
  }
  return ChildScope::group;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited()) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
  return text;
}

std::string ProcessOutput::budget_notice(std::string_view step) const {
  if (!over_budget()) return {};
  std::string text(step);
  text += " printed ";
  auto part = [&](std::size_t dropped, std::size_t budget, std::string_view stream) {
    text += std::to_string(dropped) + " bytes past its budget of " + std::to_string(budget) +
            " bytes on " + std::string(stream);
  };
  if (out_dropped > 0) part(out_dropped, out_budget, "standard output");
  if (out_dropped > 0 && err_dropped > 0) text += " and ";
  if (err_dropped > 0) part(err_dropped, err_budget, "standard error");
  text += "; they were dropped";
  return text;
}

std::string ProcessError::message() const {
  if (stage == Stage::start) return "cannot start '" + program + "': " + reason;
  return "waiting for '" + program + "' failed: " + reason;
}

bool kill_child(pid_t pid, int signal) {
  auto child = unreaped_child(pid);
  return child && signal_child(*child, signal);
}

bool kill_child_group(pid_t pid, int signal) {
  auto child = unreaped_child(pid);
  return child && signal_child_scope(*child, signal);
}

bool wait_children_reaped(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  return wait_pids_reaped(pids, limit);
}

ProcessResult<Process> Process::spawn(const asio::any_io_executor& executor,
                                      const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty())
    return tl::unexpected(start_error(spec, "no program given"));
  if (auto clean = refuse_nul_text(spec); !clean)
    return tl::unexpected(start_error(spec, clean.error()));
  ignore_sigpipe_once();

  auto program = program_path(spec);
  if (!program) return tl::unexpected(start_error(spec, program.error()));
  SpawnPlan plan;
  FdList owned;
  auto parent = plan_file_actions(spec, plan, owned);
  if (!parent) return tl::unexpected(start_error(spec, parent.error()));
  plan_attributes(spec, plan);
  ChildStart starting;
  auto started = start_child(*program, spec, plan);
  if (!started) return tl::unexpected(start_error(spec, started.error()));
  const pid_t pid = *started;
  const ChildId child =
      starting.enter(pid, ChildEnding{scope_of(spec.group), false, spec.ends_with_us});

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int code = errno;
    signal_child_scope(child, SIGKILL);
    (void)reap_child(child, -1, true);
    return tl::unexpected(start_error(spec, errno_text(code)));
  }

  // From here the Process owns the child: if wrapping a descriptor throws,
  // its destructor kills the child and has it reaped.
  bool leads_group = spec.group != ProcessGroup::inherit;
  std::optional<Process> process;
  try {
    process.emplace(Process(executor, pid, pidfd, spec.argv[0], leads_group, spec.kill_on_drop));
  } catch (const std::exception& e) {
    return tl::unexpected(start_error(spec, e.what()));
  }
  try {
    if (parent->in >= 0) {
      process->stdin_.emplace(executor, parent->in);
      owned.take(parent->in);
    }
    if (parent->out >= 0) {
      process->stdout_.emplace(executor, parent->out);
      owned.take(parent->out);
    }
    if (parent->err >= 0) {
      process->stderr_.emplace(executor, parent->err);
      owned.take(parent->err);
    }
  } catch (const std::exception& e) {
    process->kill_on_drop_ = true;
    return tl::unexpected(start_error(spec, e.what()));
  }
  return std::move(*process);
}

Process::Process(asio::any_io_executor executor, pid_t pid, int pidfd, std::string program,
                 bool leads_group, bool kill_on_drop)
    : pid_(pid),
      program_(std::move(program)),
      leads_group_(leads_group),
      kill_on_drop_(kill_on_drop) {
  try {
    pidfd_.emplace(executor, pidfd);
  } catch (...) {
    // Cannot watch the child asynchronously: end it here.
    kill_child_group(pid, SIGKILL);
    auto reaped = reap_child_pid(pid, pidfd, true);
    if (reaped && *reaped) status_ = **reaped;
    ::close(pidfd);
    throw;
  }
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      program_(std::move(other.program_)),
      leads_group_(other.leads_group_),
      kill_on_drop_(other.kill_on_drop_),
      status_(std::exchange(other.status_, std::nullopt)),
      pidfd_(std::exchange(other.pidfd_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    program_ = std::move(other.program_);
    leads_group_ = other.leads_group_;
    kill_on_drop_ = other.kill_on_drop_;
    status_ = std::exchange(other.status_, std::nullopt);
    pidfd_ = std::exchange(other.pidfd_, std::nullopt);
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (!pidfd_ || !pidfd_->is_open()) {
    pidfd_.reset();
    return;
  }
  if (!status_) {
    auto reaped = try_wait();
    if (!reaped || *reaped) {
      pidfd_.reset();
      return;
    }
    if (kill_on_drop_) kill_child_group(pid_, SIGKILL);
    int fd = pidfd_->release();
    pidfd_.reset();
    if (!Reaper::instance().adopt(pid_, fd)) {
      // No reaper thread: after SIGKILL the end is near, wait for it here;
      // otherwise the child is left to run until the end of the table.
      if (kill_on_drop_) (void)reap_child_pid(pid_, fd, true);
      ::close(fd);
    }
    return;
  }
  pidfd_.reset();
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (status_) return status_;
  if (!pidfd_ || !pidfd_->is_open()) return Err("no child process to wait for");
  auto reaped = reap_child_pid(pid_, pidfd_->native_handle(), false);
  if (!reaped) return reaped;
  if (*reaped) {
    status_ = **reaped;
    boost::system::error_code ignored;
    pidfd_->close(ignored);
  }
  return *reaped;
}

asio::awaitable<Result<ExitStatus>> Process::async_wait() {
  for (;;) {
    auto reaped = try_wait();
    if (!reaped) co_return tl::unexpected(reaped.error());
    if (*reaped) co_return **reaped;
    auto [ec] = co_await pidfd_->async_wait(Pipe::wait_read, asio::as_tuple(asio::use_awaitable));
    if (status_) co_return *status_;
    if (ec) co_return Err(ec.message());
  }
}

asio::awaitable<void> Process::async_wait_exit() {
  if (status_ || !pidfd_ || !pidfd_->is_open()) co_return;
  (void)co_await pidfd_->async_wait(Pipe::wait_read, asio::as_tuple(asio::use_awaitable));
}

bool Process::kill(int signal) {
  if (status_ || !pidfd_ || !pidfd_->is_open()) return false;
  return kill_child(pid_, signal);
}

bool Process::kill_group(int signal) {
  if (status_ || !pidfd_ || !pidfd_->is_open()) return false;
  return leads_group_ ? kill_child_group(pid_, signal) : kill_child(pid_, signal);
}

bool Process::group_live() const {
  if (status_) return false;
  auto child = unreaped_child(pid_);
  return child && child_scope_live(*child);
}

namespace {

using namespace asio::experimental::awaitable_operators;

// What one drain keeps of its stream: past `kill_at` the child is killed
// (its spec's output_limit); otherwise past `budget` the rest is counted in
// `dropped` and dropped, keeping the stream's last half too when
// `keep_end` (its first half otherwise holds the rest).
struct DrainBudget {
  std::optional<std::size_t> kill_at;
  std::size_t budget = 0;
  bool keep_end = false;
  std::size_t* dropped = nullptr;
};

// Reads `pipe` to its end into `sink`, within `rule`. Past the kill limit
// the child is killed, and the reading stops with `over_limit` set.
asio::awaitable<void> drain(std::optional<Process::Pipe>& pipe, std::string& sink, Process& process,
                            DrainBudget rule, bool& over_limit) {
  if (!pipe) co_return;
  std::array<char, 65536> buffer;
  const std::size_t head_budget = rule.keep_end ? rule.budget - rule.budget / 2 : rule.budget;
  const std::size_t end_budget = rule.budget - head_budget;
  std::string end;  // the last bytes past the head, when they are kept
  bool killed = false;
  auto keep = [&](std::size_t n) {
    const std::size_t room = head_budget - std::min(head_budget, sink.size());
    const std::size_t to_head = std::min(n, room);
    sink.append(buffer.data(), to_head);
    std::size_t rest = n - to_head;
    if (rest == 0) return;
    if (end_budget == 0) {
      *rule.dropped += rest;
      return;
    }
    end.append(buffer.data() + to_head, rest);
    if (end.size() > end_budget) {
      const std::size_t over = end.size() - end_budget;
      *rule.dropped += over;
      end.erase(0, over);
    }
  };
  for (;;) {
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (rule.kill_at) {
      const std::size_t room = *rule.kill_at - std::min(*rule.kill_at, sink.size());
      sink.append(buffer.data(), std::min(n, room));
      if (n > room) {
        over_limit = killed = true;
        process.kill_group(SIGKILL);
        break;
      }
    } else {
      keep(n);
    }
    // Stopped because the run is being ended: the pipe stays open until the
    // child is reaped, so that what its group writes while it ends (a
    // shell's "Terminated", git's last words) costs it no SIGPIPE before
    // its SIGTERM handler has removed its lock files.
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      boost::system::error_code ignored;
      pipe->close(ignored);
      break;
    }
  }
  if (killed) {
    boost::system::error_code ignored;
    pipe->close(ignored);
  }
  sink += end;
}

// Writes `bytes`, then closes the pipe unless it is to be held open (it
// then closes with the Process, after the child has ended).
asio::awaitable<void> feed(std::optional<Process::Pipe>& pipe, const std::string& bytes,
                           bool hold) {
  if (!pipe) co_return;
  if (!bytes.empty()) {
    // A child that exits without reading gives EPIPE; nothing to do then.
    co_await asio::async_write(*pipe, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
  if (hold) co_return;
  boost::system::error_code ignored;
  pipe->close(ignored);
}

// What the child left running once it has ended (a git hook's job sent to
// the background) may hold its pipes open for ever: past kProcessEndGrace
// after the end, its group gets SIGTERM, and SIGKILL one grace later, while
// the child is unreaped and the group still its own. Returns then (the
// reading stops with what was read); the pipes' end cancels it first.
asio::awaitable<void> end_leftovers(Process& process) {
  auto executor = co_await asio::this_coro::executor;
  auto stopped = [](const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  co_await process.async_wait_exit();
  if (stopped(co_await asio::this_coro::cancellation_state)) co_return;
  asio::steady_timer grace(executor, kProcessEndGrace);
  for (int signal : {SIGTERM, SIGKILL}) {
    grace.expires_after(kProcessEndGrace);
    auto [ec] = co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || stopped(co_await asio::this_coro::cancellation_state)) co_return;
    process.kill_group(signal);
  }
}

asio::awaitable<Result<ExitStatus>> communicate(Process& process, const std::string& input,
                                                const ProcessSpec& spec, ProcessOutput& output) {
  const DrainBudget out_rule{spec.output_limit, spec.stdout_budget, false, &output.out_dropped};
  const DrainBudget err_rule{spec.output_limit, spec.stderr_budget, true, &output.err_dropped};
  (void)co_await ((drain(process.stdout_pipe(), output.out, process, out_rule, output.over_limit) &&
                   drain(process.stderr_pipe(), output.err, process, err_rule, output.over_limit) &&
                   feed(process.stdin_pipe(), input, spec.hold_stdin)) ||
                  end_leftovers(process));
  co_return co_await process.async_wait();
}

// How often an ended step's group is looked at while its members end.
constexpr std::chrono::milliseconds kGroupEndPollStep{25};

// Ends a child that passed its limit or was cancelled: SIGTERM to its
// group, SIGKILL once every member of the group has ended (git's own child
// holds a ref's lock file until its SIGTERM handler removes it) or the
// grace has passed, then the reaping. The group stays the child's while it
// is unreaped.
asio::awaitable<Result<ExitStatus>> end_early(Process& process) {
  auto executor = co_await asio::this_coro::executor;
  process.kill_group(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kProcessEndGrace;
  asio::steady_timer grace(executor, deadline);
  (void)co_await (process.async_wait_exit() ||
                  grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  asio::steady_timer step(executor);
  while (std::chrono::steady_clock::now() < deadline && process.group_live()) {
    step.expires_after(kGroupEndPollStep);
    (void)co_await step.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  process.kill_group(SIGKILL);
  co_return co_await process.async_wait();
}

asio::awaitable<ProcessResult<ProcessOutput>> run_here(ProcessSpec spec,
                                                       std::chrono::milliseconds limit,
                                                       CancelToken cancel,
                                                       std::optional<std::string> stdin_bytes) {
  auto executor = co_await asio::this_coro::executor;
  if (cancel.cancelled()) {
    ProcessOutput output;
    output.cancelled = true;
    co_return output;
  }
  if (stdin_bytes) spec.stdin_mode = InputSource::pipe;
  auto spawned = Process::spawn(executor, spec);
  if (!spawned) co_return tl::unexpected(spawned.error());
  Process& process = *spawned;
  const std::string input = stdin_bytes.value_or(std::string());

  // A trigger from any thread wakes the race below on this strand.
  auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  CancelRegistration registration =
      cancel.on_cancel([wake, executor] { asio::post(executor, [wake] { wake->cancel(); }); });

  ProcessOutput output;
  output.out_budget = spec.stdout_budget;
  output.err_budget = spec.stderr_budget;
  Result<ExitStatus> status = Err("not awaited");
  asio::steady_timer timer(executor, limit);
  auto first = co_await (communicate(process, input, spec, output) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         wake->async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) {
    status = std::move(std::get<0>(first));
  } else {
    (first.index() == 1 ? output.timed_out : output.cancelled) = true;
    status = co_await end_early(process);
  }
  if (!status) {
    co_return tl::unexpected(
        ProcessError{ProcessError::Stage::wait, process.program(), status.error()});
  }
  output.status = *status;
  co_return output;
}

}  // namespace

asio::awaitable<ProcessResult<ProcessOutput>> run_process(asio::any_io_executor executor,
                                                          ProcessSpec spec,
                                                          std::chrono::milliseconds limit,
                                                          CancelToken cancel,
                                                          std::optional<std::string> stdin_bytes) {
  // The readers, the writer and the wait run concurrently on one strand.
  auto strand = asio::make_strand(executor);
  co_return co_await run_on(
      strand, run_here(std::move(spec), limit, std::move(cancel), std::move(stdin_bytes)));
}

ProcessResult<ProcessOutput> run_process_sync(const ProcessSpec& spec,
                                              std::chrono::milliseconds limit, CancelToken cancel,
                                              std::optional<std::string> stdin_bytes) {
  asio::io_context io;
  std::optional<ProcessResult<ProcessOutput>> result;
  std::string failure;
  asio::co_spawn(
      io, run_process(io.get_executor(), spec, limit, std::move(cancel), std::move(stdin_bytes)),
      [&](std::exception_ptr error, ProcessResult<ProcessOutput> value) {
        if (error)
          failure = exception_text(error);
        else
          result = std::move(value);
      });
  io.run();
  if (result) return std::move(*result);
  return tl::unexpected(ProcessError{ProcessError::Stage::wait,
                                     spec.argv.empty() ? std::string() : spec.argv[0],
                                     failure.empty() ? std::string("not completed") : failure});
}

}  // namespace velkor
