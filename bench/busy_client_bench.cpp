// One client's pings beside another client that keeps the daemon busy, with
// the daemon's own server, context and runtime in this process:
//   PingBesideBusyClient  the busy client sends, and keeps sending as each
//                         reply comes back, tree listings of /usr (a large
//                         walk each), a 64 MiB file written through
//                         WriteFileContent (one large message to read and
//                         parse) and EnvGetAll; meanwhile the other client
//                         sends one Ping at a time. Counters: the worst
//                         round trip of a ping (worst_ping_ms), the median
//                         (median_ping_ms) and the pings sent (pings).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"

namespace {
namespace busy_client_bench {

using namespace velkor;
using bench::BenchDaemon;
using bench::connected_client;
using Clock = std::chrono::steady_clock;

constexpr int kTreeListings = 12;
constexpr int kLargeWrites = 2;
constexpr std::size_t kLargeContent = std::size_t{64} << 20;

void PingBesideBusyClient(benchmark::State& state) {
  BenchDaemon s;
  const std::string target = (s.home.path() / "large.txt").string();
  std::string write_request;
  {
    std::string content(kLargeContent, 'x');
    for (std::size_t i = 79; i < content.size(); i += 80) content[i] = '\n';
    write_request = R"({"op":"WriteFileContent","args":{"path":")" + target + R"(","content":")";
    write_request.reserve(write_request.size() + content.size() * 2 + 64);
    for (char ch : content) {
      if (ch == '\n') {
        write_request += "\\n";
      } else {
        write_request += ch;
      }
    }
    write_request += R"(","allowed_base":")" + s.home.path().string() + R"("}})";
  }

  for (auto _ : state) {
    auto busy = connected_client(s);
    auto pinger = connected_client(s);
    std::atomic<bool> done{false};
    std::thread load([&] {
      std::uint64_t id = 1000;
      int outstanding = 0;
      // The large writes first: their replies are small, so the client is
      // reading by the time the listings' large replies come.
      for (int i = 0; i < kLargeWrites; ++i, ++outstanding) busy->send_request(++id, write_request);
      for (int i = 0; i < kTreeListings; ++i, ++outstanding)
        busy->send_request(++id, R"({"op":"ReadDirTree","args":{"path":"/usr"}})");
      busy->send_request(++id, R"({"op":"EnvGetAll"})");
      ++outstanding;
      while (outstanding > 0 && busy->read_text()) --outstanding;
      done = true;
    });
    std::vector<double> samples;
    std::uint64_t id = 0;
    while (!done) {
      auto start = Clock::now();
      pinger->send_request(++id, R"({"op":"Ping"})");
      if (!pinger->read_text()) {
        state.SkipWithError("the pinging connection ended");
        break;
      }
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    load.join();
    state.counters["worst_ping_ms"] = bench::percentile(samples, 1.0);
    state.counters["median_ping_ms"] = bench::percentile(samples, 0.5);
    state.counters["pings"] = static_cast<double>(samples.size());
  }
}
BENCHMARK(PingBesideBusyClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace busy_client_bench
}  // namespace
