/*
 * Drives the WebSocket client from connect to disconnect, mostly against a stub server in the same
 * process and near the end against the daemon executable. The fixture holds the runtime, stub,
 * event log and client; a test scripts the stub's replies, runs calls to their end or starts them
 * as futures, and judges the client by its results, its emitted events and the stub's counts.
 * Limits are cut down so that timeouts and reconnects happen within a test, and they are set
 * before connecting. The tunnel tests replace the ssh operations with functions that run locally.
 */
#include "remote/ws_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "support/port_squatter.h"
#include "support/process_table.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "support/ws_stub_server.h"
#include "util/runtime.h"

namespace velkor::remote {
namespace {

using test::ScopedEnv;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::WsRequest;
using proto::WsResponse;
using test::WsStubServer;

// How long the test itself waits for one result. The client's limits are mostly far below it, so
// their expiry is what a test sees first, while a hang still ends.
constexpr auto kLimit = std::chrono::seconds(60);

// Suspends the coroutine and not its thread, so a reply held back here does not block others on
// the same executor.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The events a client emitted, gathered from the daemon variant of the sink
// (the same emission path as the desktop's).
class EventLog {
 public:
  // Members are initialised in the order of their declaration, so broadcast_ must stay declared
  // above receiver_ for this subscription to be made on a finished object.
  EventLog() : receiver_(broadcast_.subscribe()) {}
  base::EventSink sink() { return base::EventSink::daemon(broadcast_); }

  // Waits until an event `name` has arrived (the `nth` of that name);
  // returns its payload.
  std::optional<nlohmann::json> wait_for(const std::string& name, std::size_t nth = 1) {
    // The count starts at the beginning of the log and not at this call, so an event that arrived
    // earlier satisfies the wait at once. After a minute without a match the result is empty.
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      collect();
      // Reset for each pass because the whole log is scanned again. With `nth` = 2 the first match
      // raises it to 1 and the second one returns.
      std::size_t seen = 0;
      for (const auto& e : events_)
        if (e.name == name && ++seen == nth) return e.payload;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  std::vector<std::string> names() {
    collect();
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }

  // Takes what has arrived so far and does not wait, so a check that an event is absent covers
  // just the time up to this call.
  std::vector<nlohmann::json> payloads_of(const std::string& name) {
    collect();
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

 private:
  // Drains the receiver into events_, which only grows, so earlier events stay countable. No lock
  // guards the vector: one log belongs to one thread.
  void collect() {
    while (auto got = receiver_.try_recv()) {
      // Anything in the receiver that is not an event is dropped here.
      if (auto* event = std::get_if<base::DaemonEvent>(&*got)) events_.push_back(*event);
    }
  }

  base::DaemonEventBroadcast broadcast_{base::kDaemonEventCapacity};
  BroadcastReceiver<base::DaemonEvent> receiver_;
  std::vector<base::DaemonEvent> events_;
};

// reconnect_unit scales the reconnect delays: at 10 ms a delay of 50 lasts half a second, while
// the "remote:reconnecting" event still reports 50. The handshake limit stays long enough for the
// upgrade that one test holds back for 500 ms.
WsTimings quick_timings() {
  WsTimings t;
  t.call_limit = 400ms;
  t.reconnect_unit = 10ms;
  t.handshake_limit = 20s;
  return t;
}

class WsClientTest : public ::testing::Test {
 protected:
  WsClientTest() { client.set_timings(quick_timings()); }
  // The disconnect also ends a reconnect loop that a test left running, and it needs the runtime's
  // workers, so it comes before the shutdown. Some tests have disconnected already, so a second
  // disconnect has to be harmless.
  ~WsClientTest() override {
    run(client.disconnect());
    runtime.shutdown();
  }

  // Blocks the calling thread until the task is done, so it belongs on a test's own threads and
  // not inside a coroutine of this runtime.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run_awaitable(runtime.executor(), std::move(task), kLimit);
  }
  // Returns while the task is still under way, for tests that must act in the middle of a call or
  // a connect.
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  }

  // A fatal assertion in a helper leaves just the helper: after a failed connect the test body
  // goes on with an unconnected client.
  void connect() {
    VoidResult done = run(client.connect(events.sink(), server.url()));
    ASSERT_TRUE(done) << done.error();
  }

  std::future<Result<WsResponse>> start_call(WsRequest request) {
    return start(client.call(std::move(request)));
  }

  // The path doubles as the script for the stub: echo_paths picks its delay by it and sends it
  // back, so a reply shows which call it belongs to.
  static WsRequest read_file(std::string path) {
    return proto::ops::ReadFileContent{std::move(path), std::nullopt};
  }

  template <typename T>
  static T get(std::future<T>& f) {
    return test::wait_for(f, kLimit);
  }

  // Built from top to bottom and destroyed in reverse: the token is in the environment before the
  // client exists, and the client goes before the log, the stub and the runtime it worked with.
  ScopedEnv token{"VELKOR_DROM_DAEMON_TOKEN", test::kStubToken};
  Runtime runtime{RuntimeOptions{2, 0, 2}};
  WsStubServer server;
  EventLog events;
  WsClient client;
};

// Replies by path: "slow" waits `ms` before answering, "never" is left
// unanswered for a minute, every path is echoed back as Text.
WsStubServer::Handler echo_paths(int slow_ms) {
  // The delay is captured by value because the handler outlives this function. Captures of a
  // coroutine lambda live in the lambda object and not in the coroutine, so the stored handler
  // must outlive the replies it still has pending.
  return [slow_ms](WsRequest request) -> asio::awaitable<WsResponse> {
    if (auto* read = std::get_if<proto::ops::ReadFileContent>(&request.op)) {
      if (read->path == "slow") co_await pause(std::chrono::milliseconds(slow_ms));
      if (read->path == "never") co_await pause(60s);
      co_return WsResponse::text(read->path);
    }
    // A prompt has no call limit, so this branch lets a test hold its reply back beyond the limit
    // of ordinary calls.
    if (std::holds_alternative<proto::ops::AcpSendPrompt>(request.op)) {
      co_await pause(std::chrono::milliseconds(slow_ms));
      co_return WsResponse::boolean(true);
    }
    if (std::holds_alternative<proto::ops::Ping>(request.op)) co_return WsResponse::pong();
    co_return WsResponse::error("unexpected");
  };
}

TEST_F(WsClientTest, CallsBeforeAnyConnectionFailAtOnce) {
  EXPECT_EQ(run(client.call(proto::ops::Ping{})).error(), "not connected");
  EXPECT_FALSE(run(client.is_connected()));
  run(client.disconnect());  // nothing to say yet: no sink was ever given
  EXPECT_TRUE(events.names().empty());
}

TEST_F(WsClientTest, RepliesInAnotherOrderReachTheirOwnCalls) {
  // 300 ms gives the second call time to overtake and still ends before the call limit of 400 ms.
  server.set_handler(echo_paths(300));
  connect();
  // The event's payload is JSON null, which still fills the optional; an empty one would mean that
  // the event never came.
  EXPECT_EQ(events.wait_for("remote:connected"), nlohmann::json(nullptr));
  auto slow = start_call(read_file("slow"));
  // The second call starts once the stub has the first, which fixes their ids as 1 and 2.
  ASSERT_TRUE(server.wait_until([&] { return server.request_ids().size() == 1; }));
  auto fast = start_call(read_file("fast"));
  auto fast_reply = get(fast);
  ASSERT_TRUE(fast_reply) << fast_reply.error();
  EXPECT_EQ(*fast_reply, WsResponse::text("fast"));
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // still waiting its turn
  auto slow_reply = get(slow);
  ASSERT_TRUE(slow_reply) << slow_reply.error();
  EXPECT_EQ(*slow_reply, WsResponse::text("slow"));
  EXPECT_EQ(server.request_ids(), (std::vector<std::uint64_t>{1, 2}));
}

// A reply the client cannot read (nested past its reader's limit) fails its
// call at once with the reason, instead of leaving it to its time limit.
TEST_F(WsClientTest, AnUnreadableReplyFailsItsCallWithTheReason) {
  server.set_handler(echo_paths(0));
  connect();
  // The handler sits on this request for a minute, so the text pushed below is the one answer that
  // can arrive before the time limit.
  auto call = start_call(read_file("never"));
  ASSERT_TRUE(server.wait_until([&] { return !server.request_ids().empty(); }));
  const std::uint64_t id = server.request_ids().back();
  // 200 nested arrays are valid JSON but too deep for the client's reader; the request id stands
  // ahead of them in the message.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  server.push_text(R"({"type":"Response","request_id":)" + std::to_string(id) +
                   R"(,"payload":{"kind":"Json","value":)" + deep + "}}");
  auto reply = get(call);
  // The failure comes as a reply holding an error, not as a failed Result; a time limit would have
  // given the latter.
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(proto::diagnostic_text(*reply).starts_with(
      "Err(\"the daemon's reply could not be read: recursion limit exceeded"))
      << proto::diagnostic_text(*reply);
}

TEST_F(WsClientTest, UnlimitedOperationOutlivesTheCallLimit) {
  server.set_handler(echo_paths(1200));  // three times the shortened limit
  connect();
  WsRequest prompt = proto::ops::AcpSendPrompt{};
  auto reply = run(client.call(std::move(prompt)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, WsResponse::boolean(true));
  // Had the limit applied, the call would have failed after 400 ms and the silent link would have
  // been torn down with it.
  EXPECT_TRUE(run(client.is_connected()));
}

TEST_F(WsClientTest, StalledCallTearsTheLinkDownAndReconnects) {
  server.set_handler(echo_paths(0));
  connect();
  // Nothing else arrives while this call waits, so its time limit condemns the whole link.
  // SlowCallOnALiveLinkFailsAlone covers the opposite case.
  auto reply = run(client.call(read_file("never")));
  EXPECT_EQ(reply.error(), "ws call timed out — connection stalled, reconnecting");
  EXPECT_TRUE(events.wait_for("remote:disconnected"));
  EXPECT_EQ(events.wait_for("remote:reconnecting"), nlohmann::json(1));
  // The first "remote:connected" came from connect(), so the second one proves the reconnect.
  ASSERT_TRUE(events.wait_for("remote:connected", 2));
  // A new connection numbers its requests from 1 again.
  auto pong = run(client.call(proto::ops::Ping{}));
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(server.request_ids(), (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(server.upgrades(), 2u);
}

TEST_F(WsClientTest, SlowCallOnALiveLinkFailsAlone) {
  WsTimings t = quick_timings();
  // Three seconds leave room for another call to be answered while the stuck one still waits.
  t.call_limit = 3s;
  client.set_timings(t);
  server.set_handler(echo_paths(0));
  connect();
  auto stuck = start_call(read_file("never"));
  ASSERT_TRUE(server.wait_until([&] { return server.request_ids().size() == 1; }));
  auto other = run(client.call(read_file("quick")));  // something arrives during the wait
  ASSERT_TRUE(other) << other.error();
  // The failed call gets the same text as on a stalled link; the difference is that the connection
  // stays up and takes further calls.
  EXPECT_EQ(get(stuck).error(), "ws call timed out — connection stalled, reconnecting");
  EXPECT_TRUE(run(client.is_connected()));
  auto after = run(client.call(read_file("after")));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, WsResponse::text("after"));
  EXPECT_EQ(events.payloads_of("remote:disconnected").size(), 0u);
}

TEST_F(WsClientTest, DroppedLinkAnswersEveryWaitingCall) {
  server.set_handler(echo_paths(0));
  connect();
  std::vector<std::future<Result<WsResponse>>> waiting;
  for (const char* path : {"never", "never", "never"})
    waiting.push_back(start_call(read_file(path)));
  // The link is dropped once the stub holds all three requests, so that each call is waiting for
  // its reply at that moment.
  ASSERT_TRUE(server.wait_until([&] { return server.request_ids().size() == 3; }));
  server.drop_connections();
  for (auto& f : waiting) {
    auto reply = get(f);
    ASSERT_TRUE(reply) << reply.error();
    // A lost link ends a call with a reply that holds an error, whereas a time limit ends it with
    // a failed Result. Callers have to handle both.
    EXPECT_EQ(*reply, WsResponse::error("connection closed"));
  }
  EXPECT_TRUE(events.wait_for("remote:disconnected"));
  EXPECT_TRUE(events.wait_for("remote:connected", 2));
}

TEST_F(WsClientTest, KeepAliveJudgesASilentLinkDead) {
  WsTimings t = quick_timings();
  // No call is in flight in this test, so the call limit cannot end the link; it falls to the
  // keep-alive to notice the silence.
  t.keepalive_interval = 100ms;
  // 50 units of 10 ms keep the client unconnected for half a second, in which is_connected() is
  // asked below.
  t.reconnect_delays = {50};  // stay away while the test looks
  client.set_timings(t);
  server.set_silent(true);  // upgrades, then never reads: no pong, no reply
  connect();
  EXPECT_TRUE(events.wait_for("remote:disconnected"));
  EXPECT_EQ(events.wait_for("remote:reconnecting"), nlohmann::json(50));
  EXPECT_FALSE(run(client.is_connected()));
}

TEST_F(WsClientTest, ReconnectWaitsOneTwoFiveTenThenThirty) {
  // A stub of the test's own, since it has to be destroyed and opened again on the same port.
  auto daemon = std::make_unique<WsStubServer>();
  std::uint16_t port = daemon->port();
  ASSERT_TRUE(run(client.connect(events.sink(), daemon->url())));
  daemon.reset();  // the daemon goes away: every attempt is refused
  ASSERT_TRUE(events.wait_for("remote:disconnected"));
  // The seventh announcement comes after waits of 1 + 2 + 5 + 10 + 30 + 30 = 78 units, or 780 ms,
  // plus the attempts themselves.
  ASSERT_TRUE(events.wait_for("remote:reconnecting", 7));
  daemon = std::make_unique<WsStubServer>(test::kStubToken, port);  // and comes back
  ASSERT_TRUE(events.wait_for("remote:connected", 2));
  auto delays = events.payloads_of("remote:reconnecting");
  // Further attempts may have been announced before the stub came back, so the list is cut to
  // seven. The wait above guarantees that many, so resize adds no null entries.
  delays.resize(7);
  EXPECT_EQ(nlohmann::json(delays), nlohmann::json({1, 2, 5, 10, 30, 30, 30}));
  auto pong = run(client.call(proto::ops::Ping{}));
  ASSERT_TRUE(pong) << pong.error();
  // The local stub is destroyed before the fixture's client. Leaving first keeps its end from
  // starting another reconnect loop.
  run(client.disconnect());
}

TEST_F(WsClientTest, UpgradeWithoutTheTokenIsRefused) {
  {
    // The fixture has set a valid token; each of the two blocks overrides it for a single connect.
    ScopedEnv no_token("VELKOR_DROM_DAEMON_TOKEN", std::nullopt);
    VoidResult done = run(client.connect(events.sink(), server.url()));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("connect failed: ")) << done.error();
  }
  {
    ScopedEnv wrong("VELKOR_DROM_DAEMON_TOKEN", "not-the-token");
    EXPECT_FALSE(run(client.connect(events.sink(), server.url())));
  }
  EXPECT_EQ(server.refusals(), (std::vector<int>{401, 401}));
  EXPECT_EQ(server.upgrades(), 0u);
  EXPECT_FALSE(run(client.is_connected()));
  EXPECT_EQ(events.payloads_of("remote:connected").size(), 0u);
  EXPECT_EQ(events.payloads_of("remote:reconnecting").size(), 0u);  // a failed connect is final
}

TEST_F(WsClientTest, DaemonEventsReachTheUiUnderTheirOwnNames) {
  connect();
  nlohmann::json payload = {{"type", "Data"}, {"data", "aGk="}};
  ::testing::internal::CaptureStderr();
  // Both bad messages go ahead of the event on the same connection, so once the event is in, the
  // reader has passed them and the error line has been written.
  server.push_text(R"({"type":"Error","message":"parse error: boom"})");
  server.push_text("not a message");
  server.push_event("pty:7:data", payload);
  auto got = events.wait_for("pty:7:data");
  // Taken before the ASSERT, because a fatal failure returns from the test and would leave stderr
  // captured.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, payload);
  EXPECT_NE(err.find("daemon error frame: parse error: boom\n"), std::string::npos) << err;
  // Neither the error frame nor the junk disturbed the link.
  auto pong = run(client.call(proto::ops::Ping{}));
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, WsResponse::pong());
}

// A road (the window's agent sessions have one) emits its own events to the
// UI itself: it is handed those alone, so no other event reaches the UI twice
// (once from the reader, once more through the road).
TEST_F(WsClientTest, ARoadSeesOnlyItsOwnEventsAndTheRestReachTheUiOnce) {
  std::mutex road_m;
  std::vector<std::string> on_the_road;
  base::EventSink ui = events.sink();
  // The road is chosen by the prefix including its colon, and it is added before the connect so
  // that no event can come in ahead of it.
  client.add_event_road("acp:", [&](std::string_view name, const nlohmann::json& payload) {
    {
      // The road is called from the client's side while the test reads the list on its own thread,
      // hence the lock. The inner block releases it before the event is emitted.
      std::lock_guard lock(road_m);
      on_the_road.emplace_back(name);
    }
    ui.emit_json(name, nlohmann::ordered_json(payload));
  });
  connect();
  const nlohmann::json plan_event = nlohmann::json::array(
      {{{"type", "PlanExecutionCompleted"}, {"data", {{"plan_execution_id", "p1"}}}}});
  server.push_event("workflow-events", plan_event);
  server.push_event("acp:message-chunk", {{"sessionKey", "main:chat"}, {"text", "hi"}});
  // Shares the letters "acp" but not the colon, so it must bypass the road and reach the UI
  // directly.
  server.push_event("acpx:not-the-road", {{"n", 1}});
  server.push_event("last", nullptr);
  // Pushed last on an ordered connection: when it is in, the events before it have been handled
  // and can be counted.
  ASSERT_TRUE(events.wait_for("last"));

  // Comparing with a list of one checks the payload and the absence of a second copy together.
  EXPECT_EQ(events.payloads_of("workflow-events"), std::vector<nlohmann::json>{plan_event});
  EXPECT_EQ(events.payloads_of("acp:message-chunk").size(), 1u);
  EXPECT_EQ(events.payloads_of("acpx:not-the-road").size(), 1u);
  EXPECT_EQ(events.payloads_of("last").size(), 1u);
  std::lock_guard lock(road_m);
  EXPECT_EQ(on_the_road, std::vector<std::string>{"acp:message-chunk"});
}

TEST_F(WsClientTest, DisconnectEndsTheLinkAndTheReconnectLoop) {
  WsTimings t = quick_timings();
  t.reconnect_delays = {100};  // units of 10 ms: one second between attempts
  client.set_timings(t);
  connect();
  server.drop_connections();
  // From here on the loop is in its pause of one second, which is the state the disconnect has to
  // interrupt.
  ASSERT_TRUE(events.wait_for("remote:reconnecting"));
  run(client.disconnect());
  EXPECT_FALSE(run(client.is_connected()));
  EXPECT_EQ(run(client.call(proto::ops::Ping{})).error(), "not connected");
  // The waiting loop was woken and ended without another attempt.
  std::this_thread::sleep_for(1500ms);
  // The sleep of 1.5 s outlasts the pause of one second, so a loop still alive would have shown up
  // as a further announcement or upgrade.
  EXPECT_EQ(events.payloads_of("remote:reconnecting").size(), 1u);
  EXPECT_EQ(events.payloads_of("remote:connected").size(), 1u);
  EXPECT_EQ(server.upgrades(), 1u);
}

TEST_F(WsClientTest, ConnectFinishingAfterDisconnectIsDropped) {
  // Holding the upgrade back opens a gap between the accepted TCP connection and its answer, and
  // the disconnect is started within it.
  server.set_upgrade_delay(500ms);
  auto connecting = start(client.connect(events.sink(), server.url()));
  ASSERT_TRUE(server.wait_until([&] { return server.accepted() == 1; }));
  // Both operations run as futures because the test does not fix which of them finishes first.
  auto disconnecting = start(client.disconnect());
  VoidResult done = get(connecting);
  get(disconnecting);
  EXPECT_FALSE(done);
  EXPECT_FALSE(run(client.is_connected()));
  EXPECT_EQ(events.payloads_of("remote:connected").size(), 0u);
}

// A forward that starts and runs but serves nothing: `sleep`, killed when
// dropped.
Result<Process> spawn_silent_forward(const asio::any_io_executor& ex) {
  ProcessSpec spec;
  spec.argv = {"sleep", "30"};
  spec.stdout_mode = OutputTarget::null();
  spec.stderr_mode = OutputTarget::null();
  // Ties the process to its object: whoever drops the Process ends the `sleep`, and the test of
  // the held port relies on that.
  spec.kill_on_drop = true;
  auto child = Process::spawn(ex, spec);
  // The tunnel operation reports failures as text, so the spawn error is reduced to its message.
  if (!child) return Err(child.error().message());
  return std::move(*child);
}

// What the host says to the desktop's token read: the daemon's socket path
// and the token.
std::string host_answer() {
  // A marker line, a line with the socket path, then the word `token` with the token itself on the
  // line after it.
  return std::string(
             "___VDROM_DAEMON_CHECK___\nsocket /home/me/.velkor-drom/daemon.sock\ntoken\n") +
         test::kStubToken + "\n";
}

// ssh operations whose token read gets `host_answer()`.
SshOps host_that_answers() {
  // The arguments of ssh_exec are ignored, so any command gets the same answer. A test adds its
  // own spawn_tunnel before it hands the operations to the client.
  SshOps ops;
  ops.ssh_exec = [](std::string, std::string, std::uint16_t,
                    std::string) -> asio::awaitable<Result<std::string>> {
    co_return host_answer();
  };
  return ops;
}

// Failures of the tunnel stage come back unchanged and leave no connection.
TEST_F(WsClientTest, TunnelStageFailuresReachTheCaller) {
  WsTimings t = quick_timings();
  // The second forward below never opens its port, so the test sits this wait out in full.
  t.port_wait_limit = 300ms;
  client.set_timings(t);
  SshOps ops = host_that_answers();
  ops.spawn_tunnel = [](const asio::any_io_executor&, const std::string&, const std::string&,
                        std::uint16_t, std::uint16_t, const std::string&) -> Result<Process> {
    return Err("failed to start SSH tunnel: No such file or directory");
  };
  client.set_ssh_ops(ops);
  VoidResult refused = run(client.connect_tunneled(events.sink(), "box", "me", 22, 9000));
  EXPECT_EQ(refused.error(), "failed to start SSH tunnel: No such file or directory");

  // A forward that starts but never listens.
  ops.spawn_tunnel = [](const asio::any_io_executor& ex, const std::string&, const std::string&,
                        std::uint16_t, std::uint16_t,
                        const std::string&) -> Result<Process> { return spawn_silent_forward(ex); };
  client.set_ssh_ops(ops);
  VoidResult silent = run(client.connect_tunneled(events.sink(), "box", "me", 22, 9000));
  ASSERT_FALSE(silent);
  // The local port differs from run to run, so the two ends of the message are checked and the
  // middle is left open. The 22 at the end is the ssh port passed to connect_tunneled.
  EXPECT_TRUE(silent.error().starts_with("SSH tunnel did not open local port ")) << silent.error();
  EXPECT_TRUE(silent.error().ends_with(
      "s — check that port 22 is reachable and the daemon is running on the server"))
      << silent.error();
  EXPECT_FALSE(run(client.is_connected()));
  EXPECT_EQ(events.payloads_of("remote:connected").size(), 0u);
}

// A disconnect while the connect still waits for its forward's port ends
// that wait: the connect says it was dropped, at once rather than at the
// end of the wait.
TEST_F(WsClientTest, ADisconnectEndsTheWaitForTheForward) {
  WsTimings t = quick_timings();
  // Twice the test's own limit of 60 s, so a connect that sat the wait out could not finish in
  // time.
  t.port_wait_limit = 120s;
  client.set_timings(t);
  SshOps ops = host_that_answers();
  std::thread disconnecting;
  ops.spawn_tunnel = [&](const asio::any_io_executor& ex, const std::string&, const std::string&,
                         std::uint16_t, std::uint16_t, const std::string&) -> Result<Process> {
    // The disconnect needs a thread of its own: run() blocks, and this function must first return
    // the forward before the connect can begin to wait for its port.
    disconnecting = std::thread([this] { run(client.disconnect()); });
    return spawn_silent_forward(ex);
  };
  client.set_ssh_ops(ops);
  VoidResult dropped = run(client.connect_tunneled(events.sink(), "box", "me", 22, 9000));
  // Joined ahead of the ASSERT, since destroying a joinable std::thread on an early return would
  // terminate the program.
  disconnecting.join();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "connection attempt dropped");
  EXPECT_FALSE(run(client.is_connected()));
}

// Another program on the tunnel's local port, where our forward should
// listen, is never sent the token; the forward process is stopped.
TEST_F(WsClientTest, AProgramHoldingTheTunnelPortGetsNoToken) {
  // Created inside spawn_tunnel, because that is where the test first learns the local port.
  std::unique_ptr<test::PortSquatter> squatter;
  pid_t forward = -1;
  SshOps ops = host_that_answers();
  // The port is taken first; the forward (a stand-in that serves nothing)
  // starts and runs, as an ssh whose own listener failed might still do.
  ops.spawn_tunnel = [&](const asio::any_io_executor& ex, const std::string&, const std::string&,
                         std::uint16_t, std::uint16_t local,
                         const std::string&) -> Result<Process> {
    squatter = std::make_unique<test::PortSquatter>(local);
    auto child = spawn_silent_forward(ex);
    if (!child) return child;
    // The Process moves on to the client, so the pid is kept here to check its end later.
    forward = child->pid();
    return std::move(*child);
  };
  client.set_ssh_ops(ops);
  VoidResult refused = run(client.connect_tunneled(events.sink(), "box", "me", 22, 9000));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(squatter);
  EXPECT_EQ(refused.error(),
            "Refusing to connect: the local tunnel port is not served by our SSH tunnel "
            "(127.0.0.1:" +
                std::to_string(squatter->port()) +
                " is held by another program); the daemon token was not sent");
  EXPECT_EQ(squatter->drain(), "");
  EXPECT_FALSE(run(client.is_connected()));
  EXPECT_EQ(events.payloads_of("remote:connected").size(), 0u);

  // The process may still be on its way out when the connect returns, so its end is polled for.
  const auto give_up = std::chrono::steady_clock::now() + kLimit;
  while (!test::process_ended(forward) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(test::process_ended(forward)) << "the forward process was left running";
}

// Tens of megabytes each way through the daemon executable: the request
// writes a file on the host, the reply reads it back.
TEST(WsClientOnTheDaemon, LargeMessagesPass) {
  test::DaemonProcess daemon;
  Runtime runtime{RuntimeOptions{2, 0, 2}};
  auto client = std::make_shared<WsClient>();
  WsTimings t = quick_timings();
  t.call_limit = 30s;  // 20 MB of JSON each way takes a while on a busy machine
  test::DaemonLink link(client, runtime.executor(), daemon.url(), daemon.token(), std::nullopt, t);
  const std::string base = daemon.home().string();
  const std::string path = base + "/big";
  // 20,971,520 bytes of a character that JSON does not escape, so the message is hardly larger
  // than the content.
  const std::string content(20 * 1024 * 1024, 'x');
  WsRequest write = proto::ops::WriteFileContent{path, content, base};
  auto written = test::run_awaitable(runtime.executor(), client->call(std::move(write)), kLimit);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, WsResponse::ok()) << proto::diagnostic_text(*written);
  WsRequest read_back = proto::ops::ReadFileContent{path, base};
  auto read = test::run_awaitable(runtime.executor(), client->call(std::move(read_back)), kLimit);
  ASSERT_TRUE(read) << read.error();
  // Checked before std::get, which would throw on another kind of reply; the text shown on failure
  // is cut to 200 characters.
  ASSERT_TRUE(std::holds_alternative<WsResponse::Text>(read->value))
      << proto::diagnostic_text(*read).substr(0, 200);
  // Comparing lengths keeps a failure from printing two strings of 20 MB.
  EXPECT_EQ(std::get<WsResponse::Text>(read->value).value.size(), content.size());
}

// Leaving on purpose tells whether the daemon took the goodbye: it did when
// it answered the close, and not when it hangs (the answer then comes
// within the close's limit).
TEST(WsClientOnTheDaemon, ALeaveSaysWhetherTheDaemonTookTheGoodbye) {
  test::DaemonProcess daemon;
  Runtime runtime{RuntimeOptions{2, 0, 2}};
  ScopedEnv token{"VELKOR_DROM_DAEMON_TOKEN", daemon.token()};
  WsClient client;
  WsTimings t = quick_timings();
  // Bounds how long a disconnect waits for the answer to its close, which a stopped daemon cannot
  // give.
  t.close_limit = 1s;
  client.set_timings(t);
  EventLog events;
  const auto run = [&](auto task) {
    return test::run_awaitable(runtime.executor(), std::move(task), kLimit);
  };
  // The same client connects again in the second round, so a disconnect has to leave it usable.
  // The round with the hang comes last.
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "the daemon hangs" : "the daemon answers");
    VoidResult linked = run(client.connect(events.sink(), daemon.url()));
    ASSERT_TRUE(linked) << linked.error();
    ASSERT_TRUE(run(client.call(proto::ops::Ping{})));
    if (hangs) {
      // SIGSTOP freezes the process while the kernel keeps its sockets open, so the client meets
      // silence and not a closed connection.
      ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
      // Every thread of it has stopped.
      const auto stopped = [&] {
        // Linux keeps one directory per thread here, and the state is read for each of them.
        const auto tasks = std::filesystem::path("/proc") / std::to_string(daemon.pid()) / "task";
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
          const std::string stat = test::read_proc_file(task.path() / "stat");
          // The state follows the thread's name, which is in parentheses and may contain one
          // itself, hence the search from the end. In `12 (a) b) T 1` the last `)` is at index 8
          // and the state at 10.
          const std::size_t close = stat.rfind(')');
          if (close == std::string::npos || close + 2 >= stat.size()) return false;
          // `T` is a thread stopped by a signal, `t` one stopped by a tracer.
          if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
        }
        return true;
      };
      // The stop takes effect some time after kill() returns; the loop allows it 200 times 10 ms,
      // about two seconds.
      for (int i = 0; i < 200 && !stopped(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(stopped());
    }
    EXPECT_EQ(run(client.disconnect()), !hangs);
    // A stopped process does not act on a SIGTERM until it is continued, so it is woken before the
    // test leaves it to its owner.
    if (hangs) ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);
  }
  runtime.shutdown();
}

// The stand-in refuses upgrades exactly as the daemon does, before any
// WebSocket frame: an Origin header (any browser) with 403, a missing or
// wrong token with 401.
TEST(WsStubServer, RefusesUpgradesLikeTheDaemon) {
  WsStubServer server;
  struct Case {
    std::string extra_headers;
    std::string status_line;
  };
  const std::string token = std::string("Authorization: Bearer ") + test::kStubToken + "\r\n";
  // The last case carries the right token as well, which shows that an Origin header is refused in
  // spite of it.
  const std::vector<Case> cases = {
      {token, "HTTP/1.1 101 Switching Protocols"},
      {"", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: Bearer wrong\r\n", "HTTP/1.1 401 Unauthorized"},
      {token + "Origin: http://localhost\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // A plain socket with a hand-written request, so that the status line is seen just as the stub
    // sends it.
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
    // Extra headers bring their own line ends, so the final CRLF closes the header block even when
    // there are none.
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        c.extra_headers + "\r\n";
    asio::write(socket, asio::buffer(request));
    std::string response;
    asio::read_until(socket, asio::dynamic_buffer(response), "\r\n");
    // read_until may have read beyond the first line end, so the text is cut there before it is
    // compared.
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status_line) << c.extra_headers;
  }
  EXPECT_EQ(server.upgrades(), 1u);
}

// An operation that lost its exemption would fail at the call limit and, on an otherwise silent
// link, take the connection down with it, as the stalled call above does.
TEST(WsClientLimits, OperationsWithoutALimit) {
  EXPECT_TRUE(has_no_call_limit(proto::ops::AcpSendPrompt{}));
  EXPECT_TRUE(has_no_call_limit(proto::ops::StopPlanExecution{}));
  EXPECT_TRUE(has_no_call_limit(proto::ops::StartPlanExecution{}));
  EXPECT_TRUE(has_no_call_limit(proto::ops::ResumePlanExecution{}));
  EXPECT_TRUE(has_no_call_limit(proto::ops::RerunPlanExecutionFromStart{}));
  EXPECT_FALSE(has_no_call_limit(proto::ops::Ping{}));
  EXPECT_FALSE(has_no_call_limit(proto::ops::ReadFileContent{}));
}

}  // namespace
}  // namespace velkor::remote
