// The desktop's WebSocket client against the daemon's real server, in this
// process on its own runtime, on an ephemeral loopback port:
//   RemotePingDirect     one Ping at a time; the median round trip (timed
//                        inside the client's runtime) is the counter
//                        median_us, beside node_echo_median_us: a node `ws`
//                        echo server and client in one process, and
//                        node_pair_median_us: the same in two processes
//                        (see bench_daemon.h), same run; and the floor:
//                        c_echo_median_us, a plain C echo over loopback TCP
//                        (bench/tcp_echo_anchor.c) of the bytes a Ping puts
//                        on the wire, server and client as two threads of one
//                        process as the daemon and the desktop are here
//                        (c_echo_pair_median_us: as two processes), run in
//                        slices of 500 between slices of the pings, with
//                        ours_vs_c_echo = median_us / c_echo_median_us
//   RemotePingPipelined  1,000 Ping calls in flight on the one connection,
//                        each answered call replaced by a new one (calls/s),
//                        beside node_echo_per_second: the node `ws` echo pair
//                        with 1,000 messages in flight (node_pair_per_second:
//                        in two processes)
//   RemotePingEightLinks eight clients, each on its own connection, pinging
//                        one call at a time side by side: the 99th percentile
//                        and the median round trip (p99_us, median_us)
//   RemotePingTunnel     one Ping at a time through a real ssh forward to a
//                        loopback sshd (when sshd is installed)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "bench_daemon.h"
#include "proto/messages.h"
#include "remote/ws_client.h"
#include "support/sshd_fixture.h"

namespace {
namespace remote_ping_bench {

namespace asio = boost::asio;
using namespace velkor;

using bench::BenchDaemon;
using bench::kToken;
using bench::percentile;

// The desktop's side: a client on a runtime of its own.
struct Desktop {
  Desktop() { ::setenv("VELKOR_DROM_DAEMON_TOKEN", kToken, 1); }
  ~Desktop() {
    for (auto& c : clients)
      asio::co_spawn(runtime.executor(), c.disconnect(), asio::use_future).get();
    runtime.shutdown();
  }
  VoidResult connect(const std::string& url, std::size_t count = 1) {
    for (std::size_t i = 0; i < count; ++i) {
      clients.emplace_back();
      auto done = asio::co_spawn(runtime.executor(),
                                 clients.back().connect(base::EventSink::daemon(events), url),
                                 asio::use_future)
                      .get();
      if (!done) return done;
    }
    return {};
  }

  Runtime runtime{RuntimeOptions{2, 0, 2}};
  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  std::vector<remote::WsClient> clients;
};

// One Ping round trip in seconds, timed on the client's runtime.
asio::awaitable<double> timed_ping(remote::WsClient client) {
  auto start = std::chrono::steady_clock::now();
  proto::WsRequest ping = proto::ops::Ping{};
  auto reply = co_await client.call(std::move(ping));
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!reply) throw std::runtime_error(reply.error());
  co_return std::chrono::duration<double>(elapsed).count();
}

// Pings over a connected client until the benchmark ends; `every_slice`,
// when given, runs after each `slice` pings (outside the timed round trips).
void ping_loop(benchmark::State& state, Runtime& runtime, remote::WsClient& client, int slice = 0,
               const std::function<void()>& every_slice = {}) {
  std::vector<double> samples;
  for (auto _ : state) {
    double seconds = asio::co_spawn(runtime.executor(), timed_ping(client), asio::use_future).get();
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
    if (every_slice && samples.size() % static_cast<std::size_t>(slice) == 0) every_slice();
  }
  state.counters["median_us"] = percentile(samples, 0.5) * 1e6;
}

// The bytes the client puts on the wire for one Ping: the request's text in
// one masked frame (2 bytes of header and a 4-byte key below 126 bytes),
// with a request id of four digits, as most of the benchmark's have.
std::size_t ping_frame_bytes() {
  proto::ClientMsg ping{proto::RequestMsg{1000, proto::WsRequest(proto::ops::Ping{})}};
  const std::size_t text = proto::write_client_msg(ping).size();
  return text + (text < 126 ? 6 : 8);
}

// The median round trip of bench/tcp_echo_anchor.c in microseconds, `mode`
// "threads" or "processes"; -1 when it did not run.
double c_echo_median_us(const std::string& mode, std::size_t bytes, int count) {
  auto run = test::run_process(
      {VELKOR_TCP_ECHO_ANCHOR, mode, std::to_string(bytes), std::to_string(count)});
  if (run.status != 0) return -1;
  try {
    return std::stod(run.out) / 1000.0;
  } catch (...) {
    return -1;
  }
}

void RemotePingDirect(benchmark::State& state) {
  BenchDaemon daemon;
  Desktop desktop;
  if (auto done = desktop.connect(daemon.url()); !done) {
    state.SkipWithError(done.error().c_str());
    return;
  }
  // The echo runs in slices between slices of ours, so that both meet the
  // same load on a shared machine; each figure is the median of its
  // slices' medians.
  constexpr int kSlice = 500;
  const std::size_t bytes = ping_frame_bytes();
  std::vector<double> c_threads;
  std::vector<double> c_processes;
  ping_loop(state, desktop.runtime, desktop.clients[0], kSlice, [&] {
    c_threads.push_back(c_echo_median_us("threads", bytes, kSlice));
    c_processes.push_back(c_echo_median_us("processes", bytes, kSlice));
  });
  const double ours = state.counters["median_us"];
  const bool ran = !c_threads.empty() &&
                   *std::min_element(c_threads.begin(), c_threads.end()) > 0 &&
                   *std::min_element(c_processes.begin(), c_processes.end()) > 0;
  const double c_echo = ran ? percentile(c_threads, 0.5) : -1;
  state.counters["c_echo_median_us"] = c_echo;
  state.counters["c_echo_pair_median_us"] = ran ? percentile(c_processes, 0.5) : -1;
  state.counters["ours_vs_c_echo"] = ran ? ours / c_echo : -1;
  state.counters["ping_frame_bytes"] = static_cast<double>(bytes);
  state.counters["node_echo_median_us"] = bench::node_figure({"echo-rtt", "5000"}) / 1000.0;
  state.counters["node_pair_median_us"] = bench::node_pair_figure({"rtt", "5000"}) / 1000.0;
}
BENCHMARK(RemotePingDirect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

// Calls Ping until `count` calls have been started by all lanes together.
asio::awaitable<void> ping_lane(remote::WsClient client, std::shared_ptr<std::atomic<int>> started,
                                int count) {
  while (started->fetch_add(1) < count) {
    proto::WsRequest ping = proto::ops::Ping{};
    auto reply = co_await client.call(std::move(ping));
    if (!reply) throw std::runtime_error(reply.error());
  }
}

// `count` Ping round trips one after the other, in seconds each.
asio::awaitable<std::vector<double>> ping_series(remote::WsClient client, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto one = timed_ping(client);
    double seconds = co_await std::move(one);
    times.push_back(seconds);
  }
  co_return times;
}

void RemotePingPipelined(benchmark::State& state) {
  BenchDaemon daemon;
  Desktop desktop;
  if (auto done = desktop.connect(daemon.url()); !done) {
    state.SkipWithError(done.error().c_str());
    return;
  }
  constexpr int kCalls = 20000;
  constexpr int kInFlight = 1000;
  for (auto _ : state) {
    // The lanes are waited for from this thread, never from the runtime's.
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<void>> lanes;
    for (int i = 0; i < kInFlight; ++i) {
      lanes.push_back(asio::co_spawn(desktop.runtime.executor(),
                                     ping_lane(desktop.clients[0], started, kCalls),
                                     asio::use_future));
    }
    try {
      for (auto& lane_done : lanes) lane_done.get();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["node_echo_per_second"] =
      bench::node_figure({"echo-pipelined", std::to_string(kCalls * 5), std::to_string(kInFlight)});
  state.counters["node_pair_per_second"] =
      bench::node_pair_figure({"pipelined", std::to_string(kCalls * 5), std::to_string(kInFlight)});
}
BENCHMARK(RemotePingPipelined)->Unit(benchmark::kMillisecond)->UseRealTime();

void RemotePingEightLinks(benchmark::State& state) {
  constexpr std::size_t kLinks = 8;
  constexpr int kPerLink = 2000;
  BenchDaemon daemon;
  Desktop desktop;
  if (auto done = desktop.connect(daemon.url(), kLinks); !done) {
    state.SkipWithError(done.error().c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    std::vector<std::future<std::vector<double>>> links;
    for (auto& client : desktop.clients) {
      links.push_back(asio::co_spawn(desktop.runtime.executor(), ping_series(client, kPerLink),
                                     asio::use_future));
    }
    try {
      for (auto& link : links) {
        auto times = link.get();
        samples.insert(samples.end(), times.begin(), times.end());
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLinks * kPerLink);
  state.counters["p99_us"] = percentile(samples, 0.99) * 1e6;
  state.counters["median_us"] = percentile(samples, 0.5) * 1e6;
}
BENCHMARK(RemotePingEightLinks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void RemotePingTunnel(benchmark::State& state) {
  if (!test::Sshd::available()) {
    state.SkipWithError("sshd is not installed");
    return;
  }
  test::Sshd sshd;
  test::SshClientOnPath ssh_on_path(sshd.client_options());
  const auto state_dir = sshd.remote_home() / ".velkor-drom";
  std::filesystem::create_directories(state_dir);
  std::ofstream(state_dir / "daemon.token") << kToken;
  // The desktop's forward leads to the daemon's socket on the host.
  BenchDaemon daemon({}, state_dir / "daemon.sock");
  Desktop desktop;
  desktop.clients.emplace_back();
  auto connected = asio::co_spawn(desktop.runtime.executor(),
                                  desktop.clients[0].connect_tunneled(
                                      base::EventSink::daemon(desktop.events), sshd.host(),
                                      sshd.user(), sshd.port(), daemon.port()),
                                  asio::use_future)
                       .get();
  if (!connected) {
    state.SkipWithError(connected.error().c_str());
    return;
  }
  ping_loop(state, desktop.runtime, desktop.clients[0]);
}
BENCHMARK(RemotePingTunnel)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace remote_ping_bench
}  // namespace
