// Streams message chunks from a scripted agent through the client and its
// batching to the event sink, one session, many chunks per turn.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "acp/runner.h"
#include "app/daemon_events.h"
#include "util/which.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velkor;

template <typename F>
void run(F make) {
  asio::io_context io(1);
  asio::co_spawn(io, make(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

void BM_StreamChunksOneSession(benchmark::State& state) {
  auto node = find_executable("node");
  const fs::path agents = fs::path(__FILE__).parent_path().parent_path() / "tests/agents";
  if (!node || !fs::exists(agents / "node_modules")) {
    state.SkipWithError("node or tests/agents/node_modules missing");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("velkor-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path wrapper = dir / "scripted-agent";
  std::ofstream(wrapper) << "#!/bin/sh\nexec '" << *node << "' '"
                         << (agents / "scripted_agent.mjs").string() << "' \"$@\"\n";
  chmod(wrapper.c_str(), 0755);

  app::DaemonEventBroadcast events(1 << 20);
  auto listener = events.subscribe();
  acp::AcpState acp_state;
  std::optional<acp::AcpSpawnResult> session;
  run([&]() -> asio::awaitable<void> {
    acp::AcpRunnerInputs in{app::EventSink::daemon(events), acp_state.stream_tx};
    in.cwd = dir.string();
    in.session_key = "bench:1";
    in.pending_permissions = acp_state.pending_permissions;
    in.bin_name = wrapper.string();
    in.child_pids = acp_state.child_pids;
    auto s = co_await acp::spawn_acp_runner(std::move(in));
    if (s) session.emplace(std::move(*s));
  });
  if (!session) {
    state.SkipWithError("the agent did not start");
    return;
  }
  const int chunks = static_cast<int>(state.range(0));
  std::uint64_t events_seen = 0;
  for (auto _ : state) {
    run([&]() -> asio::awaitable<void> {
      auto [tx, rx] = make_oneshot<VoidResult>();
      acp::AcpCmd cmd =
          acp::AcpCmdPrompt{session->session_id, "flood " + std::to_string(chunks), std::move(tx)};
      co_await session->cmd_tx.async_send(std::move(cmd));
      for (;;) {
        auto r = co_await listener.recv();
        auto* e = std::get_if<app::DaemonEvent>(&r);
        if (!e) continue;
        ++events_seen;
        if (e->name == "acp:turn-complete") break;
      }
      co_await rx.recv();
    });
  }
  state.SetItemsProcessed(state.iterations() * chunks);
  state.counters["events_per_turn"] = benchmark::Counter(static_cast<double>(events_seen) /
                                                         static_cast<double>(state.iterations()));
  run([&]() -> asio::awaitable<void> {
    acp::AcpCmd shutdown = acp::AcpCmdShutdown{};
    co_await session->cmd_tx.async_send(std::move(shutdown));
  });
  session.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_StreamChunksOneSession)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
