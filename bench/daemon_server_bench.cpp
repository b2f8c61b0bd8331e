// The daemon's WebSocket server in process, on an ephemeral loopback port,
// against blocking Beast clients:
//   PipelinedPing     batches of 1,000 Ping requests written back to back on
//                     one connection, then their replies read (requests/s)
//   SequentialPing    one Ping at a time; the median round trip is the
//                     counter median_us, beside the node `ws` figures of the
//                     same run: an echo server and client in one node process
//                     (node_echo_median_us) and a node client against this
//                     server (node_client_median_us)
//   EventFanOut       events emitted through the daemon's sink in chunks of
//                     512 (well inside the broadcast) to 8 clients that read
//                     them on their own threads (events/s reaching each)
//   IdleConnections   resident memory of this process before and after 500
//                     idle connections (upgraded by hand over plain sockets,
//                     which cost the process nothing): bytes per connection
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/context.h"
#include "daemon/server.h"
#include "daemon/ws_test_client.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "test_build_paths.h"
#include "util/runtime.h"

namespace {

using namespace velkor;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token-0123456789abcdef";
constexpr const char* kPing = R"({"op":"Ping"})";

// A server as `daemon run` has it (the daemon's dispatch, the default
// runtime), with room for many connections.
struct BenchServer {
  BenchServer() {
    daemon::ServerOptions options;
    options.max_connections = 2000;
    ctx = daemon::build_ctx(events);
    server = std::make_unique<daemon::Server>(runtime.executor(), kToken, events, options);
    if (!server->listen("127.0.0.1:0")) std::abort();
    server->start(ctx, [this](std::string) { ended.set_value(); });
  }
  ~BenchServer() {
    server->stop();
    ended.get_future().wait();
    server.reset();
    runtime.shutdown();
  }
  std::unique_ptr<test::WsTestClient> client() {
    auto c = std::make_unique<test::WsTestClient>();
    if (!c->connect(server->port(), {kToken})) std::abort();
    return c;
  }

  test::TempHome home;
  Runtime runtime;
  app::DaemonEventBroadcast events{app::kDaemonEventCapacity};
  std::shared_ptr<const daemon::DaemonCtx> ctx;
  std::unique_ptr<daemon::Server> server;
  std::promise<void> ended;
};

double median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

std::string ws_peer() { return std::string(VELKOR_TEST_AGENTS_DIR) + "/ws_peer.mjs"; }

// The node script's one-line figure in nanoseconds, as microseconds; -1 when
// it did not run.
double node_median_us(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv = {"node", ws_peer()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = test::run_process(argv, env);
  if (run.status != 0) return -1;
  try {
    return std::stod(run.out) / 1000.0;
  } catch (...) {
    return -1;
  }
}

void PipelinedPing(benchmark::State& state) {
  BenchServer s;
  auto c = s.client();
  constexpr int kBatch = 1000;
  std::uint64_t id = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) c->send_request(++id, kPing);
    for (int i = 0; i < kBatch; ++i) {
      if (!c->read_text()) {
        state.SkipWithError("connection ended");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(PipelinedPing)->Unit(benchmark::kMillisecond)->UseRealTime();

void SequentialPing(benchmark::State& state) {
  BenchServer s;
  auto c = s.client();
  std::vector<double> samples;
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    c->send_request(++id, kPing);
    if (!c->read_text()) {
      state.SkipWithError("connection ended");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["median_us"] = median(samples);
  state.counters["node_echo_median_us"] = node_median_us({"echo-rtt", "5000"});
  state.counters["node_client_median_us"] =
      node_median_us({"ping-rtt", "ws://127.0.0.1:" + std::to_string(s.server->port()), "5000"},
                     {{"VELKOR_DROM_DAEMON_TOKEN", kToken}});
}
BENCHMARK(SequentialPing)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5000);

void EventFanOut(benchmark::State& state) {
  BenchServer s;
  constexpr int kClients = 8;
  constexpr int kChunk = 512;
  std::vector<std::unique_ptr<test::WsTestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(s.client());
    // Subscribed once its first reply is in.
    clients.back()->send_request(1, kPing);
    clients.back()->read_text();
  }
  std::atomic<std::int64_t> emitted{0};
  std::vector<std::atomic<std::int64_t>> received(kClients);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      while (clients[i]->read_text()) {
        ++received[i];
        if (done && received[i] >= emitted) break;
      }
    });
  }
  const nlohmann::ordered_json payload = {{"type", "Data"}, {"data", std::string(64, 'x')}};
  auto all_caught_up = [&] {
    for (auto& r : received)
      if (r.load() < emitted.load()) return false;
    return true;
  };
  for (auto _ : state) {
    for (int i = 0; i < kChunk; ++i) s.ctx->services.sink.emit_json("pty:bench:data", payload);
    emitted += kChunk;
    while (!all_caught_up()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  done = true;
  // One more event wakes every reader for its last check.
  ++emitted;
  s.ctx->services.sink.emit_json("pty:bench:data", payload);
  for (auto& t : readers) t.join();
  state.SetItemsProcessed(state.iterations() * kChunk);
  state.counters["clients"] = kClients;
}
BENCHMARK(EventFanOut)->Unit(benchmark::kMillisecond)->UseRealTime();

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void IdleConnections(benchmark::State& state) {
  BenchServer s;
  constexpr int kConnections = 500;
  // Warm up: one connection through its whole life first.
  {
    test::RawUpgrade warm;
    warm.open(s.server->port(), kToken);
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<test::RawUpgrade>> idle;
    long before = resident_bytes();
    for (int i = 0; i < kConnections; ++i) {
      idle.push_back(std::make_unique<test::RawUpgrade>());
      if (idle.back()->open(s.server->port(), kToken) != 101) {
        state.SkipWithError("upgrade failed");
        return;
      }
    }
    while (s.server->connection_count() < kConnections)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    long after = resident_bytes();
    state.counters["bytes_per_connection"] =
        static_cast<double>(after - before) / static_cast<double>(kConnections);
  }
}
BENCHMARK(IdleConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
