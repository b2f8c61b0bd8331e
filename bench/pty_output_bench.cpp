// Terminal output throughput: `seq 1 2000000` (about 16.8 MB once the
// terminal has turned each line feed into CR LF) run as a terminal's
// program, against `script -qc 'seq 1 2000000' /dev/null > /dev/null` — the
// same program in a pseudo-terminal read by a plain C loop — measured in the
// same iteration, one after the other:
//   script_MBps   the yardstick
//   local_MBps    a local terminal up to its page: our reader, base64,
//                 the page's message and its JSON text as the window
//                 evaluates it (the page's own work, in the web view, is
//                 not part of it)
//   daemon_MBps   a terminal in the real daemon executable on loopback,
//                 read by the desktop's WsClient and bridge in this process
//   local_vs_script, daemon_vs_local   the ratios of those rates
// An iteration in which a terminal delivers fewer bytes than the program
// wrote fails the benchmark: the client here keeps reading, so nothing may
// be lost.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "proto/ops.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "terminal/commands/pty_commands.h"
#include "terminal/pty_event.h"
#include "terminal/remote_pty_bridge.h"
#include "util/process.h"

namespace {
namespace pty_output_bench {

using namespace velkor;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 2000000;

std::size_t expected_bytes() {
  std::size_t total = 0;
  for (int i = 1; i <= kLines; ++i) total += std::to_string(i).size() + 2;  // CR LF
  return total;
}

// Counts what a terminal delivers, and signals its exit. With `as_page`,
// each message is first written as the text a page's channel gets (the
// desktop's page writer and the JSON text the window evaluates).
struct Tally {
  explicit Tally(bool as_page = false) : page(as_page) {}
  const bool page;
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> page_text{0};
  std::promise<void> exited;
  terminal::PtySend sender() {
    return [this](const terminal::PtyEvent& event) {
      if (page) {
        page_text += terminal::page_message(event)
                         .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
                         .size();
      }
      if (event.type == terminal::PtyEvent::Type::Exit) {
        exited.set_value();
        return;
      }
      const auto& d = event.data;
      std::size_t n = d.size() / 4 * 3;
      if (!d.empty() && d.back() == '=') --n;
      if (d.size() > 1 && d[d.size() - 2] == '=') --n;
      bytes += n;
    };
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void TerminalOutput(benchmark::State& state) {
  test::TempDir dir;
  auto script = dir.path() / "seq.sh";
  std::ofstream(script) << "#!/bin/sh\nexec seq 1 " << kLines << "\n";
  ::chmod(script.c_str(), 0755);
  const std::size_t want = expected_bytes();

  test::CommandHarness h;
  terminal::PtyState terminals;
  test::DaemonProcess daemon;
  auto client = std::make_shared<remote::WsClient>();
  auto bridge = std::make_shared<terminal::RemotePtyBridge>();
  terminal::attach_remote_pty_bridge(client, bridge);
  test::DaemonLink link(client, h.executor(), daemon.url(), daemon.token());

  double script_s = 0, local_s = 0, daemon_s = 0;
  for (auto _ : state) {
    ProcessSpec spec;
    spec.argv = {"script", "-qc", "seq 1 " + std::to_string(kLines), "/dev/null"};
    spec.stdout_mode = OutputTarget::null();
    auto start = Clock::now();
    auto ran = run_process_sync(spec, std::chrono::minutes(10), CancelToken::never());
    script_s += seconds_since(start);
    if (!ran || !ran->status.success()) {
      state.SkipWithError("script failed");
      break;
    }

    Tally local(true);
    start = Clock::now();
    auto id = h.await(terminal::pty_spawn_inner(terminal::PtyOutput{local.sender(), {}}, terminals,
                                                dir.path().string(), 24, 80, script.string()));
    if (!id) {
      state.SkipWithError(id.error().c_str());
      break;
    }
    local.exited.get_future().wait();
    const double local_iteration = seconds_since(start);
    local_s += local_iteration;
    h.await(terminal::pty_kill_impl(terminals, *id));

    Tally remote;
    proto::ops::PtySpawn op;
    op.shell = script.string();
    op.cwd = dir.path().string();
    op.rows = 24;
    op.cols = 80;
    start = Clock::now();
    auto remote_id = h.await(terminal::pty_spawn_remote(client, bridge, op, remote.sender()));
    if (!remote_id) {
      state.SkipWithError(remote_id.error().c_str());
      break;
    }
    remote.exited.get_future().wait();
    daemon_s += seconds_since(start);
    proto::WsRequest kill = proto::ops::PtyKill{*remote_id};
    h.await(client->call(std::move(kill)));

    if (local.bytes != want || remote.bytes != want) {
      state.SkipWithError(("output lost: local " + std::to_string(local.bytes.load()) +
                           ", daemon " + std::to_string(remote.bytes.load()) + " of " +
                           std::to_string(want))
                              .c_str());
      break;
    }
    state.SetIterationTime(local_iteration);
  }
  const double mb = static_cast<double>(want) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["script_MBps"] = mb / script_s;
  state.counters["local_MBps"] = mb / local_s;
  state.counters["daemon_MBps"] = mb / daemon_s;
  state.counters["local_vs_script"] = script_s / local_s;
  state.counters["daemon_vs_local"] = local_s / daemon_s;
}
BENCHMARK(TerminalOutput)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace pty_output_bench
}  // namespace
