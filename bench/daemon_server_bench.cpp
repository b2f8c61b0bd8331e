// The daemon's WebSocket server in process, on an ephemeral loopback port,
// against blocking Beast clients:
//   PipelinedPing     batches of 1,000 Ping requests written back to back on
//                     one connection, then their replies read (requests/s)
//   SequentialPing    one Ping at a time; the median round trip is the
//                     counter median_us, beside the node `ws` figures of the
//                     same run: an echo server and client in one node process
//                     (node_echo_median_us), the same in two processes
//                     (node_pair_median_us, each side woken once per round
//                     trip, as here) and a node client against this server
//                     (node_client_median_us)
//   EventFanOut       events emitted through the daemon's sink in chunks of
//                     512 (well inside the broadcast) to 8 clients that read
//                     them on their own threads (events/s reaching each)
//   IdleConnections   resident memory of this process before and after 500
//                     idle connections (upgraded by hand over plain sockets,
//                     which cost the process nothing): bytes per connection
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"

namespace {
namespace daemon_server_bench {

using namespace velkor;
using bench::BenchDaemon;
using bench::kToken;
using Clock = std::chrono::steady_clock;

constexpr const char* kPing = R"({"op":"Ping"})";

// Room for many connections.
daemon::ServerOptions many_connections() {
  daemon::ServerOptions options;
  options.max_connections = 2000;
  return options;
}

void PipelinedPing(benchmark::State& state) {
  BenchDaemon s(many_connections());
  auto c = bench::connected_client(s);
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
  BenchDaemon s(many_connections());
  auto c = bench::connected_client(s);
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
  state.counters["median_us"] = bench::percentile(samples, 0.5);
  state.counters["node_echo_median_us"] = bench::node_figure({"echo-rtt", "5000"}) / 1000.0;
  state.counters["node_pair_median_us"] = bench::node_pair_figure({"rtt", "5000"}) / 1000.0;
  state.counters["node_client_median_us"] =
      bench::node_figure({"ping-rtt", s.url(), "5000"}, {{"VELKOR_DROM_DAEMON_TOKEN", kToken}}) /
      1000.0;
}
BENCHMARK(SequentialPing)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5000);

void EventFanOut(benchmark::State& state) {
  BenchDaemon s(many_connections());
  constexpr int kClients = 8;
  constexpr int kChunk = 512;
  std::vector<std::unique_ptr<test::WsTestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(bench::connected_client(s));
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
  BenchDaemon s(many_connections());
  constexpr int kConnections = 500;
  // Warm up: one connection through its whole life first.
  {
    test::RawUpgrade warm;
    warm.open(s.port(), kToken);
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<test::RawUpgrade>> idle;
    long before = resident_bytes();
    for (int i = 0; i < kConnections; ++i) {
      idle.push_back(std::make_unique<test::RawUpgrade>());
      if (idle.back()->open(s.port(), kToken) != 101) {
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

}  // namespace daemon_server_bench
}  // namespace
