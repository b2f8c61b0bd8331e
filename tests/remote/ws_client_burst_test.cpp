// The desktop's WebSocket client against the daemon's own server under load:
// many calls in flight on the one connection (the writer batches them, the
// connection's one timer keeps their deadlines) while the daemon emits
// events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "daemon/context.h"
#include "daemon/server.h"
#include "remote/ws_client.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::WsResponse;

// Runs the daemon's server and the client in one process, on separate runtimes of three workers,
// and loads the single connection between them from both sides. Lanes of pings go up while
// numbered events come down; the test then counts the replies and checks that the events arrive
// without a gap or a swap. The server gets the token as an argument and the client from the
// environment, so the two must match. Teardown starts at the client: disconnect, its runtime, the
// server, the daemon's runtime.
constexpr const char* kToken = "burst-test-token-0123456789abcdef";

// A lane sends its next ping after the reply to the last one, so it has at most one call in flight
// and the number of lanes sets the load. The client is taken by value so that the coroutine owns
// it across suspensions; the copies share the one connection.
asio::awaitable<std::vector<Result<WsResponse>>> ping_lane(WsClient client, int count) {
  std::vector<Result<WsResponse>> replies;
  for (int i = 0; i < count; ++i) {
    proto::WsRequest ping = proto::ops::Ping{};
    auto call = client.call(std::move(ping));
    Result<WsResponse> reply = co_await std::move(call);
    replies.push_back(std::move(reply));
  }
  co_return replies;
}

TEST(WsClientBurst, ManyCallsInFlightAndEventsAllArriveWhole) {
  test::TempHome home;
  test::ScopedEnv token("VELKOR_DROM_DAEMON_TOKEN", kToken);
  Runtime daemon_runtime(RuntimeOptions{.worker_threads = 3});
  base::DaemonEventBroadcast daemon_events(base::kDaemonEventCapacity);
  auto ctx = daemon::build_ctx(daemon_events);
  daemon::Server server(daemon_runtime.executor(), kToken, daemon_events);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  // Fulfilled by the server's end callback, which may run once only: a second set_value would
  // throw.
  std::promise<std::string> ended;
  server.start(ctx, [&](std::string message) { ended.set_value(std::move(message)); });

  Runtime runtime(RuntimeOptions{.worker_threads = 3});
  base::DaemonEventBroadcast desktop_events(base::kDaemonEventCapacity);
  // Subscribed before the connect, so this receiver also holds "remote:connected", which the loop
  // at the end skips.
  auto seen = desktop_events.subscribe();
  WsClient client;
  WsTimings timings;
  timings.call_limit = 60s;  // every call here is answered; none may time out
  client.set_timings(timings);
  auto connected = test::run_awaitable(
      runtime.executor(), client.connect(base::EventSink::daemon(desktop_events),
                                         "ws://127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(connected) << connected.error();
  // The daemon has subscribed this connection once a first reply is in.
  auto first = test::run_awaitable(runtime.executor(), client.call(proto::ops::Ping{}));
  ASSERT_TRUE(first) << first.error();

  // 200 lanes of 10 make 2,000 calls, up to 200 of them waiting at one time.
  constexpr int kLanes = 200;
  constexpr int kPerLane = 10;
  constexpr int kEvents = 500;
  std::vector<std::future<std::vector<Result<WsResponse>>>> lanes;
  for (int i = 0; i < kLanes; ++i)
    lanes.push_back(
        asio::co_spawn(runtime.executor(), ping_lane(client, kPerLane), asio::use_future));
  for (int i = 0; i < kEvents; ++i)
    ctx->services.sink.emit_json("burst", nlohmann::ordered_json{{"n", i}});

  int answered = 0;
  for (auto& lane : lanes) {
    for (auto& reply : test::wait_for(lane)) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, WsResponse::pong());
      ++answered;
    }
  }
  EXPECT_EQ(answered, kLanes * kPerLane);

  // The events, in order; "remote:connected" came first.
  int next = 0;
  // try_recv does not block, so the loop polls; the deadline turns a lost event into a wrong count
  // instead of a hang.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (next < kEvents && std::chrono::steady_clock::now() < give_up) {
    auto got = seen.try_recv();
    if (!got) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    auto* event = std::get_if<base::DaemonEvent>(&*got);
    ASSERT_TRUE(event);
    if (event->name == "remote:connected") continue;
    ASSERT_EQ(event->name, "burst");
    // The payload must carry the running count, so a lost, doubled or swapped event shows at the
    // place where it happened.
    EXPECT_EQ(event->payload, nlohmann::json({{"n", next}}));
    ++next;
  }
  EXPECT_EQ(next, kEvents);

  test::run_awaitable(runtime.executor(), client.disconnect());
  runtime.shutdown();
  server.stop();
  EXPECT_EQ(ended.get_future().get(), "");
  daemon_runtime.shutdown();
}

}  // namespace
}  // namespace velkor::remote
