// Round trips of the `remote_ping` request over the desktop's WebSocket
// client against the stand-in daemon: directly on loopback, and through a
// real ssh forward to a loopback sshd (when sshd is installed). Each iteration
// times one call inside the runtime; the median of all iterations is
// reported as the counter median_us.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/daemon_events.h"
#include "app/event_sink.h"
#include "remote/ws_client.h"
#include "support/sshd_fixture.h"
#include "support/ws_stub_server.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace velkor;

// One Ping round trip, timed on the runtime's thread.
asio::awaitable<double> timed_ping(remote::WsClient client) {
  auto start = std::chrono::steady_clock::now();
  proto::WsRequest ping = proto::ops::Ping{};
  auto reply = co_await client.call(std::move(ping));
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!reply) throw std::runtime_error(reply.error());
  co_return std::chrono::duration<double>(elapsed).count();
}

void report_median(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
}

// Pings over a connected client until the benchmark ends.
void ping_loop(benchmark::State& state, Runtime& runtime, remote::WsClient& client,
               const VoidResult& connected) {
  if (!connected) {
    state.SkipWithError(connected.error().c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    double seconds =
        asio::co_spawn(runtime.executor(), timed_ping(client), asio::use_future).get();
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  report_median(state, samples);
}

void BM_RemotePingDirect(benchmark::State& state) {
  ::setenv("VELKOR_DROM_DAEMON_TOKEN", test::kStubToken, 1);
  Runtime runtime(RuntimeOptions{2, 0, 2});
  test::WsStubServer server;
  app::DaemonEventBroadcast events(app::kDaemonEventCapacity);
  remote::WsClient client;
  auto connected = asio::co_spawn(runtime.executor(),
                                  client.connect(app::EventSink::daemon(events), server.url()),
                                  asio::use_future)
                       .get();
  ping_loop(state, runtime, client, connected);
  asio::co_spawn(runtime.executor(), client.disconnect(), asio::use_future).get();
  runtime.shutdown();
}
BENCHMARK(BM_RemotePingDirect)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RemotePingTunnel(benchmark::State& state) {
  if (!test::Sshd::available()) {
    state.SkipWithError("sshd is not installed");
    return;
  }
  Runtime runtime(RuntimeOptions{2, 0, 2});
  test::WsStubServer server;
  test::Sshd sshd;
  test::SshClientOnPath ssh_on_path(sshd.client_options());
  std::filesystem::create_directories(sshd.remote_home() / ".velkor-drom");
  std::ofstream(sshd.remote_home() / ".velkor-drom" / "daemon.token") << test::kStubToken;
  app::DaemonEventBroadcast events(app::kDaemonEventCapacity);
  remote::WsClient client;
  auto connected =
      asio::co_spawn(runtime.executor(),
                     client.connect_tunneled(app::EventSink::daemon(events), sshd.host(),
                                             sshd.user(), sshd.port(), server.port()),
                     asio::use_future)
          .get();
  ping_loop(state, runtime, client, connected);
  asio::co_spawn(runtime.executor(), client.disconnect(), asio::use_future).get();
  runtime.shutdown();
}
BENCHMARK(BM_RemotePingTunnel)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
