// Agent sessions under load:
// - message chunks streamed from a fast agent (acp_stream_producer.c, which
//   writes as fast as the pipe takes) through the client and its batching to
//   the event sink, against a plain node line reader (split lines and
//   JSON.parse, acp_stream_anchor.mjs) reading the same agent in the same
//   run: throughput, our process's CPU per chunk and its resident set growth
//   over a turn;
// - the same comparison behind the protocol SDK's own agent (the scripted
//   agent's flood);
// - message chunks streamed from a scripted agent through the client and its
//   batching to the event sink, one session, many chunks per turn;
// - the same stream through the protocol SDK's own example client, for
//   comparison (the time from its prompt to the end of the turn);
// - the memory our process spends per idle session (resident set growth per
//   extra session; the agent processes are not counted).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp/rpc/line_reader.h"
#include "acp/runner.h"
#include "base/daemon_events.h"
#include "util/process.h"
#include "util/which.h"

namespace {
namespace acp_stream_bench {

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

// Absolute, so that it holds from any working directory (the agents run in
// directories of their own).
fs::path bench_dir() { return VELKOR_BENCH_DIR; }

fs::path agents_dir() { return bench_dir().parent_path() / "tests/support/agents"; }

// A temporary directory holding a program `name` that runs the scripted
// agent; removed on destruction.
struct AgentDir {
  fs::path dir;
  fs::path program;

  AgentDir(const std::string& node, const std::string& name, const std::string& tag) {
    dir = fs::temp_directory_path() / ("velkor-bench-" + tag + "-" + std::to_string(getpid()));
    fs::create_directories(dir);
    program = dir / name;
    std::ofstream(program) << "#!/bin/sh\nexec '" << node << "' '"
                           << (agents_dir() / "scripted_agent.mjs").string() << "'\n";
    chmod(program.c_str(), 0755);
  }
  ~AgentDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::optional<std::string> node_or_skip(benchmark::State& state) {
  auto node = find_executable("node");
  if (!node || !fs::exists(agents_dir() / "node_modules")) {
    state.SkipWithError("node or tests/support/agents/node_modules missing");
    return std::nullopt;
  }
  return node;
}

std::optional<acp::AcpSpawnResult> start_session(base::DaemonEventBroadcast& events,
                                                 acp::AcpState& acp_state, const AgentDir& agent,
                                                 const std::string& key) {
  std::optional<acp::AcpSpawnResult> session;
  run([&]() -> asio::awaitable<void> {
    acp::AcpRunnerInputs in{base::EventSink::daemon(events), acp_state.stream_tx};
    in.cwd = agent.dir.string();
    in.session_key = key;
    in.pending_permissions = acp_state.pending_permissions;
    in.bin_name = agent.program.string();
    in.child_pids = acp_state.child_pids;
    auto s = co_await acp::spawn_acp_runner(std::move(in));
    if (s) session.emplace(std::move(*s));
  });
  return session;
}

void shut_down(acp::AcpSpawnResult& session) {
  run([&]() -> asio::awaitable<void> {
    acp::AcpCmd shutdown = acp::AcpCmdShutdown{};
    co_await session.cmd_tx.async_send(std::move(shutdown));
  });
}

void BM_StreamChunksOneSession(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  AgentDir agent(*node, "scripted-agent", "stream");
  base::DaemonEventBroadcast events(1 << 20);
  auto listener = events.subscribe();
  acp::AcpState acp_state;
  auto session = start_session(events, acp_state, agent, "bench:1");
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
        auto* e = std::get_if<base::DaemonEvent>(&r);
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
  shut_down(*session);
  session.reset();
}

BENCHMARK(BM_StreamChunksOneSession)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Our client against the node line reader, on the same agent ----

struct TurnFigures {
  double seconds = 0;
  double cpu_seconds = 0;
  std::int64_t rss_added = 0;  // peak resident set during the turn over the one before
  std::uint64_t chunks = 0;    // agent chunks (ours: text bytes seen in events)
};

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A "VmRSS" or "VmHWM" line of /proc/self/status, in bytes.
std::int64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream in(line.substr(key.size() + 1));
      std::int64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Starts counting the peak resident set afresh from the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One "flood N" turn through our client, from the prompt to the turn's end
// at the event sink. The chunk count is the message text seen in events
// divided by the agent's text per chunk.
TurnFigures our_turn(acp::AcpSpawnResult& session, BroadcastReceiver<base::DaemonEvent>& listener,
                     int chunks, std::size_t text_per_chunk) {
  TurnFigures f;
  std::uint64_t text = 0;
  const std::int64_t rss_before = status_bytes("VmRSS");
  reset_peak_rss();
  const double cpu_before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<VoidResult>();
    acp::AcpCmd cmd =
        acp::AcpCmdPrompt{session.session_id, "flood " + std::to_string(chunks), std::move(tx)};
    co_await session.cmd_tx.async_send(std::move(cmd));
    for (;;) {
      auto r = co_await listener.recv();
      auto* e = std::get_if<base::DaemonEvent>(&r);
      if (!e) continue;
      if (e->name == "acp:message-chunk") {
        text += e->payload["text"].get_ref<const std::string&>().size();
      } else if (e->name == "acp:turn-complete") {
        break;
      }
    }
    co_await rx.recv();
  });
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu_seconds = process_cpu_seconds() - cpu_before;
  f.rss_added = status_bytes("VmHWM") - rss_before;
  f.chunks = text / text_per_chunk;
  return f;
}

// One turn of the node line reader on `agent_argv`, as it reports it.
std::optional<TurnFigures> node_turn(const std::string& node, const std::vector<std::string>& agent,
                                     int chunks, const std::string& cwd) {
  ProcessSpec spec;
  spec.argv = {node, (bench_dir() / "acp_stream_anchor.mjs").string(), std::to_string(chunks)};
  spec.argv.insert(spec.argv.end(), agent.begin(), agent.end());
  spec.cwd = cwd;
  spec.stderr_mode = OutputTarget::null();
  spec.kill_on_drop = true;
  std::string report;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto process = Process::spawn(ex, spec);
    if (!process) co_return;
    acp::rpc::LineReader reader(std::move(*process->stdout_pipe()));
    process->stdout_pipe().reset();
    while (auto line = co_await reader.next()) report = line->text;
    co_await process->async_wait();
  });
  auto value = nlohmann::json::parse(report, nullptr, false);
  if (!value.is_object() || !value.contains("seconds")) return std::nullopt;
  TurnFigures f;
  f.seconds = value["seconds"].get<double>();
  f.cpu_seconds = value["cpuMicros"].get<double>() / 1e6;
  f.chunks = value["chunks"].get<std::uint64_t>();
  return f;
}

struct Totals {
  TurnFigures sum;
  std::int64_t max_rss_added = 0;
  void add(const TurnFigures& f) {
    sum.seconds += f.seconds;
    sum.cpu_seconds += f.cpu_seconds;
    sum.chunks += f.chunks;
    max_rss_added = std::max(max_rss_added, f.rss_added);
  }
  double chunks_per_second() const { return sum.seconds > 0 ? sum.chunks / sum.seconds : 0; }
  double cpu_micros_per_chunk() const {
    return sum.chunks > 0 ? sum.cpu_seconds * 1e6 / sum.chunks : 0;
  }
};

void report(benchmark::State& state, const Totals& ours, const Totals& node) {
  using benchmark::Counter;
  state.counters["ours_chunks_per_s"] = Counter(ours.chunks_per_second());
  state.counters["node_chunks_per_s"] = Counter(node.chunks_per_second());
  state.counters["ours_over_node"] = Counter(
      node.chunks_per_second() > 0 ? ours.chunks_per_second() / node.chunks_per_second() : 0);
  state.counters["ours_cpu_us_per_chunk"] = Counter(ours.cpu_micros_per_chunk());
  state.counters["node_cpu_us_per_chunk"] = Counter(node.cpu_micros_per_chunk());
  state.counters["ours_rss_added_MiB"] =
      Counter(static_cast<double>(ours.max_rss_added) / (1024.0 * 1024.0));
}

// The fast agent: 202-byte chunk lines as fast as the pipe takes them. Each
// iteration runs one turn through our client and one through node.
void BM_FastAgentOursVsNode(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  const std::string producer = VELKOR_STREAM_PRODUCER;
  constexpr std::size_t kTextPerChunk = 34;  // the producer's text per 202-byte line
  const int chunks = static_cast<int>(state.range(0));
  // The daemon's own capacity: what a client that keeps up is given.
  base::DaemonEventBroadcast events(base::kDaemonEventCapacity);
  auto listener = events.subscribe();
  acp::AcpState acp_state;
  AgentDir dir(*node, "unused", "fast");
  std::optional<acp::AcpSpawnResult> session;
  run([&]() -> asio::awaitable<void> {
    acp::AcpRunnerInputs in{base::EventSink::daemon(events), acp_state.stream_tx};
    in.cwd = dir.dir.string();
    in.session_key = "bench:fast";
    in.pending_permissions = acp_state.pending_permissions;
    in.bin_name = producer;
    in.child_pids = acp_state.child_pids;
    auto s = co_await acp::spawn_acp_runner(std::move(in));
    if (s) session.emplace(std::move(*s));
  });
  if (!session) {
    state.SkipWithError("the fast agent did not start");
    return;
  }
  // The first turn pays the one-time costs (buffers reaching their size);
  // its resident set growth is reported on its own.
  const TurnFigures first = our_turn(*session, listener, chunks, kTextPerChunk);
  state.counters["ours_first_turn_rss_added_MiB"] =
      benchmark::Counter(static_cast<double>(first.rss_added) / (1024.0 * 1024.0));
  Totals ours, theirs;
  for (auto _ : state) {
    ours.add(our_turn(*session, listener, chunks, kTextPerChunk));
    auto n = node_turn(*node, {producer}, chunks, dir.dir.string());
    if (!n) {
      state.SkipWithError("the node line reader failed");
      break;
    }
    theirs.add(*n);
  }
  report(state, ours, theirs);
  if (ours.sum.chunks != static_cast<std::uint64_t>(chunks) * state.iterations()) {
    state.SkipWithError("our client lost text");
  }
  shut_down(*session);
  session.reset();
}

BENCHMARK(BM_FastAgentOursVsNode)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

// Behind the protocol SDK's own agent (the scripted agent's flood of
// one-letter chunks): what our client gets against what node gets.
void BM_SdkAgentOursVsNode(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  AgentDir agent(*node, "scripted-agent", "sdk-vs");
  const int chunks = static_cast<int>(state.range(0));
  // The daemon's own capacity: what a client that keeps up is given.
  base::DaemonEventBroadcast events(base::kDaemonEventCapacity);
  auto listener = events.subscribe();
  acp::AcpState acp_state;
  auto session = start_session(events, acp_state, agent, "bench:sdk");
  if (!session) {
    state.SkipWithError("the agent did not start");
    return;
  }
  Totals ours, theirs;
  for (auto _ : state) {
    ours.add(our_turn(*session, listener, chunks, 1));
    auto n = node_turn(*node, {agent.program.string()}, chunks, agent.dir.string());
    if (!n) {
      state.SkipWithError("the node line reader failed");
      break;
    }
    theirs.add(*n);
  }
  report(state, ours, theirs);
  shut_down(*session);
  session.reset();
}

BENCHMARK(BM_SdkAgentOursVsNode)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The SDK's example client starts its agent as "npx tsx agent.ts" and
// prompts "Hello, agent!"; here "npx" is the scripted agent, which answers
// any such prompt with the flood. Timed: from the client's prompt line to
// its end-of-turn line, so start-up is left out.
void BM_StreamChunksSdkExampleClient(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  const fs::path client =
      agents_dir() / "node_modules/@agentclientprotocol/sdk/dist/examples/client.js";
  AgentDir agent(*node, "npx", "sdk");
  const int chunks = static_cast<int>(state.range(0));
  const char* path = std::getenv("PATH");
  std::int64_t received = 0;
  for (auto _ : state) {
    ProcessSpec spec;
    spec.argv = {*node, client.string()};
    spec.cwd = agent.dir.string();
    spec.env["PATH"] = agent.dir.string() + ":" + (path ? path : "");
    spec.env["SCRIPTED_AGENT_FLOOD"] = std::to_string(chunks);
    spec.stderr_mode = OutputTarget::null();
    spec.kill_on_drop = true;
    double seconds = 0;
    bool finished = false;
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto process = Process::spawn(ex, spec);
      if (!process) co_return;
      acp::rpc::LineReader reader(std::move(*process->stdout_pipe()));
      process->stdout_pipe().reset();
      std::optional<std::chrono::steady_clock::time_point> start;
      while (auto line = co_await reader.next()) {
        if (line->text.find("User:") != std::string::npos) {
          start = std::chrono::steady_clock::now();
        } else if (line->text.find("Agent completed") != std::string::npos && start) {
          seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - *start).count();
          finished = true;
        } else if (start && line->text.ends_with("x")) {
          ++received;
        }
      }
      co_await process->async_wait();
    });
    if (!finished) {
      state.SkipWithError("the example client did not finish its turn");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * chunks);
  state.counters["chunks_received_per_turn"] =
      benchmark::Counter(static_cast<double>(received) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_StreamChunksSdkExampleClient)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident set growth of this process per extra idle session, measured
// after a first session has paid the one-time costs.
void BM_IdleSessionMemory(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  AgentDir agent(*node, "scripted-agent", "idle");
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    base::DaemonEventBroadcast events(1024);
    acp::AcpState acp_state;
    std::vector<acp::AcpSpawnResult> sessions;
    auto first = start_session(events, acp_state, agent, "idle:first");
    if (!first) {
      state.SkipWithError("the agent did not start");
      return;
    }
    sessions.push_back(std::move(*first));
    const std::int64_t before = resident_bytes();
    for (int i = 0; i < count; ++i) {
      auto s = start_session(events, acp_state, agent, "idle:" + std::to_string(i));
      if (!s) {
        state.SkipWithError("an agent did not start");
        return;
      }
      sessions.push_back(std::move(*s));
    }
    const std::int64_t after = resident_bytes();
    state.counters["rss_kib_per_idle_session"] =
        benchmark::Counter(static_cast<double>(after - before) / 1024.0 / count);
    for (auto& s : sessions) shut_down(s);
    sessions.clear();
    // Let the session threads finish before the shared objects go.
    for (;;) {
      {
        std::lock_guard lock(acp_state.child_pids->mutex);
        if (acp_state.child_pids->value.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

BENCHMARK(BM_IdleSessionMemory)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace acp_stream_bench
}  // namespace
