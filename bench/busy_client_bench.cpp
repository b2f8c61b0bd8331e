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
//   PingBesideStreamingClient  a client of one desktop runs a terminal that
//                         prints two million lines and reads all of it;
//                         meanwhile a client of another desktop, which
//                         holds nothing, sends one Ping at a time. The same
//                         counters, and the messages other than its pongs
//                         the pinging client got (foreign_messages: none,
//                         as another desktop's events are not its own).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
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

void PingBesideStreamingClient(benchmark::State& state) {
  BenchDaemon s;
  const auto script = s.home.path() / "count.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nseq 1 2000000\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string spawn = R"({"op":"PtySpawn","args":{"shell":")" + script.string() +
                            R"(","cwd":")" + s.home.path().string() + R"(","rows":24,"cols":80}})";

  for (auto _ : state) {
    auto streaming = connected_client(s, "bench-streaming-desktop-1");
    auto pinger = connected_client(s, "bench-pinging-desktop-01");
    std::atomic<bool> done{false};
    std::thread load([&] {
      streaming->send_request(1, spawn);
      // Everything the terminal prints, to its exit.
      while (auto text = streaming->read_text()) {
        if (text->find(":exit\"") != std::string::npos) break;
      }
      done = true;
    });
    std::vector<double> samples;
    double foreign = 0;
    std::uint64_t id = 0;
    while (!done) {
      auto start = Clock::now();
      pinger->send_request(++id, R"({"op":"Ping"})");
      std::optional<proto::ServerMsg> message;
      while ((message = pinger->read_msg())) {
        const auto* reply = std::get_if<proto::ServerMsg::Response>(&message->value);
        if (reply && reply->request_id == id) break;
        ++foreign;
      }
      if (!message) {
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
    state.counters["foreign_messages"] = foreign;
  }
}
BENCHMARK(PingBesideStreamingClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace busy_client_bench
}  // namespace
