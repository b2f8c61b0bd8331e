// Terminal output throughput: `seq 1 2000000` (about 16.8 MB once the
// terminal has turned each line feed into CR LF) run as a terminal's
// program, against `script -qc 'seq 1 2000000' /dev/null > /dev/null` — the
// same program in a pseudo-terminal read by a plain C loop — measured in the
// same iteration, one after the other.
//
// TerminalOutput, in this process:
//   script_MBps   the yardstick
//   local_MBps    a local terminal up to its page: our reader, base64,
//                 the page's message as the JSON text the window's
//                 channel takes (the hand-over to the web view and the
//                 page's own work are in TerminalOutputInWindow)
//   daemon_MBps   a terminal in the real daemon executable on loopback,
//                 read by the desktop's WsClient and bridge in this process
//   local_vs_script, daemon_vs_local   the ratios of those rates
// An iteration in which a terminal delivers fewer bytes than the program
// wrote fails the benchmark: the client here keeps reading, so nothing may
// be lost.
//
// TerminalOutputInWindow: the real desktop binary under Xvfb, its page
// opening a local terminal with a channel that decodes every message,
// timed in the page from `pty_spawn` to the terminal's `Exit`; each round
// runs script(1) first (the page waits for it). Medians over the rounds:
//   script_MBps, window_MBps, window_vs_script (the ratio of those rates)
// With VELKOR_PTY_BENCH_ANCHOR_APP naming another build of the desktop
// binary, that build runs too, its runs alternating with this one's:
//   anchor_MBps, anchor_vs_script, window_vs_anchor
// The page is served on the UI's port, 5000: run it where that port is free
// (`unshare -n`, with the loopback interface up).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/ops.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/desktop_run.h"
#include "support/page_report.h"
#include "support/page_server.h"
#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "terminal/commands/pty_commands.h"
#include "terminal/pty_event.h"
#include "terminal/remote_pty_bridge.h"
#include "test_build_paths.h"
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
      if (page) page_text += terminal::page_message_text(event).text.size();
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
    terminal::PtyOutput to_page{local.sender(), {}, terminal::kPageMessageBytes};
    auto id = h.await(terminal::pty_spawn_inner(std::move(to_page), terminals, dir.path().string(),
                                                24, 80, script.string()));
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

// SEQ: the terminal's program; DIR: its folder; ROUNDS.
constexpr const char* kWindowPage = R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  const out = { rounds: [] };
  try {
    for (let round = 0; round < ROUNDS; ++round) {
      const script = await (await fetch('/script', { method: 'POST' })).json();
      let bytes = 0;
      let ended;
      const end = new Promise(resolve => { ended = resolve; });
      const onOutput = new V.Channel(m => {
        if (m.type === 'Exit') ended();
        else bytes += atob(m.data).length;
      });
      const start = performance.now();
      const id = await V.invoke('pty_spawn', { shell: 'SEQ', cols: 80, rows: 24, cwd: 'DIR', channel: onOutput });
      await end;
      const ms = performance.now() - start;
      onOutput.close();
      await V.invoke('pty_kill', { id });
      out.rounds.push({ script: script.seconds, window: ms / 1000, bytes });
    }
  } catch (e) {
    out.error = String(e);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
  await V.invoke('plugin:window|close');
})();
</script></body></html>
)html";

constexpr int kWindowRounds = 3;

struct Round {
  double script_s = 0;
  double window_s = 0;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One run of the desktop binary `program`, its page running the rounds;
// an error text when it did not report every byte of every round.
Result<std::vector<Round>> window_rounds(const std::string& program,
                                         const std::filesystem::path& seq, std::size_t want) {
  test::DesktopRun app;
  std::string page = replaced(kWindowPage, "SEQ", seq.string());
  page = replaced(page, "DIR", seq.parent_path().string());
  page = replaced(page, "ROUNDS", std::to_string(kWindowRounds));
  test::PageServer server(5000, {{"/index.html", page}}, [](const test::Request& r) {
    if (r.path != "/script") return std::optional<test::HttpReply>();
    ProcessSpec spec;
    spec.argv = {"script", "-qc", "seq 1 " + std::to_string(kLines), "/dev/null"};
    spec.stdout_mode = OutputTarget::null();
    auto start = Clock::now();
    auto ran = run_process_sync(spec, std::chrono::minutes(10), CancelToken::never());
    const double seconds = ran && ran->status.success() ? seconds_since(start) : -1;
    return std::optional<test::HttpReply>(
        test::HttpReply{"application/json", nlohmann::json{{"seconds", seconds}}.dump()});
  });
  if (!server.error().empty())
    return Err(server.error() + " (run in a network namespace of its own)");
  app.start(program);
  test::PageReport run = test::await_page_report(app, server);
  if (!run.report) return Err("the page never reported:\n" + run.log);
  nlohmann::json results = run.results();
  if (results.contains("error")) return Err("the page failed: " + results["error"].dump());
  std::vector<Round> rounds;
  for (const auto& r : results["rounds"]) {
    if (r["bytes"].get<std::size_t>() != want)
      return Err("output lost: " + r["bytes"].dump() + " of " + std::to_string(want));
    if (r["script"].get<double>() < 0) return Err("script failed");
    rounds.push_back({r["script"].get<double>(), r["window"].get<double>()});
  }
  return rounds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void TerminalOutputInWindow(benchmark::State& state) {
  test::TempDir dir;
  auto seq = dir.path() / "seq.sh";
  std::ofstream(seq) << "#!/bin/sh\nexec seq 1 " << kLines << "\n";
  ::chmod(seq.c_str(), 0755);
  const std::size_t want = expected_bytes();
  const char* anchor = std::getenv("VELKOR_PTY_BENCH_ANCHOR_APP");

  std::vector<double> script_s, window_s, anchor_s, anchor_script_s;
  bool anchor_first = false;
  for (auto _ : state) {
    double iteration = 0;
    auto run = [&](const std::string& program, bool is_anchor) {
      auto rounds = window_rounds(program, seq, want);
      if (!rounds) {
        state.SkipWithError(((is_anchor ? "anchor: " : "") + rounds.error()).c_str());
        return false;
      }
      for (const Round& r : *rounds) {
        (is_anchor ? anchor_script_s : script_s).push_back(r.script_s);
        (is_anchor ? anchor_s : window_s).push_back(r.window_s);
        if (!is_anchor) iteration += r.window_s;
      }
      return true;
    };
    const bool with_anchor = anchor && *anchor;
    if (with_anchor && anchor_first && !run(anchor, true)) return;
    if (!run(VELKOR_BINARY, false)) return;
    if (with_anchor && !anchor_first && !run(anchor, true)) return;
    anchor_first = !anchor_first;
    state.SetIterationTime(iteration);
  }
  const double mb = static_cast<double>(want) / 1e6;
  state.counters["script_MBps"] = mb / median(script_s);
  state.counters["window_MBps"] = mb / median(window_s);
  state.counters["window_vs_script"] = median(script_s) / median(window_s);
  if (!anchor_s.empty()) {
    state.counters["anchor_MBps"] = mb / median(anchor_s);
    state.counters["anchor_vs_script"] = median(anchor_script_s) / median(anchor_s);
    state.counters["window_vs_anchor"] = median(anchor_s) / median(window_s);
  }
}
BENCHMARK(TerminalOutputInWindow)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace pty_output_bench
}  // namespace
