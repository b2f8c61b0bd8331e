// The session commands' own cost: the reuse path of session creation (what
// the UI pays whenever it shows a session), and one command's round trip to
// a live session, both to a stand-in session thread that answers at once and
// to a real agent program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acp/runner.h"
#include "acp/session_init.h"
#include "acp/session_ops.h"
#include "base/daemon_events.h"
#include "util/which.h"

namespace {
namespace session_commands_bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velkor;

// HOME in a temporary folder for the benchmark's lifetime, so no
// configuration file of the user is read or written.
struct TempHome {
  // The process id in the name keeps two benchmark processes running at once from sharing, and
  // removing, each other's folder.
  fs::path dir = fs::temp_directory_path() / ("velkor-bench-home-" + std::to_string(getpid()));
  // Member initialisers run before the constructor body, so this still reads the caller's HOME. It
  // is copied into a string because setenv may invalidate the pointer getenv returned.
  std::string previous = std::getenv("HOME") ? std::getenv("HOME") : "";
  TempHome() {
    fs::create_directories(dir);
    setenv("HOME", dir.c_str(), 1);
  }
  ~TempHome() {
    setenv("HOME", previous.c_str(), 1);
    // The error_code form of remove_all reports a failure instead of throwing, which would be
    // fatal inside a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Standard output to /dev/null while the loop runs (creation prints a line
// on every call); the report is written after.
struct QuietStdout {
  // A second descriptor for the real output; without it the dup2 onto 1 would close the only one
  // and nothing could be restored.
  int saved = dup(1);
  QuietStdout() {
    // Text already buffered belongs to the real output, so it must leave before descriptor 1
    // changes.
    std::fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    // Flushed while 1 still leads to /dev/null; after the dup2 the buffered lines of the loop
    // would land in the report.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

// Runs the coroutine that `make` returns to its end, blocking the caller. `make` is held by value
// because a coroutine lambda's captures live in the closure, not in the coroutine's frame, so the
// closure must outlast io.run().
template <typename F>
void run(asio::io_context& io, F make) {
  asio::co_spawn(io, make(), [](std::exception_ptr e) {
    // Rethrown from the completion handler, an exception leaves through io.run() and reaches the
    // caller.
    if (e) std::rethrow_exception(e);
  });
  // An io_context that ran out of work stays stopped; without the restart each call after the
  // first would return at once with its coroutine not run.
  io.restart();
  io.run();
}

// Registers a session without starting an agent: commands for `key` go to whoever reads the other
// end of `tx`. An entry already under the key is replaced.
void insert(acp::AcpState& state, const std::string& key, acp::AcpCmdSender tx,
            std::string session_id, std::string cwd) {
  std::lock_guard lock(state.sessions->mutex);
  state.sessions->value.insert_or_assign(
      key, acp::AcpHandle{
               .cmd_tx = std::move(tx),
               .session_id = std::move(session_id),
               .init_result = {{"modes", nullptr}, {"models", nullptr}, {"configOptions", nullptr}},
               .turn_data = acp::make_shared_locked<acp::TurnData>(),
               .cwd = std::move(cwd),
               .provider = {},
               .bin_name = "agent",
               .generation = acp::next_handle_generation()});
}

// The registered handle and the request agree on the key's parts ("main", "default"), the folder
// "/work" and the program "agent", so creation finds a session to reuse. Nothing reads `rx` here.
void BM_InitializeReuse(benchmark::State& state) {
  TempHome home;
  acp::AcpState acp_state;
  auto [tx, rx] = make_channel<acp::AcpCmd>(acp::kAcpCmdCapacity);
  insert(acp_state, "main:default", tx, "s-1", "/work");
  base::DaemonEventBroadcast events(16);
  auto sink = base::EventSink::daemon(events);
  std::shared_ptr<acp::AcpRunner> runner = std::make_shared<acp::RealAcpRunner>();
  asio::io_context io(1);
  // Redirected once, outside the loop, so its system calls are not timed.
  QuietStdout quiet;
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      auto task = acp::initialize_acp_session(
          {"main", "default", "model", "/work", "prompt", "agent", {}, {}, {}, {}, {}, {}},
          acp_state, sink, runner);
      Result<nlohmann::json> reused = co_await std::move(task);
      benchmark::DoNotOptimize(reused);
    });
  }
}
BENCHMARK(BM_InitializeReuse);

// A session thread that answers every mode change at once.
asio::awaitable<void> answer_all(acp::AcpCmdReceiver rx) {
  while (auto cmd = co_await rx.async_recv()) {
    // Only a mode change is answered; other commands are taken off the channel without a reply.
    if (auto* c = std::get_if<acp::AcpCmdSetMode>(&*cmd)) std::move(c->reply).send(VoidResult{});
    // Leaving the loop ends the coroutine, which leaves session_io without work and lets its
    // thread finish.
    if (std::holds_alternative<acp::AcpCmdShutdown>(*cmd)) break;
  }
}

// Caller and session each have an io_context on a thread of their own, so a round trip includes
// waking the other thread in both directions.
void BM_RoundTripStandInSession(benchmark::State& state) {
  TempHome home;
  acp::AcpState acp_state;
  auto [tx, rx] = make_channel<acp::AcpCmd>(acp::kAcpCmdCapacity);
  insert(acp_state, "main:default", tx, "s-1", "/work");
  asio::io_context session_io(1);
  // Spawned before the thread starts: run() on a context with no work would return immediately and
  // no command would be answered.
  asio::co_spawn(session_io, answer_all(std::move(rx)), asio::detached);
  std::thread session_thread([&] { session_io.run(); });
  asio::io_context io(1);
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      proto::ops::AcpSetMode set_mode{"main:default", "plan"};
      VoidResult r = co_await acp::acp_set_mode_impl(acp_state, std::move(set_mode));
      benchmark::DoNotOptimize(r);
    });
  }
  // Untimed. The join below returns only once answer_all has left its loop.
  run(io, [&]() -> asio::awaitable<void> {
    co_await acp::acp_shutdown_impl(acp_state, "main:default");
  });
  session_thread.join();
}
BENCHMARK(BM_RoundTripStandInSession);

void BM_RoundTripLiveAgent(benchmark::State& state) {
  // Checked before TempHome exists, so a skipped run creates nothing and the lookup sees the
  // user's own environment.
  auto node = find_executable("node");
  // Two parents up from bench/session_commands_bench.cpp is the source root, which makes the path
  // independent of the working directory.
  const fs::path agents = fs::path(__FILE__).parent_path().parent_path() / "tests/support/agents";
  if (!node || !fs::exists(agents / "node_modules")) {
    state.SkipWithError("node or tests/support/agents/node_modules missing");
    return;
  }
  TempHome home;
  const fs::path wrapper = home.dir / "session-agent";
  // `exec` replaces the shell, so the agent keeps the process id that was spawned. The temporary
  // stream closes at the end of the statement, so the script is complete before it is run.
  std::ofstream(wrapper) << "#!/bin/sh\nexec '" << *node << "' '"
                         << (agents / "session_agent.mjs").string() << "' \"$@\"\n";
  chmod(wrapper.c_str(), 0755);
  base::DaemonEventBroadcast events(1 << 16);
  acp::AcpState acp_state;
  asio::io_context io(1);
  bool started = false;
  {
    QuietStdout quiet;
    run(io, [&]() -> asio::awaitable<void> {
      auto task = acp::initialize_acp_session(
          {"main", "default", {}, home.dir.string(), {}, wrapper.string(), {}, {}, {}, {}, {}, {}},
          acp_state, base::EventSink::daemon(events), std::make_shared<acp::RealAcpRunner>());
      Result<nlohmann::json> made = co_await std::move(task);
      // Carried out of the coroutine so that a failed start skips the benchmark before any command
      // is timed.
      started = made.has_value();
    });
  }
  if (!started) {
    state.SkipWithError("the agent did not start");
    return;
  }
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      proto::ops::AcpSetMode set_mode{"main:default", "plan"};
      VoidResult r = co_await acp::acp_set_mode_impl(acp_state, std::move(set_mode));
      benchmark::DoNotOptimize(r);
    });
  }
  run(io, [&]() -> asio::awaitable<void> {
    co_await acp::acp_shutdown_impl(acp_state, "main:default");
  });
  // Let the session thread stop and reap its agent.
  for (int i = 0; i < 500; ++i) {
    {
      // Held only for the check and released before the sleep, so that the list can be changed
      // between looks.
      std::lock_guard lock(acp_state.child_pids->mutex);
      if (acp_state.child_pids->value.empty()) break;
    }
    // 500 waits of 10 ms give about 5 s at most, after which the function goes on and TempHome
    // removes the wrapper.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
BENCHMARK(BM_RoundTripLiveAgent)->Unit(benchmark::kMicrosecond);

}  // namespace session_commands_bench
}  // namespace
