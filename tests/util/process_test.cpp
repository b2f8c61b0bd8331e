#include "util/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/process_table.h"
#include "support/run_awaitable.h"
#include "util/runtime.h"
#include "util/which.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkor::ExitStatus;
using velkor::InputSource;
using velkor::OutputTarget;
using velkor::Process;
using velkor::ProcessError;
using velkor::ProcessGroup;
using velkor::ProcessOutput;
using velkor::ProcessSpec;

// Upper bound for anything that could hang; never reached when all is well.
constexpr auto kSafety = 60s;

ProcessSpec sh(const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  return spec;
}

ProcessOutput run(const ProcessSpec& spec, std::optional<std::string> input = std::nullopt) {
  auto result =
      velkor::run_process_sync(spec, kSafety, velkor::CancelToken::never(), std::move(input));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  if (!result) return {};
  EXPECT_FALSE(result->timed_out);
  return std::move(*result);
}

// True once `pid` is neither running nor a zombie. A zombie still has its
// /proc entry, so "gone" means some parent has reaped it.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

template <typename Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kSafety;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The child's pid is no longer ours to reap: it has been reaped already.
bool reaped_by_us(pid_t pid) {
  int status = 0;
  errno = 0;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velkor-process-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write_file(const std::string& name, const std::string& content, fs::perms perms) {
    fs::path path = dir_ / name;
    std::ofstream(path) << content;
    fs::permissions(path, perms);
    return path;
  }

  fs::path dir_;
};

using RunProcessInDir = TempDir;
using FindExecutableTest = TempDir;

TEST(ExitStatusTest, ExitCodesAndSignalsAreReported) {
  struct Case {
    std::string script;
    ExitStatus expected;
    std::string text;
  };
  for (const Case& c :
       {Case{"exit 0", {0, 0}, "exit status: 0"}, Case{"exit 3", {3, 0}, "exit status: 3"},
        Case{"exit 255", {255, 0}, "exit status: 255"},
        Case{"kill -TERM $$", {-1, SIGTERM}, "signal: 15 (SIGTERM)"},
        Case{"kill -KILL $$", {-1, SIGKILL}, "signal: 9 (SIGKILL)"}}) {
    SCOPED_TRACE(c.script);
    auto out = run(sh(c.script));
    EXPECT_EQ(out.status, c.expected);
    EXPECT_EQ(out.status.describe(), c.text);
    EXPECT_EQ(out.status.success(), c.script == "exit 0");
  }
}

TEST(RunProcess, TimeOutKillsAndReapsTheChild) {
  auto result =
      velkor::run_process_sync(sh("echo $$; exec sleep 1000"), 300ms, velkor::CancelToken::never());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->cancelled);
  // SIGTERM first, so that a git can remove its lock files.
  EXPECT_EQ(result->status.signal, SIGTERM);
  pid_t pid = std::stoi(result->out);
  EXPECT_TRUE(reaped_by_us(pid));
  EXPECT_TRUE(gone(pid));
}

// At the time limit the whole group is killed, not only the child: here a
// grandchild that would otherwise live on holding the output pipes.
TEST(RunProcess, TimeOutKillsTheWholeGroup) {
  auto result = velkor::run_process_sync(sh("sleep 1000 & echo $!; sleep 1000"), 300ms,
                                         velkor::CancelToken::never());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->timed_out);
  pid_t grandchild = std::stoi(result->out);
  EXPECT_TRUE(eventually([&] { return velkor::test::process_ended(grandchild); }));
}

// A step ended early whose leader goes at once on SIGTERM while a member of
// its group (git's own child, holding a ref's lock file) needs a moment in
// its SIGTERM handler: the group gets SIGKILL only once every member has
// ended, so the lock file is gone, and the run still ends as cancelled.
TEST_F(RunProcessInDir, AnEndedRunsGroupMembersGetTheirGraceBeforeSigkill) {
  const fs::path lock = dir_ / "ref.lock";
  const fs::path ready = dir_ / "ready";
  const std::string member = "trap 'sleep 0.3; rm -f " + lock.string() + "; exit 0' TERM; : > " +
                             lock.string() + "; : > " + ready.string() +
                             "; while :; do sleep 0.05; done";
  ProcessSpec spec = sh("sh -c \"" + member + "\" & wait");
  velkor::CancelSource stop;
  std::thread stopper([&] {
    if (eventually([&] { return fs::exists(ready); })) stop.cancel();
  });
  auto result = velkor::run_process_sync(spec, kSafety, stop.token());
  stopper.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->cancelled);
  EXPECT_FALSE(fs::exists(lock)) << "the member was killed in its SIGTERM handler";
}

// A child that ends while what it started holds its pipes (a hook's job
// sent to the background): the run ends with the child's own status and
// what it wrote, and the job left holding the pipes is ended with the
// child's group, also when it ignores SIGTERM.
TEST(RunProcess, AChildThatEndsEndsTheRunWhateverItLeftHoldingThePipes) {
  for (const std::string job : {"sleep 1000", "trap '' TERM; sleep 1000"}) {
    SCOPED_TRACE(job);
    auto result = velkor::run_process_sync(sh("(" + job + ") & echo $!; echo said >&2; exit 3"),
                                           kSafety, velkor::CancelToken::never());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->ended_early());
    EXPECT_EQ(result->status, (ExitStatus{3, 0}));
    EXPECT_EQ(result->err, "said\n");
    const pid_t job_pid = std::stoi(result->out);
    EXPECT_TRUE(eventually([&] { return velkor::test::process_ended(job_pid); }));
  }
}

TEST(RunProcess, ChildSeesOnlyStandardDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // ls runs in a child of the shell and lists the shell's descriptors, so
  // its own directory handle does not show.
  auto out = run(sh("ls /proc/$$/fd"));
  EXPECT_EQ(out.out, "0\n1\n2\n");
  auto piped = run(sh("ls /proc/$$/fd; cat >/dev/null"), std::string("x"));
  EXPECT_EQ(piped.out, "0\n1\n2\n");
  ::close(leaky);
}

TEST(RunProcess, ChildStartsWithDefaultSignalState) {
  // Our blocked and ignored signals must not reach the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);
  // grep reads its own status: the shell itself blocks every signal around
  // each fork it makes, so its status can show a transient mask.
  auto out = run(sh("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ::sigaction(SIGUSR2, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // glibc's posix_spawn leaves its two internal signals (32, 33) ignored;
  // every other signal must be at its default.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << out.out;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << out.out;

  // We ignore SIGPIPE for our own pipes; a child's pipeline still ends
  // quietly through SIGPIPE.
  auto pipeline = run(sh("yes | head -n 1"));
  EXPECT_EQ(pipeline.out, "y\n");
  EXPECT_EQ(pipeline.err, "");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error is filled first: a reader that drains standard output to
  // its end before looking at standard error would wait forever.
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  ProcessSpec spec =
      sh("head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 4194304 /dev/zero | tr '\\0' o");
  spec.stderr_budget = kSize;
  auto out = run(spec);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out, std::string(kSize, 'o'));
  EXPECT_EQ(out.err, std::string(kSize, 'e'));
  EXPECT_FALSE(out.over_budget());
}

// Past its budget a stream is still read to its end (the child finishes
// instead of blocking on a full pipe) and the rest is counted and dropped:
// standard output keeps its start, standard error its start and its end,
// where a program's last words are. One notice names the step and both
// counts.
TEST(RunProcess, OutputPastItsBudgetIsReadCountedAndDropped) {
  ProcessSpec spec =
      sh("printf '<out'; head -c 3000000 /dev/zero | tr '\\0' o; "
         "printf '<err' >&2; head -c 3000000 /dev/zero | tr '\\0' e >&2; printf 'err>' >&2; "
         "exit 3");
  spec.stdout_budget = 1000;
  spec.stderr_budget = 1000;
  auto out = run(spec);
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.out, "<out" + std::string(996, 'o'));
  EXPECT_EQ(out.out_dropped, 3000004u - 1000u);
  EXPECT_EQ(out.err, "<err" + std::string(496, 'e') + std::string(496, 'e') + "err>");
  EXPECT_EQ(out.err_dropped, 3000008u - 1000u);
  EXPECT_EQ(out.budget_notice("a step"),
            "a step printed 2999004 bytes past its budget of 1000 bytes on standard output and "
            "2999008 bytes past its budget of 1000 bytes on standard error; they were dropped");

  // The defaults: a small standard error, a large standard output.
  auto flood = run(sh("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"));
  EXPECT_TRUE(flood.status.success());
  EXPECT_EQ(flood.err.size(), velkor::kDefaultStderrBudget);
  EXPECT_EQ(flood.err_dropped, 1000000u - velkor::kDefaultStderrBudget);
  EXPECT_EQ(flood.out.size(), 1000000u);
  EXPECT_EQ(flood.budget_notice("flood"),
            "flood printed 934464 bytes past its budget of 65536 bytes on standard error; they "
            "were dropped");
}

TEST(RunProcess, StdinIsFedThenClosed) {
  // More than a pipe buffer: writing and reading must overlap. cat ends only
  // when its input is closed.
  std::string input;
  for (int i = 0; input.size() < 1024 * 1024; ++i) input += std::to_string(i) + "\n";
  ProcessSpec spec;
  spec.argv = {"cat"};
  auto out = run(spec, input);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out, input);

  // A child that exits without reading its input is no error for us.
  auto ignoring = run(sh("exit 4"), std::string(1024 * 1024, 'x'));
  EXPECT_EQ(ignoring.status.code, 4);

  // Without bytes to feed, standard input is /dev/null.
  auto null_in = run(sh("cat; echo done"));
  EXPECT_EQ(null_in.out, "done\n");
}

TEST(RunProcess, StartFailuresNameTheProgram) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    std::string reason_start;
  };
  for (const Case& c :
       {Case{{"velkor-no-such-program-xyz"}, std::nullopt, "No such file or directory"},
        Case{{"/nonexistent/velkor-prog", "arg"}, std::nullopt, "No such file or directory"},
        Case{{"/bin/sh", "-c", "true"}, "/nonexistent/dir", "No such file or directory"},
        Case{{"/etc/passwd"}, std::nullopt, "Permission denied"}}) {
    SCOPED_TRACE(c.argv[0]);
    ProcessSpec spec;
    spec.argv = c.argv;
    spec.cwd = c.cwd;
    auto result = velkor::run_process_sync(spec, kSafety, velkor::CancelToken::never());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, ProcessError::Stage::start);
    EXPECT_EQ(result.error().reason.rfind(c.reason_start, 0), 0u) << result.error().reason;
    EXPECT_NE(result.error().message().find(c.argv[0]), std::string::npos)
        << result.error().message();
  }
  ProcessSpec empty;
  EXPECT_FALSE(velkor::run_process_sync(empty, kSafety, velkor::CancelToken::never()));
}

// A NUL would cut the text short in the C interfaces ("status\0" would run
// "status"): such a spec is refused before anything runs.
TEST(RunProcess, TextHoldingNulIsRefused) {
  const std::string nul("\0", 1);
  struct Case {
    std::function<void(ProcessSpec&)> edit;
    std::string reason;
  };
  std::vector<Case> cases = {
      {[&](ProcessSpec& s) { s.argv.push_back("status" + nul); }, "argument contains a NUL byte"},
      {[&](ProcessSpec& s) { s.argv[0] = "/bin/true" + nul + "x"; },
       "argument contains a NUL byte"},
      {[&](ProcessSpec& s) { s.env["V"] = "a" + nul + "b"; },
       "environment value contains a NUL byte"},
      {[&](ProcessSpec& s) { s.env["V" + nul] = "a"; },
       "environment variable name contains a NUL byte"},
      {[&](ProcessSpec& s) { s.cwd = "/tmp" + nul + "x"; },
       "working directory contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProcessSpec spec;
    spec.argv = {"/bin/true"};
    c.edit(spec);
    auto result = velkor::run_process_sync(spec, kSafety, velkor::CancelToken::never());
    ASSERT_FALSE(result) << "ran with " << result->status.describe();
    EXPECT_EQ(result.error().stage, ProcessError::Stage::start);
    EXPECT_EQ(result.error().reason, c.reason);
    EXPECT_EQ(result.error().message().find('\0'), std::string::npos);
  }
}

TEST_F(RunProcessInDir, EnvironmentOverridesRemovalsAndWorkingDirectoryApply) {
  ::setenv("VELKOR_TEST_KEEP", "kept", 1);
  ::setenv("VELKOR_TEST_DROP", "dropped", 1);
  auto spec = sh(
      R"sh(printf '%s|%s|%s|%s' "$VELKOR_TEST_KEEP" "${VELKOR_TEST_DROP-unset}" "$GIT_TERMINAL_PROMPT" "$(pwd -P)")sh");
  spec.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  spec.env_remove = {"VELKOR_TEST_DROP"};
  spec.cwd = dir_.string();
  auto out = run(spec);
  EXPECT_EQ(out.out, "kept|unset|0|" + fs::canonical(dir_).string());

  ProcessSpec replaced;
  replaced.argv = {"/usr/bin/env"};
  replaced.env_clear = true;
  replaced.env = {{"ONLY", "this"}};
  EXPECT_EQ(run(replaced).out, "ONLY=this\n");
  ::unsetenv("VELKOR_TEST_KEEP");
  ::unsetenv("VELKOR_TEST_DROP");
}

TEST_F(RunProcessInDir, ProgramIsLookedUpOnTheGivenPath) {
  write_file("velkor-hello", "#!/bin/sh\necho hello from $0\n", fs::perms::owner_all);
  ProcessSpec spec;
  spec.argv = {"velkor-hello"};
  spec.search_path = "/nonexistent:" + dir_.string();
  EXPECT_EQ(run(spec).out, "hello from " + (dir_ / "velkor-hello").string() + "\n");

  // Without an explicit search path, the child's own PATH is used.
  ProcessSpec via_env;
  via_env.argv = {"velkor-hello"};
  via_env.env = {{"PATH", dir_.string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(run(via_env).out, "hello from " + (dir_ / "velkor-hello").string() + "\n");
}

TEST_F(RunProcessInDir, OutputCanBeAppendedToAGivenDescriptor) {
  fs::path log = dir_ / "log";
  std::ofstream(log) << "earlier\n";
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto spec = sh("echo out; echo err >&2");
  spec.stdout_mode = OutputTarget::to_fd(fd);
  spec.stderr_mode = OutputTarget::to_fd(fd);
  auto out = run(spec);
  ::close(fd);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
  std::stringstream content;
  content << std::ifstream(log).rdbuf();
  EXPECT_EQ(content.str(), "earlier\nout\nerr\n");

  auto quiet = sh("echo out; echo err >&2");
  quiet.stdout_mode = OutputTarget::null();
  quiet.stderr_mode = OutputTarget::null();
  auto none = run(quiet);
  EXPECT_TRUE(none.status.success());
  EXPECT_EQ(none.out + none.err, "");
}

TEST(ProcessTest, WaitKillAndTryWait) {
  asio::io_context io;
  ProcessSpec spec;
  spec.argv = {"sleep", "1000"};
  auto process = Process::spawn(io.get_executor(), spec);
  ASSERT_TRUE(process) << process.error().message();
  pid_t pid = process->pid();
  EXPECT_GT(pid, 0);

  auto running = process->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  EXPECT_TRUE(process->kill(SIGTERM));
  auto status = velkor::test::run_awaitable(io, process->async_wait());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_TRUE(reaped_by_us(pid));

  // Once reaped, the pid is forgotten: no more signals, same status.
  EXPECT_FALSE(process->kill(SIGKILL));
  EXPECT_FALSE(velkor::kill_child(pid, SIGKILL));
  auto again = process->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, *status);
}

TEST(ProcessTest, KillChildSignalsOnlyOurUnreapedChildren) {
  EXPECT_FALSE(velkor::kill_child(::getppid(), 0));
  EXPECT_FALSE(velkor::kill_child(0, 0));

  asio::io_context io;
  ProcessSpec spec;
  spec.argv = {"sleep", "1000"};
  auto process = Process::spawn(io.get_executor(), spec);
  ASSERT_TRUE(process);
  EXPECT_TRUE(velkor::kill_child(process->pid(), SIGKILL));
  auto status = velkor::test::run_awaitable(io, process->async_wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ProcessTest, PipesCanBeUsedDirectly) {
  asio::io_context io;
  ProcessSpec spec;
  spec.argv = {"tr", "a-z", "A-Z"};
  spec.stdin_mode = InputSource::pipe;
  spec.stderr_mode = OutputTarget::null();
  auto process = Process::spawn(io.get_executor(), spec);
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->stderr_pipe());
  auto in = std::move(*process->stdin_pipe());
  auto out = std::move(*process->stdout_pipe());
  auto text = velkor::test::run_awaitable(io, [&]() -> asio::awaitable<std::string> {
    co_await asio::async_write(in, asio::buffer(std::string("shout\n")), asio::use_awaitable);
    in.close();
    std::string result;
    co_await asio::async_read(out, asio::dynamic_buffer(result),
                              asio::as_tuple(asio::use_awaitable));
    co_return result;
  }());
  EXPECT_EQ(text, "SHOUT\n");
  io.restart();
  auto status = velkor::test::run_awaitable(io, process->async_wait());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ProcessTest, KillOnDropKillsTheGroupAndReaps) {
  asio::io_context io;
  auto spec = sh("sleep 1000 & echo $!; exec sleep 1000");
  spec.kill_on_drop = true;
  auto process = Process::spawn(io.get_executor(), spec);
  ASSERT_TRUE(process);
  pid_t pid = process->pid();
  std::string line;
  velkor::test::run_awaitable(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_read_until(*process->stdout_pipe(), asio::dynamic_buffer(line), '\n',
                                    asio::as_tuple(asio::use_awaitable));
  }());
  pid_t grandchild = std::stoi(line);
  { Process dropped = std::move(*process); }
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
  EXPECT_TRUE(eventually([&] { return velkor::test::process_ended(grandchild); }));
}

TEST(ProcessTest, DroppedChildThatEndsByItselfIsReaped) {
  asio::io_context io;
  ProcessSpec spec;
  spec.argv = {"cat"};
  spec.stdin_mode = InputSource::pipe;
  pid_t pid = 0;
  {
    auto process = Process::spawn(io.get_executor(), spec);
    ASSERT_TRUE(process);
    pid = process->pid();
  }  // not killed: cat sees its input close and exits on its own
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
}

TEST_F(RunProcessInDir, AbandonedRunKillsItsChild) {
  asio::io_context io;
  fs::path pid_file = dir_ / "pid";
  auto spec = sh("echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                 pid_file.string() + "'; exec sleep 1000");
  spec.kill_on_drop = true;
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(
      io, velkor::run_process(io.get_executor(), spec, kSafety, velkor::CancelToken::never()),
      asio::bind_cancellation_slot(cancel.slot(),
                                   [&](std::exception_ptr, auto) { finished = true; }));
  asio::steady_timer poll(io);
  std::function<void()> watch = [&] {
    if (fs::exists(pid_file)) {
      cancel.emit(asio::cancellation_type::terminal);
      return;
    }
    poll.expires_after(10ms);
    poll.async_wait([&](auto) { watch(); });
  };
  watch();
  io.run_for(kSafety);
  ASSERT_TRUE(finished);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
}

// A trigger of the cancel handle from another thread ends the whole group,
// also a member that ignores SIGTERM, and reaps the child; a handle
// triggered before the start starts nothing.
TEST_F(RunProcessInDir, CancelEndsTheWholeGroupFromAnotherThread) {
  fs::path pid_file = dir_ / "pids";
  auto spec = sh("trap '' TERM; sleep 1000 & echo $$ $! > '" + pid_file.string() + ".tmp'; mv '" +
                 pid_file.string() + ".tmp' '" + pid_file.string() + "'; wait");
  velkor::CancelSource source;
  std::thread trigger([&] {
    if (eventually([&] { return fs::exists(pid_file); })) source.cancel();
  });
  auto result = velkor::run_process_sync(spec, kSafety, source.token());
  trigger.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->cancelled);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->status.signal, SIGKILL);
  pid_t shell = 0;
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> shell >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(reaped_by_us(shell));
  EXPECT_TRUE(eventually([&] { return velkor::test::process_ended(grandchild); }));

  fs::path marker = dir_ / "started";
  auto late =
      velkor::run_process_sync(sh("touch '" + marker.string() + "'"), kSafety, source.token());
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(late->cancelled);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProcess, ConcurrentRunsOnTheMultiThreadedRuntime) {
  velkor::Runtime runtime({.worker_threads = 4});
  std::vector<std::future<velkor::ProcessResult<ProcessOutput>>> runs;
  for (int i = 0; i < 8; ++i) {
    auto spec = sh("head -c 300000 /dev/zero | tr '\\0' x; echo " + std::to_string(i) +
                   " >&2; exit " + std::to_string(i));
    runs.push_back(asio::co_spawn(
        runtime.executor(),
        velkor::run_process(runtime.executor(), spec, kSafety, velkor::CancelToken::never()),
        asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(runs[i].wait_for(kSafety), std::future_status::ready);
    auto result = runs[i].get();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->status.code, i);
    EXPECT_EQ(result->out.size(), 300000u);
    EXPECT_EQ(result->err, std::to_string(i) + "\n");
  }
  runtime.shutdown();
}

TEST_F(FindExecutableTest, SearchesLikeTheShell) {
  write_file("tool", "#!/bin/sh\n", fs::perms::owner_all);
  write_file("plain", "data", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir_ / "folder");
  fs::create_directory(dir_ / "second");
  write_file("second/tool", "#!/bin/sh\n", fs::perms::owner_all);
  write_file("second/plain", "#!/bin/sh\n", fs::perms::owner_all);
  fs::create_directory(dir_ / "second/folder");
  const std::string d = dir_.string();
  const std::string path = d + ":" + d + "/second";

  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  for (const Case& c : {
           Case{"tool", d + "/tool"},           // first directory wins
           Case{"plain", d + "/second/plain"},  // not executable: skipped
           Case{"folder", std::nullopt},        // directories are not programs
           Case{"missing", std::nullopt}, Case{"", std::nullopt},
           Case{d + "/tool", d + "/tool"},  // a path is not searched for
           Case{d + "/plain", std::nullopt},
           Case{"second/tool", std::nullopt},  // relative to our cwd, not to PATH
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velkor::find_executable(c.name, path), c.expected);
  }
  EXPECT_EQ(velkor::find_executable("sh", std::string("/nonexistent:/bin")), "/bin/sh");
  EXPECT_TRUE(velkor::find_executable("sh"));
}

}  // namespace
