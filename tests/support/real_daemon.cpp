/*
 * Runs daemons for tests and connects clients to them. A daemon process is spawned with its own
 * environment and one end of a socket pair, on which it reports that it listens; after that its
 * port and process ids are recorded, and ending it means signalling the daemon but reaping the
 * watcher. The in-process daemon builds its token, context and server in that order, and on the
 * way down gives agents time to end before the runtime stops. Client links run coroutines on their
 * executor and block the calling thread for the result.
 */
#include "support/real_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/context.h"
#include "daemon/readiness.h"
#include "daemon/server.h"
#include "daemon/token.h"
#include "support/quiet_sink.h"
#include "support/run_awaitable.h"
#include "support/run_binary.h"
#include "support/sshd_fixture.h"
#include "test_build_paths.h"
#include "util/runtime.h"

namespace velkor::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(30);
constexpr auto kClientLimit = std::chrono::seconds(60);

// A missing file reads as empty, so the log can be asked for before any daemon has written it, and
// a missing pid file leads to the fallback in try_start.
std::string read_file_or_empty(const fs::path& path) {
  try {
    return read_text_file(path);
  } catch (...) {
    return {};
  }
}

// Waits for our child `pid` to end, SIGKILL (to it and to `also`) after
// `limit`; reaps it and gives its wait status.
int reap(pid_t pid, std::chrono::seconds limit, pid_t also = 0) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as ECHILD when the child was reaped elsewhere, also ends the
    // wait; status is then still 0.
    if (r == pid || (r < 0 && errno != EINTR)) return status;
    if (Clock::now() > deadline) {
      if (also > 0) ::kill(also, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// ---- DaemonProcess ----

DaemonProcess::DaemonProcess(DaemonProcessOptions options) : options_(std::move(options)) {
  // Set here and not in the initializer list because home_ is declared before options_, which it
  // depends on. Creating bin() also creates the home, where the daemon is started.
  home_ = options_.home.empty() ? dir_ / "home" : options_.home;
  fs::create_directories(bin());
  // A port found free can be taken by someone else before the daemon binds
  // it; then the daemon says so and ends, and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (try_start(free_local_port())) {
      token_ = read_text_file(home_ / ".velkor-drom" / "daemon.token");
      return;
    }
    // Another port helps only against a port conflict; for other failures the loop ends at once
    // and the log goes into the exception.
    if (output().find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("the daemon did not start:\n" + output());
}

bool DaemonProcess::try_start(std::uint16_t port) {
  std::map<std::string, std::string> env = options_.env;
  env["HOME"] = home_.string();
  env["VELKOR_DROM_BIND"] = "127.0.0.1:" + std::to_string(port);
  env[daemon::kReadyFdVariable] = std::to_string(daemon::kReadyFd);
  const char* path = ::getenv("PATH");
  // The right side is evaluated before env["PATH"] on the left can create an entry, so contains
  // still tells whether the options gave a PATH. With "/opt/x" in the options the result is
  // "<home>/bin:/opt/x".
  env["PATH"] = bin().string() + ":" +
                (env.contains("PATH") ? env["PATH"]
                 : path               ? std::string(path)
                                      : std::string("/usr/bin:/bin"));
  std::vector<std::string> env_strings = merged_environment(env, {kDaemonTokenVariable});
  // envp, like argv below, holds plain char pointers, so the string vectors stay in named
  // variables until the spawn is done.
  std::vector<char*> envp = spawn_strings(env_strings);
  const std::string executable = options_.executable.empty() ? std::string(VELKOR_DAEMON_BINARY)
                                                             : options_.executable.string();
  std::vector<std::string> args = {executable, "daemon", "run"};
  std::vector<char*> argv = spawn_strings(args);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
  }
  const fs::path out = dir_ / "output.log";
  // The actions run in the order they are added. The ready descriptor is put in place before the
  // higher ones are closed, because pair[1] may be among those. The copy made by dup2 has no
  // close-on-exec flag, so it survives the exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier attempts and of the daemon before a restart.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, pair[1], daemon::kReadyFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, daemon::kReadyFd + 1);
  // Where a daemon started over ssh begins.
  posix_spawn_file_actions_addchdir_np(&actions, home_.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A blocked signal or an ignored SIGPIPE in the test process would pass through exec to the
  // daemon. Both settings take effect only with the flags set below.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pair[1]);
  // posix_spawn returns the error number itself and need not set errno, hence strerror(rc).
  if (rc != 0) {
    ::close(pair[0]);
    throw std::runtime_error(std::string("cannot start the daemon: ") + std::strerror(rc));
  }
  const auto outcome =
      daemon::wait_until_ready(pid, pair[0], std::chrono::milliseconds(kStartLimit));
  ::close(pair[0]);
  switch (outcome) {
    case daemon::StartOutcome::ready: {
      // started_ is the child that can be reaped here; pid_ is the daemon named in the pid file,
      // or the same child when that file is empty.
      started_ = pid;
      // Written before it said it listens.
      const std::string own = read_file_or_empty(home_ / ".velkor-drom" / "daemon.pid");
      pid_ = own.empty() ? pid : static_cast<pid_t>(std::stol(own));
      port_ = port;
      return true;
    }
    case daemon::StartOutcome::exited:
      return false;  // reaped already
    case daemon::StartOutcome::timed_out:
      ::kill(pid, SIGKILL);
      // The child is ours and already killed, so this only collects it; no zombie stays behind for
      // the next attempt.
      reap(pid, kStopLimit);
      return false;
  }
  return false;
}

void DaemonProcess::stop() { end_with(SIGTERM); }

DaemonProcess::~DaemonProcess() { stop(); }

int DaemonProcess::end_with(int signal) {
  // After an earlier end_with there is nothing to signal, so the destructor can still call stop.
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  // The watcher ends once the daemon has, with its status; killed, it
  // takes the daemon's group with it.
  const int status = reap(started_, kStopLimit, pid_);
  pid_ = started_ = -1;
  return status;
}

// Only the old port is tried, so the URL tests already hold stays valid. The token is not read
// again.
void DaemonProcess::restart() {
  const std::uint16_t port = port_;
  stop();
  if (!try_start(port)) throw std::runtime_error("the daemon did not come back:\n" + output());
}

std::string DaemonProcess::url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

std::string DaemonProcess::output() const { return read_file_or_empty(dir_ / "output.log"); }

// ---- InProcessDaemon ----

InProcessDaemon::InProcessDaemon() : runtime_(std::make_unique<Runtime>(RuntimeOptions{2, 0, 2})) {
  {
    // The token file is needed only while the token is made; the value lives on in token_.
    TempDir dir;
    auto token = daemon::ensure_daemon_token(dir / "daemon.token");
    if (!token) throw std::runtime_error("no token: " + token.error());
    token_ = *token;
  }
  // Context and server share events_, the broadcast that events() hands to tests.
  ctx_ = daemon::build_ctx(events_);
  server_ = std::make_unique<daemon::Server>(runtime_->executor(), token_, events_);
  // Port 0 lets the kernel choose; url() asks the server for the result.
  if (auto bound = server_->listen("127.0.0.1:0"); !bound) {
    throw std::runtime_error("the in-process daemon cannot listen: " + bound.error());
  }
  server_->start(ctx_, [](std::string) {});
}

InProcessDaemon::~InProcessDaemon() {
  // No new work should arrive while the sessions are being cleared, so serving stops first.
  server_->stop();
  // The sessions end with their handles: no agent outlives the test. Each
  // session thread forgets its agent's pid as it ends.
  const acp::AcpState& sessions = ctx_->services.sessions;
  {
    std::lock_guard lock(sessions.sessions->mutex);
    sessions.sessions->value.clear();
  }
  const auto deadline = Clock::now() + kStopLimit;
  while (Clock::now() < deadline) {
    {
      // The lock is let go before each sleep, or the session threads could not remove their pids.
      // After kStopLimit the shutdown goes on even if some remain.
      std::lock_guard lock(sessions.child_pids->mutex);
      if (sessions.child_pids->value.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runtime_->shutdown();
  server_.reset();
}

std::string InProcessDaemon::url() const {
  return "ws://127.0.0.1:" + std::to_string(server_->port());
}

const handler::Services& InProcessDaemon::services() const { return ctx_->services; }

std::size_t InProcessDaemon::connection_count() const { return server_->connection_count(); }

// ---- DaemonLink ----

DaemonLink::DaemonLink(std::shared_ptr<remote::WsClient> client, asio::any_io_executor executor,
                       const std::string& url, const std::string& token,
                       std::optional<base::EventSink> sink, remote::WsTimings timings)
    : token_env_(kDaemonTokenVariable, token),
      client_(std::move(client)),
      executor_(std::move(executor)) {
  client_->set_timings(std::move(timings));
  VoidResult done = run_awaitable(executor_, client_->connect(sink ? *sink : quiet_sink(), url));
  // The destructor does not run for an object whose constructor throws, so the client is
  // disconnected here; the token variable's member is still destroyed.
  if (!done) {
    disconnect();
    throw std::runtime_error("daemon link: " + done.error());
  }
}

DaemonLink::~DaemonLink() { disconnect(); }

void DaemonLink::disconnect() {
  // The coroutine needs a thread of the executor to run on, so calling this from the executor's
  // only thread would wait until the limit.
  auto f = asio::co_spawn(executor_, client_->disconnect(), asio::use_future);
  if (f.wait_for(kClientLimit) != std::future_status::ready) {
    // Returning skips f.get(), which would block without a limit.
    ADD_FAILURE() << "daemon link: disconnect hung";
    return;
  }
  f.get();
}

// ---- SharedDaemonTest ----

std::unique_ptr<DaemonProcess> SharedDaemonTest::daemon_;

void SharedDaemonTest::SetUpTestSuite() { daemon_ = std::make_unique<DaemonProcess>(); }

void SharedDaemonTest::TearDownTestSuite() { daemon_.reset(); }

void SharedDaemonTest::SetUp() {
  // A constructor that threw in SetUpTestSuite leaves daemon_ null. Failing here makes GoogleTest
  // skip the test body, which would otherwise dereference it through daemon().
  if (!daemon_) GTEST_FAIL() << "the suite's daemon did not start";
}

}  // namespace velkor::test
