// Round trips of the `remote_ping` request over the desktop's WebSocket
// client against the stand-in daemon: directly on loopback. Each iteration
// times one call inside the runtime; the median of all iterations is
// reported as the counter median_us.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/daemon_events.h"
#include "app/event_sink.h"
#include "remote/ws_client.h"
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

void BM_RemotePingDirect(benchmark::State& state) {
  ::setenv("VELKOR_DROM_DAEMON_TOKEN", testing::kStubToken, 1);
  Runtime runtime(RuntimeOptions{2, 0, 2});
  testing::WsStubServer server;
  app::DaemonEventBroadcast events(app::kDaemonEventCapacity);
  remote::WsClient client;
  auto connected = asio::co_spawn(runtime.executor(),
                                  client.connect(app::EventSink::daemon(events), server.url()),
                                  asio::use_future)
                       .get();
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
  asio::co_spawn(runtime.executor(), client.disconnect(), asio::use_future).get();
  runtime.shutdown();
}
BENCHMARK(BM_RemotePingDirect)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
