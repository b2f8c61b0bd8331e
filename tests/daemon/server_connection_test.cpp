// The daemon's WebSocket server in process, on an ephemeral port, against
// real clients: Beast clients, raw sockets and the `ws` package under node;
// and the real daemon serving a terminal beside a client that stopped
// reading, and beside one that reads slowly, and serving one client beside
// another that floods it with requests and never reads a reply.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "daemon/context.h"
#include "daemon/dispatch.h"
#include "daemon/server.h"
#include "support/left_behind.h"
#include "support/real_daemon.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/test_agents.h"
#include "test_build_paths.h"
#include "util/base64.h"
#include "util/notify.h"
#include "util/runtime.h"
#include "ws_test_client.h"

namespace velkor::daemon {
namespace {

namespace asio = boost::asio;
using proto::ServerMsg;
using proto::WsResponse;
using test::RawUpgrade;
using test::WsClientOptions;
using test::WsTestClient;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Requests "EnvDelete" with the key "slow" wait until the test opens the
// gate; every other request goes to the daemon's dispatch.
struct Gate {
  Notify open;
  std::atomic<int> waiting{0};
  std::atomic<int> finished{0};
};

asio::awaitable<WsResponse> gated_handler(std::shared_ptr<Gate> gate,
                                          std::shared_ptr<const DaemonCtx> ctx,
                                          proto::WsRequest request) {
  auto* del = std::get_if<proto::ops::EnvDelete>(&request.op);
  if (del && del->key == "slow") {
    ++gate->waiting;
    co_await gate->open.notified();
    ++gate->finished;
    co_return WsResponse::text("slow done");
  }
  if (del) co_return WsResponse::text(del->key + " done");
  auto op = handle_request(std::move(ctx), std::move(request));
  co_return co_await std::move(op);
}

bool wait_until(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr std::size_t kWorkers = 4;

class DaemonServer : public ::testing::Test {
 protected:
  // As the daemon has it: Pings answered at once, the rest by the handler.
  void start(ServerOptions options = {}) {
    options.handler = [gate = gate_](std::shared_ptr<const DaemonCtx> ctx, proto::WsRequest r,
                                     StreamTurn) {
      return gated_handler(gate, std::move(ctx), std::move(r));
    };
    options.immediate = &immediate_answer;
    ctx_ = build_ctx(events_);
    server_ = std::make_unique<Server>(runtime_.executor(), kToken, events_, options);
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start(ctx_, [this](std::string message) { ended_.set_value(std::move(message)); });
  }

  void TearDown() override {
    if (!server_) return;
    server_->stop();
    EXPECT_EQ(ended_.get_future().get(), "");
    server_.reset();
    runtime_.shutdown();
  }

  std::unique_ptr<WsTestClient> client(WsClientOptions options = {kToken}) {
    auto c = std::make_unique<WsTestClient>();
    EXPECT_TRUE(c->connect(server_->port(), options));
    return c;
  }

  // Sends the first request the gate holds, as `id`, and waits until it is
  // held.
  ::testing::AssertionResult send_held_request(WsTestClient& c, std::uint64_t id) {
    if (!c.send_request(id, R"({"op":"EnvDelete","args":{"key":"slow"}})")) {
      return ::testing::AssertionFailure() << "request " << id << " was not sent";
    }
    if (!wait_until([&] { return gate_->waiting == 1; })) {
      return ::testing::AssertionFailure() << "the gate never held request " << id;
    }
    return ::testing::AssertionSuccess();
  }

  void emit(const std::string& name, const nlohmann::json& payload) {
    ctx_->services.sink.emit_json(name, nlohmann::ordered_json(payload));
  }

  test::TempHome home_;
  Runtime runtime_{RuntimeOptions{.worker_threads = kWorkers}};
  base::DaemonEventBroadcast events_{base::kDaemonEventCapacity};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<const DaemonCtx> ctx_;
  std::unique_ptr<Server> server_;
  std::promise<std::string> ended_;
};

ServerMsg response(std::uint64_t id, WsResponse payload) {
  return ServerMsg{ServerMsg::Response{id, std::move(payload)}};
}

// Sends a Ping as request `id`; the reply read next must be its pong.
::testing::AssertionResult answers_ping(WsTestClient& c, std::uint64_t id) {
  if (!c.send_request(id, R"({"op":"Ping"})")) {
    return ::testing::AssertionFailure() << "Ping " << id << " was not sent";
  }
  const auto reply = c.read_msg();
  if (reply != response(id, WsResponse::pong())) {
    return ::testing::AssertionFailure()
           << "Ping " << id << " got " << ::testing::PrintToString(reply);
  }
  return ::testing::AssertionSuccess();
}

TEST_F(DaemonServer, AnswersRequestsAndUnreadableFrames) {
  start();
  auto c = client();
  // An Ack gets nothing, a Binary frame neither: the first answer is Ping's.
  ASSERT_TRUE(c->send_text(R"({"type":"Ack"})"));
  ASSERT_TRUE(c->send_binary("\x01\x02"));
  ASSERT_TRUE(c->send_request(1, R"({"op":"Ping"})"));
  EXPECT_EQ(c->read_msg(), response(1, WsResponse::pong()));

  // Not JSON: an Error only.
  ASSERT_TRUE(c->send_text("{oops"));
  auto error = c->read_msg();
  ASSERT_TRUE(error);
  auto* e = std::get_if<ServerMsg::Error>(&error->value);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->message.starts_with("parse error: ")) << e->message;

  // A readable id with a payload that does not read: the Error, and the
  // same text as that request's Err reply, so its caller is not left waiting.
  ASSERT_TRUE(c->send_request(7, R"({"op":"NoSuchOp"})"));
  auto first = c->read_msg();
  auto second = c->read_msg();
  ASSERT_TRUE(first && second);
  auto* error_frame = std::get_if<ServerMsg::Error>(&first->value);
  ASSERT_TRUE(error_frame);
  EXPECT_TRUE(error_frame->message.starts_with("parse error: unknown variant `NoSuchOp`"));
  EXPECT_EQ(*second, response(7, WsResponse::error(error_frame->message)));

  // The connection is still served.
  ASSERT_TRUE(answers_ping(*c, 8));
}

TEST_F(DaemonServer, RepliesLeaveInTheOrderTheirHandlersFinish) {
  start();
  auto c = client();
  ASSERT_TRUE(send_held_request(*c, 1));
  ASSERT_TRUE(c->send_request(2, R"({"op":"EnvDelete","args":{"key":"fast"}})"));
  EXPECT_EQ(c->read_msg(), response(2, WsResponse::text("fast done")));
  gate_->open.notify_one();
  EXPECT_EQ(c->read_msg(), response(1, WsResponse::text("slow done")));
}

// A Ping is answered on the connection's own thread, so a daemon whose
// runtime is taken up still answers it; other requests wait for the runtime.
TEST_F(DaemonServer, PingsAreAnsweredWhileEveryRuntimeThreadIsTaken) {
  start();
  auto c = client();
  struct Hold {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> outlasted{false};
  };
  auto hold = std::make_shared<Hold>();
  struct Release {
    std::shared_ptr<Hold> hold;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) hold->release.set_value();
    }
    ~Release() { now(); }
  } releasing{hold};
  for (std::size_t i = 0; i < kWorkers; ++i) {
    asio::post(runtime_.executor(), [hold] {
      ++hold->taken;
      // A safety limit, so that a Ping left to the runtime fails the test
      // instead of hanging it.
      if (hold->released.wait_for(test::kReadLimit) != std::future_status::ready)
        hold->outlasted = true;
    });
  }
  ASSERT_TRUE(wait_until([&] { return hold->taken == kWorkers; }));

  ASSERT_TRUE(c->send_request(1, R"({"op":"EnvDelete","args":{"key":"fast"}})"));
  ASSERT_TRUE(c->send_request(2, R"({"op":"Ping"})"));
  EXPECT_EQ(c->read_msg(), response(2, WsResponse::pong()));
  EXPECT_FALSE(hold->outlasted) << "the Ping was answered only once the runtime was free";
  releasing.now();
  EXPECT_EQ(c->read_msg(), response(1, WsResponse::text("fast done")));
}

TEST_F(DaemonServer, APingFrameGetsAPongWithTheSameBytes) {
  start();
  auto c = client();
  ASSERT_TRUE(c->send_ping("same bytes"));
  ASSERT_TRUE(c->send_request(1, R"({"op":"Ping"})"));
  // The pong comes back before the reply to a request sent after it.
  EXPECT_EQ(c->read_msg(), response(1, WsResponse::pong()));
  EXPECT_EQ(c->pongs, std::vector<std::string>{"same bytes"});
}

// The writer sends what is queued in batches; Beast's pongs and the events
// share the socket with them. Every message must arrive whole, once, and in
// its own order.
TEST_F(DaemonServer, BackToBackRequestsAmongPingsAndEventsAllArriveWhole) {
  start();
  auto c = client();
  ASSERT_TRUE(answers_ping(*c, 1));

  constexpr int kRequests = 600;
  constexpr int kEvents = 300;
  std::thread emitter([this] {
    for (int i = 0; i < kEvents; ++i) emit("burst", {{"n", i}});
  });
  std::vector<std::string> sent_pings;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(c->send_request(2 + i, R"({"op":"Ping"})"));
    if (i % 100 == 99) {
      sent_pings.push_back("p" + std::to_string(i));
      ASSERT_TRUE(c->send_ping(sent_pings.back()));
    }
  }
  // Beast answers a ping before it reads what follows, so the pongs are all
  // out once this last request's reply is in.
  ASSERT_TRUE(c->send_request(2 + kRequests, R"({"op":"Ping"})"));
  emitter.join();

  std::set<std::uint64_t> answered;
  int next_event = 0;
  while (answered.size() < kRequests + 1 || next_event < kEvents) {
    auto message = c->read_msg();
    ASSERT_TRUE(message) << answered.size() << " replies and " << next_event << " events read";
    if (auto* reply = std::get_if<ServerMsg::Response>(&message->value)) {
      EXPECT_EQ(reply->payload, WsResponse::pong());
      EXPECT_TRUE(answered.insert(reply->request_id).second) << reply->request_id;
    } else {
      auto* event = std::get_if<proto::WsEvent>(&message->value);
      ASSERT_TRUE(event);
      EXPECT_EQ(*event, (proto::WsEvent{"burst", {{"n", next_event}}}));
      ++next_event;
    }
  }
  EXPECT_EQ(*answered.begin(), 2u);
  EXPECT_EQ(*answered.rbegin(), 2u + kRequests);
  EXPECT_EQ(c->pongs, sent_pings);
}

// A client's frame as a WebSocket client masks it (with a fixed key).
std::string masked_frame(int opcode, bool fin, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return out;
}

std::string ping_request(std::uint64_t id) {
  return R"({"type":"Request","request_id":)" + std::to_string(id) + R"(,"payload":{"op":"Ping"}})";
}

// The reader answers a Ping itself, straight to the socket, when nothing
// else waits to go out and no further message is here yet; otherwise the
// writer sends it. However the Pings are framed and batched, each answer is
// one whole unmasked text frame with the text the writer would send, once,
// in the order the Pings came, and the pongs come where their pings were.
TEST_F(DaemonServer, PingsFramedAnyWayAreAnsweredOnceInOrderAsWholeTextFrames) {
  start();
  RawUpgrade raw;
  ASSERT_EQ(raw.open(server_->port(), kToken), 101);
  const std::string p5 = ping_request(5);
  const std::vector<std::string> writes = {
      masked_frame(0x1, true, ping_request(1)),
      // Two in one write: the first one's answer joins the writer's batch.
      masked_frame(0x1, true, ping_request(2)) + masked_frame(0x1, true, ping_request(3)),
      // A ping frame before it: its pong goes first.
      masked_frame(0x9, true, "between") + masked_frame(0x1, true, ping_request(4)),
      // In three fragments.
      masked_frame(0x1, false, p5.substr(0, 10)) + masked_frame(0x0, false, p5.substr(10, 20)) +
          masked_frame(0x0, true, p5.substr(30)),
      // A binary message is no request; the Ping behind it is.
      masked_frame(0x2, true, "\x01\x02") + masked_frame(0x1, true, ping_request(6)),
      // Padded to the two-byte length form.
      masked_frame(0x1, true, ping_request(7) + std::string(200, ' ')),
  };
  for (const auto& bytes : writes) ASSERT_TRUE(raw.send_raw(bytes));
  // One byte at a time.
  for (char byte : masked_frame(0x1, true, ping_request(8))) {
    ASSERT_TRUE(raw.send_raw(std::string(1, byte)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A pong may go out between any two messages, but before the answer to
  // the Ping read after its ping.
  std::vector<std::string> pongs;
  for (std::uint64_t id = 1; id <= 8;) {
    auto frame = raw.read_frame();
    ASSERT_TRUE(frame) << "the connection ended before the answer to " << id;
    if (frame->opcode == 0xA) {
      pongs.push_back(frame->payload);
      continue;
    }
    EXPECT_EQ(frame->opcode, 0x1) << id;
    EXPECT_TRUE(frame->fin) << id;
    EXPECT_FALSE(frame->masked) << id;
    EXPECT_EQ(frame->payload, proto::write_server_msg(response(id, WsResponse::pong()))) << id;
    if (id == 4) {
      EXPECT_EQ(pongs, std::vector<std::string>{"between"});
    }
    ++id;
  }
}

TEST_F(DaemonServer, UpgradesAreRefusedWithAnOriginOrWithoutTheToken) {
  start();
  struct Case {
    const char* what;
    WsClientOptions options;
    int status;
  };
  const Case cases[] = {
      {"origin", {kToken, "http://localhost:5000"}, 403},
      {"no token", {""}, 401},
      {"wrong token", {std::string(64, 'f')}, 401},
      {"a prefix of the token", {std::string(kToken).substr(0, 63)}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WsTestClient refused;
    int status = 0;
    EXPECT_FALSE(refused.connect(server_->port(), c.options, &status));
    EXPECT_EQ(status, c.status);
  }
  // And accepted as it should be.
  auto c = client();
  ASSERT_TRUE(answers_ping(*c, 1));
}

TEST_F(DaemonServer, EveryClientGetsEveryEvent) {
  start();
  auto a = client();
  auto b = client();
  // Both are subscribed once their first reply has arrived.
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_TRUE(answers_ping(*c, 1));
  }
  for (int i = 0; i < 100; ++i) emit("pty:t1:data", {{"n", i}});
  for (auto* c : {a.get(), b.get()}) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(c->read_msg(), (ServerMsg{proto::WsEvent{"pty:t1:data", {{"n", i}}}})) << i;
    }
  }
}

TEST_F(DaemonServer, AClientThatFellBehindIsToldAndGetsNothingAfterTheGap) {
  start();
  // A small receive window, and a client that reads nothing while far more
  // events are emitted than the broadcast, the queue and the sockets hold.
  auto lagging = client({kToken, std::nullopt, 4096});
  ASSERT_TRUE(answers_ping(*lagging, 1));

  constexpr int kFlood = 5000;
  const std::string filler(8 * 1024, 'x');
  for (int i = 0; i < kFlood; ++i) emit("flood", {{"n", i}, {"filler", filler}});
  emit("after", {{"n", kFlood}});

  // What it gets is an unbroken run from the first event on; then the
  // connection is closed with a reason, so that the client reconnects and
  // reloads instead of going on with a gap.
  int next = 0;
  while (auto message = lagging->read_msg()) {
    auto* event = std::get_if<proto::WsEvent>(&message->value);
    ASSERT_TRUE(event);
    ASSERT_EQ(event->payload["n"].get<int>(), next) << "an event was skipped";
    ++next;
  }
  EXPECT_LT(next, kFlood);
  EXPECT_EQ(lagging->last_error, boost::beast::websocket::error::closed)
      << lagging->last_error.message();
  EXPECT_EQ(lagging->close_reason().code, boost::beast::websocket::close_code::try_again_later);
  EXPECT_FALSE(lagging->close_reason().reason.empty());

  // It comes back as a new connection and is served.
  auto again = client();
  ASSERT_TRUE(answers_ping(*again, 2));
}

TEST_F(DaemonServer, ARequestWhoseClientVanishedRunsToItsEnd) {
  start();
  {
    auto c = client();
    ASSERT_TRUE(send_held_request(*c, 1));
    c->drop();
  }
  ASSERT_TRUE(wait_until([&] { return server_->connection_count() == 0; }));
  gate_->open.notify_one();
  ASSERT_TRUE(wait_until([&] { return gate_->finished == 1; }));
  // Nothing else is disturbed.
  auto next = client();
  ASSERT_TRUE(answers_ping(*next, 2));
}

TEST_F(DaemonServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  start(ServerOptions{.max_connections = 64});
  std::vector<std::unique_ptr<WsTestClient>> open;
  for (int i = 0; i < 64; ++i) open.push_back(client());
  ASSERT_EQ(server_->connection_count(), 64u);

  RawUpgrade refused;
  EXPECT_EQ(refused.open(server_->port(), kToken), 0);

  // Every one of the 64 is served; once one goes, a new one is taken.
  ASSERT_TRUE(open.back()->send_request(1, R"({"op":"Ping"})"));
  EXPECT_EQ(open.back()->read_msg(), response(1, WsResponse::pong()));
  open.back()->close();
  open.pop_back();
  ASSERT_TRUE(wait_until([&] { return server_->connection_count() < 64; }));
  auto late = client();
  ASSERT_TRUE(answers_ping(*late, 2));
}

TEST_F(DaemonServer, ASilentPeerGetsTwoPingsAndIsThenDisconnected) {
  start(ServerOptions{.keepalive_period = std::chrono::milliseconds(200)});
  RawUpgrade silent;
  ASSERT_EQ(silent.open(server_->port(), kToken), 101);
  std::vector<int> opcodes;
  while (auto frame = silent.read_frame()) opcodes.push_back(frame->opcode);
  // Two pings (opcode 9), then the connection ends without a word more.
  EXPECT_EQ(opcodes, (std::vector<int>{9, 9}));
  ASSERT_TRUE(wait_until([&] { return server_->connection_count() == 0; }));
}

TEST_F(DaemonServer, APeerThatAnswersPingsStaysConnected) {
  start(ServerOptions{.keepalive_period = std::chrono::milliseconds(200)});
  auto c = client();
  ASSERT_TRUE(answers_ping(*c, 1));
  // The Beast client answers every ping while it waits in its read: after
  // twice the silent periods that end a mute peer it still gets an event.
  std::thread later([&] {
    wait_until([&] { return c->pings >= 6; });
    emit("still-there", true);
  });
  auto event = c->read_msg();
  later.join();
  EXPECT_EQ(event, (ServerMsg{proto::WsEvent{"still-there", true}}));
  EXPECT_GE(c->pings.load(), 6);
}

TEST_F(DaemonServer, TheWsPackageAsAPeer) {
  start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(server_->port());
  const std::string script = std::string(VELKOR_TEST_AGENTS_DIR) + "/ws_peer.mjs";
  auto probe =
      test::run_process({"node", script, "probe", url}, {{"VELKOR_DROM_DAEMON_TOKEN", kToken}});
  ASSERT_EQ(probe.status, 0) << probe.out << probe.err;
  std::multiset<std::string> lines;
  std::istringstream out(probe.out);
  for (std::string line; std::getline(out, line);) lines.insert(line);
  ASSERT_EQ(lines.size(), 5u) << probe.out;
  EXPECT_EQ(lines.count(R"({"type":"Response","request_id":1,"payload":{"kind":"Pong"}})"), 1u);
  EXPECT_EQ(lines.count("pong abc"), 1u);
  int errors = 0, err_replies = 0;
  for (const auto& line : lines) {
    errors += line.starts_with(R"({"type":"Error","message":"parse error: )");
    err_replies += line.starts_with(
        R"({"type":"Response","request_id":2,"payload":{"kind":"Err","value":"parse error: )");
  }
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(err_replies, 1);

  auto no_token = test::run_process({"node", script, "refused", url});
  EXPECT_EQ(no_token.out, "refused 401\n") << no_token.err;
  auto origin = test::run_process({"node", script, "refused", url, "http://localhost:5000"},
                                  {{"VELKOR_DROM_DAEMON_TOKEN", kToken}});
  EXPECT_EQ(origin.out, "refused 403\n") << origin.err;
}

}  // namespace
}  // namespace velkor::daemon

namespace velkor::daemon {
namespace {

// Reads the socket below the WebSocket until the connection ends: true when
// it ended (end of stream or reset), false when it was still open after a
// minute.
bool drains_to_its_end(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<char> buffer(64 * 1024);
  while (std::chrono::steady_clock::now() < give_up) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
}

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

TEST_F(DaemonServer, APeerThatTakesNothingIsResetWhileASlowReaderIsKept) {
  // Two silent periods of 2 s: a peer that takes none of our bytes is given
  // up 4 to 6 s after it stopped.
  start(ServerOptions{.keepalive_period = std::chrono::milliseconds(2000)});
  auto paused = client({kToken, std::nullopt, 4096});
  auto slow = client({kToken, std::nullopt, 4096});
  for (auto* c : {paused.get(), slow.get()}) {
    ASSERT_TRUE(answers_ping(*c, 1));
  }
  // Far more than the sockets hold, well inside the broadcast. The slow
  // reader takes about 12 s over them, its writer mostly waiting on a full
  // socket all along. It pings now and then, so that the silence rule leaves
  // it alone (a ping of ours may wait seconds behind the data it is
  // reading): only a rule on the data it takes could cut it off.
  constexpr int kEvents = 600;
  const std::string filler(8 * 1024, 'x');
  for (int i = 0; i < kEvents; ++i) emit("flood", {{"n", i}, {"filler", filler}});
  emit("after", {{"n", kEvents}});

  std::vector<int> got;
  for (int i = 0; i <= kEvents; ++i) {
    auto message = slow->read_msg();
    ASSERT_TRUE(message) << "the slow reader was cut off after " << got.size() << " events";
    auto* event = std::get_if<proto::WsEvent>(&message->value);
    ASSERT_TRUE(event);
    got.push_back(event->payload["n"].get<int>());
    if (i % 10 == 0) {
      ASSERT_TRUE(slow->send_ping("alive"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<int> want(kEvents + 1);
  for (int i = 0; i <= kEvents; ++i) want[i] = i;
  EXPECT_EQ(got, want);
  ASSERT_TRUE(slow->send_request(2, R"({"op":"Ping"})"));
  EXPECT_EQ(slow->read_msg(), response(2, WsResponse::pong()));

  // The paused one was given up long ago; only the slow reader is left.
  ASSERT_TRUE(wait_until([&] { return server_->connection_count() == 1; }));
  EXPECT_TRUE(drains_to_its_end(paused->native_handle()));
}

// A reader that takes our data steadily but sends nothing of its own (its
// answers to our pings wait behind the data it reads) is alive: the
// keep-alive's ticks that waited in its queue behind that data, and reach
// the writer one after another, do not make it a silent peer.
TEST_F(DaemonServer, AReaderBehindABacklogIsNotTakenForSilentByTheTicksThatWaitedInItsQueue) {
  start(ServerOptions{.keepalive_period = std::chrono::milliseconds(200)});
  auto slow = client({kToken, std::nullopt, 4096});
  ASSERT_TRUE(answers_ping(*slow, 1));
  // All of it is queued or in the socket at once; reading it takes seconds,
  // many keep-alive periods.
  constexpr int kEvents = 600;
  const std::string filler(8 * 1024, 'x');
  for (int i = 0; i < kEvents; ++i) emit("flood", {{"n", i}, {"filler", filler}});
  for (int i = 0; i < kEvents; ++i) {
    auto message = slow->read_msg();
    ASSERT_TRUE(message) << "the reader was cut off after " << i
                         << " events: " << slow->last_error.message();
    auto* event = std::get_if<proto::WsEvent>(&message->value);
    ASSERT_TRUE(event);
    ASSERT_EQ(event->payload["n"].get<int>(), i);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(slow->send_request(2, R"({"op":"Ping"})"));
  EXPECT_EQ(slow->read_msg(), response(2, WsResponse::pong()));
}

// What a client got from a terminal it spawned.
struct TerminalRun {
  std::optional<std::string> id;
  std::set<std::string> channels;
  std::string output;  // carriage returns removed
  int exits = 0;
};

// `seq 1 lines` as a terminal's program, run by `live` through the daemon
// and read to its exit (a minute at most; alone it takes a second or two).
// Failures are reported as test failures; the caller checks `exits`.
TerminalRun run_terminal(WsTestClient& live, const std::filesystem::path& dir, int lines) {
  const auto script = dir / "count.sh";
  test::write_shell_script(script, "seq 1 " + std::to_string(lines));
  const nlohmann::json spawn = {
      {"op", "PtySpawn"},
      {"args", {{"shell", script.string()}, {"cwd", dir.string()}, {"rows", 24}, {"cols", 80}}}};
  TerminalRun run;
  EXPECT_TRUE(live.send_request(2, spawn.dump()));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((run.exits == 0 || !run.id) && std::chrono::steady_clock::now() < give_up) {
    auto message = live.read_msg();
    if (!message) {
      ADD_FAILURE() << "the live client's connection ended";
      break;
    }
    if (auto* reply = std::get_if<ServerMsg::Response>(&message->value)) {
      EXPECT_EQ(reply->request_id, 2u);
      auto* text = std::get_if<WsResponse::Text>(&reply->payload.value);
      EXPECT_TRUE(text) << message->value.index();
      if (text) run.id = text->value;
      continue;
    }
    auto* event = std::get_if<proto::WsEvent>(&message->value);
    if (!event) {
      ADD_FAILURE() << "neither a reply nor an event";
      break;
    }
    run.channels.insert(event->channel);
    if (event->channel.ends_with(":exit")) {
      ++run.exits;
      // Numbered with the bytes before it: all of them came.
      EXPECT_EQ(event->payload,
                (nlohmann::json{{"type", "Exit"}, {"data", 0}, {"seq", run.output.size()}}));
      continue;
    }
    auto bytes = base64_decode(event->payload["data"].get<std::string>());
    EXPECT_TRUE(bytes);
    if (bytes) run.output += *bytes;
  }
  std::erase(run.output, '\r');
  return run;
}

std::string counted_lines(int lines) {
  std::string expected;
  for (int i = 1; i <= lines; ++i) expected += std::to_string(i) + "\n";
  return expected;
}

// The whole output and the exit, on the terminal's own channels only.
void expect_whole_output(const TerminalRun& run, int lines) {
  ASSERT_EQ(run.exits, 1) << "after a minute the terminal had printed " << run.output.size()
                          << " bytes";
  ASSERT_TRUE(run.id);
  EXPECT_EQ(run.channels,
            (std::set<std::string>{"pty:" + *run.id + ":data", "pty:" + *run.id + ":exit"}));
  const std::string expected = counted_lines(lines);
  EXPECT_EQ(run.output.size(), expected.size());
  EXPECT_TRUE(run.output == expected);
}

// The real daemon: a client that keeps its connection but has stopped
// reading (a laptop asleep with its tunnel open) beside one whose terminal
// prints a million lines.
TEST(DaemonWithAPausedClient, AnotherClientsTerminalRunsToItsEndAndThePausedOneIsReset) {
  test::TempDir dir;
  constexpr int kLines = 1'000'000;
  test::DaemonProcess daemon;

  // Upgraded with the token and subscribed (its first reply is in), then it
  // never reads again; its small receive window fills at once.
  WsTestClient paused;
  ASSERT_TRUE(paused.connect(daemon.port(), {daemon.token(), std::nullopt, 4096}));
  ASSERT_TRUE(answers_ping(paused, 1));

  WsTestClient live;
  ASSERT_TRUE(live.connect(daemon.port(), {daemon.token()}));
  // Alone, the output takes a second or two; held up by the paused client it
  // would take hours.
  expect_whole_output(run_terminal(live, dir.path(), kLines), kLines);

  // The paused client has taken nothing since the output began: the third
  // keep-alive tick after that (50 to 75 s) resets it, and the log says so.
  const std::string gave_up =
      "connection 127.0.0.1:" + std::to_string(local_port(paused.native_handle())) +
      " took none of our data";
  ASSERT_TRUE(wait_until([&] { return daemon.output().find(gave_up) != std::string::npos; },
                         std::chrono::seconds(120)))
      << daemon.output();
  EXPECT_TRUE(drains_to_its_end(paused.native_handle()));
}

// The real daemon: a client that reads, but only 20 KB a second, beside one
// whose terminal prints two million lines. The terminal is not held to the
// slow client's pace; the slow client gets an unbroken beginning of the
// output and is then told, by the close of its connection, that it fell
// behind.
TEST(DaemonWithASlowClient, AnotherClientsTerminalRunsFreelyAndTheSlowOneIsToldItFellBehind) {
  test::TempDir dir;
  constexpr int kLines = 2'000'000;
  constexpr double kSlowBytesPerSecond = 20'000;
  test::DaemonProcess daemon;

  WsTestClient slow;
  ASSERT_TRUE(slow.connect(daemon.port(), {daemon.token(), std::nullopt, 4096}));
  ASSERT_TRUE(answers_ping(slow, 1));
  std::atomic<bool> live_done{false};
  std::string slow_output;
  std::thread slow_reader([&] {
    while (auto text = slow.read_text()) {
      auto message = proto::read_server_msg(*text);
      auto* event = message ? std::get_if<proto::WsEvent>(&message->value) : nullptr;
      if (event && event->channel.ends_with(":data")) {
        if (auto bytes = base64_decode(event->payload["data"].get<std::string>()))
          slow_output += *bytes;
      }
      // Slowly while the other terminal runs, then at full speed to its end.
      if (!live_done)
        std::this_thread::sleep_for(
            std::chrono::duration<double>(static_cast<double>(text->size()) / kSlowBytesPerSecond));
    }
  });

  WsTestClient live;
  ASSERT_TRUE(live.connect(daemon.port(), {daemon.token()}));
  TerminalRun run = run_terminal(live, dir.path(), kLines);
  live_done = true;
  // Held to the slow pace, the output would not be through within the
  // minute: the slow reader is then cut off, so that the test ends.
  if (run.exits == 0) ::shutdown(slow.native_handle(), SHUT_RDWR);
  slow_reader.join();
  expect_whole_output(run, kLines);

  std::erase(slow_output, '\r');
  const std::string expected = counted_lines(kLines);
  EXPECT_LT(slow_output.size(), expected.size());
  EXPECT_TRUE(expected.starts_with(slow_output)) << "the slow client's output has a gap";
  EXPECT_EQ(slow.last_error, boost::beast::websocket::error::closed) << slow.last_error.message();
  EXPECT_EQ(slow.close_reason().code, boost::beast::websocket::close_code::try_again_later);
}

// The daemon's resident memory, from /proc/<pid>/status; 0 when unreadable.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line.substr(6));
    std::size_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

// Fills `content` with `bytes` of text and writes it as the file `name` in
// the daemon's home: the request that reads that file back.
std::string read_request(const test::DaemonProcess& daemon, const std::string& name,
                         std::size_t bytes, std::string& content) {
  const auto file = daemon.home() / name;
  while (content.size() < bytes) content += "abcdefghijklmnopqrstuvwxyz0123456789\n";
  content.resize(bytes);
  { std::ofstream(file) << content; }
  const nlohmann::json read = {
      {"op", "ReadFileContent"},
      {"args", {{"path", file.string()}, {"allowed_base", daemon.home().string()}}}};
  return read.dump();
}

// A client of the real daemon that sends one request after another as fast
// as its socket takes them, on a thread of its own, and never reads a byte
// of what comes back. Its writes give up after two minutes without room, so
// a daemon that neither reads nor ends the connection cannot hang the test.
class FloodingClient {
 public:
  FloodingClient(const test::DaemonProcess& daemon, std::string request, int count) {
    // Its receive window is full after the first few replies; its send
    // buffer takes the whole flood where the system allows.
    connected_ =
        ws_.connect(daemon.port(), {daemon.token(), std::nullopt, 4096}) && answers_ping(ws_, 1);
    if (!connected_) return;
    const int fd = ws_.native_handle();
    const int send_buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    timeval limit{.tv_sec = 120, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    port_ = local_port(fd);
    thread_ = std::thread([this, request = std::move(request), count] {
      for (int i = 0; i < count && ws_.send_request(2 + static_cast<std::uint64_t>(i), request);
           ++i)
        ++sent_;
      done_ = true;
    });
  }
  ~FloodingClient() {
    if (thread_.joinable()) {
      ::shutdown(ws_.native_handle(), SHUT_RDWR);
      thread_.join();
    }
  }

  bool connected() const { return connected_; }
  std::uint16_t port() const { return port_; }
  std::size_t sent() const { return sent_; }
  bool done() const { return done_; }
  // Waits for the sending thread to end (all sent, or a write failed).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The socket below the WebSocket, once `join` returned.
  int native_handle() { return ws_.native_handle(); }

 private:
  WsTestClient ws_;
  bool connected_ = false;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Sends `request` as `id` and reads up to its reply (events are skipped),
// which must be `content` as text.
::testing::AssertionResult answered_with(WsTestClient& c, std::uint64_t id,
                                         const std::string& request, const std::string& content) {
  if (!c.send_request(id, request)) return ::testing::AssertionFailure() << "not sent";
  while (auto message = c.read_msg()) {
    auto* reply = std::get_if<ServerMsg::Response>(&message->value);
    if (!reply || reply->request_id != id) continue;
    auto* text = std::get_if<WsResponse::Text>(&reply->payload.value);
    if (text && text->value == content) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "another answer: " << proto::write_server_msg(*message).substr(0, 200);
  }
  return ::testing::AssertionFailure() << "no answer: " << c.last_error.message();
}

// The real daemon: a client that sends thousands of requests with sizeable
// replies as fast as it can and never reads one. The daemon stops reading
// from it once the replies it has not taken fill their budget, so its
// memory stays bounded; another client is served all along; and a stop
// signal that comes while it floods still ends the daemon. (The keep-alive
// rule that then gives such a client up is tested with a paused reader.)
TEST(DaemonWithAClientThatNeverReads, StaysBoundedServesOthersAndStillStops) {
  constexpr std::size_t kReplyBytes = 256 * 1024;
  constexpr int kRequests = 4000;
  constexpr std::size_t kGrowthBound = std::size_t{64} << 20;
  // Answered in full, this many requests would take far more than the bound.
  constexpr std::size_t kFarMore = 2 * kGrowthBound / kReplyBytes;
  static_assert(kRequests > kFarMore);

  test::DaemonProcess daemon;
  std::string content;
  const std::string request = read_request(daemon, "sizeable.txt", kReplyBytes, content);

  WsTestClient live;
  ASSERT_TRUE(live.connect(daemon.port(), {daemon.token()}));
  std::uint64_t next_id = 1;
  // Warmed up: the handler's path has run, its allocations made.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(answered_with(live, next_id++, request, content));
  const std::size_t before = resident_bytes(daemon.pid());
  ASSERT_GT(before, 0u);
  std::size_t peak = before;
  auto growth = [&] {
    return ::testing::Message() << "from " << (before >> 20) << " MiB to " << (peak >> 20)
                                << " MiB";
  };

  // The live client keeps asking while the silent one floods, and every
  // answer is whole; the flood goes on for a while after the daemon has
  // taken far more requests than the budget lets it answer.
  FloodingClient silent(daemon, request, kRequests);
  ASSERT_TRUE(silent.connected());
  int answered = 0;
  auto ask = [&]() -> ::testing::AssertionResult {
    auto result = answered_with(live, next_id++, request, content);
    ++answered;
    peak = std::max(peak, resident_bytes(daemon.pid()));
    return result;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (silent.sent() <= kFarMore && !silent.done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up)
        << "the daemon took only " << silent.sent() << " requests\n"
        << daemon.output();
    ASSERT_TRUE(ask()) << "after " << answered;
  }
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(ask()) << "after " << answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(silent.sent(), kFarMore);
  EXPECT_LT(peak - before, kGrowthBound) << growth();

  // The stop signal, while the silent client still floods it, ends the
  // daemon all the same, with its usual status.
  const int status = daemon.end_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << daemon.output();
  silent.join();
}

// The real daemon: a client asks many times for a large file, never reads a
// reply and then leaves. The memory its replies took goes back to the
// system once it has gone (the allocator keeps freed memory unless asked to
// give it back), not only once a reply was sent.
TEST(DaemonWithAClientThatLeaves, GivesTheMemoryOfItsRepliesBack) {
  constexpr std::size_t kFileBytes = std::size_t{20} << 20;
  constexpr int kRequests = 60;
  // Well above what a few replies of this size leave behind, well below
  // what the flood took.
  constexpr std::size_t kTaken = std::size_t{200} << 20;
  constexpr std::size_t kLeftBound = std::size_t{64} << 20;

  test::DaemonProcess daemon;
  std::string content;
  const std::string request = read_request(daemon, "large.txt", kFileBytes, content);

  WsTestClient live;
  ASSERT_TRUE(live.connect(daemon.port(), {daemon.token()}));
  // Warmed up: the handler's path has run and a whole reply has gone out.
  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(answered_with(live, id, request, content));
  const std::size_t before = resident_bytes(daemon.pid());
  ASSERT_GT(before, 0u);
  std::size_t peak = before;
  // The live client waits without reading meanwhile, which on a loaded
  // machine can outlast the daemon's keep-alive: a ping of its own now and
  // then tells the daemon it is still there.
  auto last_ping = std::chrono::steady_clock::now();
  auto keep_awake = [&] {
    if (std::chrono::steady_clock::now() - last_ping < std::chrono::seconds(5)) return;
    live.send_ping("awake");
    last_ping = std::chrono::steady_clock::now();
  };
  {
    FloodingClient silent(daemon, request, kRequests);
    ASSERT_TRUE(silent.connected());
    silent.join();
    EXPECT_EQ(silent.sent(), static_cast<std::size_t>(kRequests));
    // The daemon has taken the flood in (replies it could not send pile up
    // to their budget, the requests under way hold theirs).
    ASSERT_TRUE(wait_until([&] {
      keep_awake();
      peak = std::max(peak, resident_bytes(daemon.pid()));
      return peak > before + kTaken;
    })) << "from "
        << (before >> 20) << " MiB to no more than " << (peak >> 20) << " MiB";
  }  // the silent client leaves
  std::size_t now = peak;
  EXPECT_TRUE(wait_until([&] {
    keep_awake();
    now = resident_bytes(daemon.pid());
    return now < before + kLeftBound;
  })) << "from "
      << (before >> 20) << " MiB up to " << (peak >> 20) << " MiB, and still " << (now >> 20)
      << " MiB after the client left";
  // The daemon still serves the other client.
  EXPECT_TRUE(answered_with(live, 4, request, content));
}

// A client of the real daemon that keeps what the terminals print while it
// waits for the answers to its requests.
struct EndingClient {
  WsTestClient ws;
  std::uint64_t next_id = 1;
  std::string printed;  // every terminal's output, carriage returns removed

  // Sends `request` and reads up to its answer; nullopt when the connection
  // ended first.
  std::optional<WsResponse> call(const nlohmann::json& request) {
    const std::uint64_t id = next_id++;
    if (!ws.send_request(id, request.dump())) return std::nullopt;
    for (;;) {
      auto message = ws.read_msg();
      if (!message) return std::nullopt;
      if (auto* reply = std::get_if<ServerMsg::Response>(&message->value)) {
        if (reply->request_id == id) return reply->payload;
        continue;
      }
      keep_output(*message);
    }
  }

  // Reads events until the terminals have printed `text`; false when the
  // connection ended first.
  bool read_until_printed(const std::string& text) {
    while (printed.find(text) == std::string::npos) {
      auto message = ws.read_msg();
      if (!message) return false;
      keep_output(*message);
    }
    return true;
  }

  void keep_output(const ServerMsg& message) {
    auto* event = std::get_if<proto::WsEvent>(&message.value);
    if (!event || !event->channel.ends_with(":data")) return;
    auto bytes = base64_decode(event->payload["data"].get<std::string>());
    if (!bytes) return;
    std::erase(*bytes, '\r');
    printed += *bytes;
  }
};

std::string response_text(const std::optional<WsResponse>& reply) {
  if (!reply) return "no answer";
  if (auto* err = std::get_if<WsResponse::Err>(&reply->value)) return "error: " + err->message;
  return "kind " + std::to_string(reply->value.index());
}

// However the daemon is told to stop, and when it is killed outright or
// crashes, its terminals end with every process of their sessions (a
// background job, nohup, a program that ignores the hang-up) and what left
// them (a job in a session of its own, an orphan of a double fork, and
// those that a loop deaf to the hang-up starts until the very end), and its
// agents with their process groups (a tool whose agent is still running,
// and one whose agent has already exited) and what their tools moved out of
// them, however late (a tool that starts one in a session of its own every
// 0.2 s, during the daemon's end too): nothing outlives it.
class DaemonEnd : public ::testing::TestWithParam<int> {};

TEST_P(DaemonEnd, EndsEveryTerminalAndAgentWithWhatTheyStarted) {
  if (!test::node_path()) GTEST_SKIP() << "node is not installed";
  test::TempDir dir;
  const auto agent = dir / "agent.sh";
  test::write_agent_program(agent, test::scripted_agent("stubborn_agent.mjs"));
  test::LeftBehind left_behind;
  test::DaemonProcess daemon;
  EndingClient client;
  ASSERT_TRUE(client.ws.connect(daemon.port(), {daemon.token()}));

  auto spawned = client.call(
      {{"op", "PtySpawn"},
       {"args", {{"shell", "/bin/sh"}, {"cwd", dir.path().string()}, {"rows", 24}, {"cols", 80}}}});
  auto* id = spawned ? std::get_if<WsResponse::Text>(&spawned->value) : nullptr;
  ASSERT_TRUE(id) << response_text(spawned);
  const std::string script =
      "sleep 1011 &\n"
      "nohup sleep 1012 >/dev/null 2>&1 &\n"
      "setsid sleep 1014 &\n"
      "(setsid sleep 1015 &)\n"
      "nohup sh -c 'trap \"\" HUP TERM; while :; do"
      " setsid sh -c \"trap \\\"\\\" HUP TERM; sleep 1016\" & sleep 0.05; done' >/dev/null 2>&1 &\n"
      "sh -c 'trap \"\" HUP; echo f$((1+1))g; exec sleep 1013'\n";
  auto written = client.call(
      {{"op", "PtyWrite"}, {"args", {{"id", id->value}, {"data", base64_encode(script)}}}});
  ASSERT_TRUE(written && std::holds_alternative<WsResponse::Ok>(written->value))
      << response_text(written);
  ASSERT_TRUE(client.read_until_printed("f2g")) << client.printed;

  // Two agents, each with a tool of its own (the first one's in a session
  // of its own); the second one then exits.
  for (const std::string key : {"kept", "gone"}) {
    auto started = client.call({{"op", "AcpInitialize"},
                                {"args",
                                 {{"window_label", "w"},
                                  {"session_key", key},
                                  {"cwd", dir.path().string()},
                                  {"bin_name", agent.string()}}}});
    ASSERT_TRUE(started && std::holds_alternative<WsResponse::Json>(started->value))
        << response_text(started) << "\n"
        << daemon.output();
    const auto tool = dir / (key + "-tool.pid");
    auto turn = client.call(
        {{"op", "AcpSendPrompt"},
         {"args",
          {{"session_key", "w:" + key},
           {"message", (key == "kept" ? "detached-tool " : "tool ") + tool.string()}}}});
    ASSERT_TRUE(turn && std::holds_alternative<WsResponse::Ok>(turn->value)) << response_text(turn);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tool); }));
  }
  const auto scattered = dir / "scattered";
  auto scatter = client.call(
      {{"op", "AcpSendPrompt"},
       {"args", {{"session_key", "w:kept"}, {"message", "scatter " + scattered.string()}}}});
  ASSERT_TRUE(scatter && std::holds_alternative<WsResponse::Ok>(scatter->value))
      << response_text(scatter);
  ASSERT_TRUE(std::filesystem::exists(scattered));
  client.call(
      {{"op", "AcpSendPrompt"}, {"args", {{"session_key", "w:gone"}, {"message", "exit"}}}});
  ASSERT_TRUE(wait_until([&] {
    auto active = client.call({{"op", "AcpIsActive"}, {"args", {{"session_key", "w:gone"}}}});
    return active && *active == WsResponse::boolean(false);
  })) << daemon.output();

  const int signal = GetParam();
  if (signal == SIGKILL || signal == SIGABRT) {
    // Where the daemon has no say, its watcher ends what it holds: the
    // orphans handed back to the daemon are taken in by its search (each
    // seen at two searches 250 ms apart). One born in the last moment
    // before the kill is not held yet.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const int status = daemon.end_with(signal);
  if (signal == SIGKILL || signal == SIGABRT) {
    // Killed outright, or crashed: it still dies of that signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << daemon.output();
  }
  const auto leftovers = left_behind.collect(std::chrono::seconds(30));
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the daemon\n"
                                 << daemon.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonEnd,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL, SIGABRT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM   ? "Sigterm"
                                              : info.param == SIGINT  ? "Sigint"
                                              : info.param == SIGHUP  ? "Sighup"
                                              : info.param == SIGKILL ? "Sigkill"
                                                                      : "Sigabrt");
                         });

}  // namespace
}  // namespace velkor::daemon

// ---- a raw client that frames every byte itself ----

namespace velkor::daemon {
namespace {

// A client that writes its frames by hand (masked, as a client must) and
// reads the server's frames raw, FIN bit and mask bit included, so that a
// frame split, doubled or interleaved shows as it is.
class RawWsClient {
 public:
  ~RawWsClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(std::uint16_t port, int receive_buffer = 0, int segment = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (segment > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    test::limit_reads(fd_);
    // A send that stalls fails instead of waiting for good.
    timeval five{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Authorization: Bearer " +
        std::string(kToken) + "\r\n\r\n";
    if (!send_raw(request)) return false;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      head += c;
    }
    return head.starts_with("HTTP/1.1 101");
  }

  // One frame as a client writes it.
  static std::string frame(int opcode, bool fin, std::string_view payload) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
      out += static_cast<char>(0x80 | n);
    } else if (n <= 0xffff) {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n & 0xff);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    for (unsigned char k : key) out += static_cast<char>(k);
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
  }
  static std::string ping_request(std::uint64_t id) {
    return frame(
        1, true,
        R"({"type":"Request","request_id":)" + std::to_string(id) + R"(,"payload":{"op":"Ping"}})");
  }

  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  using Frame = test::RawFrame;
  std::optional<Frame> read_frame() { return test::read_raw_frame(fd_); }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The server's end of the client connection `client_fd`, found among this
// process's descriptors by its two ports.
int server_end_of(int client_fd, std::uint16_t server_port) {
  const std::uint16_t client_port = local_port(client_fd);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
        local.sin_family != AF_INET)
      continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) return fd;
  }
  return -1;
}

std::string pong_text(std::uint64_t id) {
  return R"({"type":"Response","request_id":)" + std::to_string(id) +
         R"(,"payload":{"kind":"Pong"}})";
}

}  // namespace
}  // namespace velkor::daemon

namespace velkor::daemon {
namespace {

// Bytes waiting unread in `fd`'s receive queue.
int unread_in(int fd) {
  int n = 0;
  ::ioctl(fd, SIOCINQ, &n);
  return n;
}

// Request ids of three lengths, so that answers are not all the same size.
std::uint64_t id_of(std::uint64_t k) {
  return k + (k % 3 == 0 ? 1'000'000'000'000 : k % 3 == 1 ? 1'000'000 : 0);
}

// Pings sent one at a time to a client that reads nothing, until the socket
// no longer takes a whole answer: small segments and small buffers on both
// sides make the reader's own send of an answer end part way. Then a
// WebSocket ping, whose pong Beast sends while the rest of that answer may
// still wait for room. Once the client reads, every answer and the pong
// arrive once, whole and in order.
TEST_F(DaemonServer, AnAnswerTheSocketTookInPartArrivesWholeBesideAPong) {
  start();
  bool taken_in_part = false;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    RawWsClient c;
    ASSERT_TRUE(c.open(server_->port(), 2048 + 331 * round, 88 + round));
    const int server_fd = server_end_of(c.fd(), server_->port());
    ASSERT_GE(server_fd, 0);
    const int send_buffer = 2048 + 97 * round;
    ::setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    // What the server's socket has taken: what it has not sent yet, and
    // what the client has received and not read. (Loopback delivers what is
    // sent at once; the bytes sent but not yet acknowledged would count
    // twice in the whole send queue.)
    auto in_kernel = [&] {
      int unsent = 0;
      ::ioctl(server_fd, SIOCOUTQNSD, &unsent);
      return static_cast<std::size_t>(unsent + unread_in(c.fd()));
    };
    std::uint64_t sent = 0;
    std::size_t answered_bytes = 0;
    bool stalled = false;
    while (in_kernel() == answered_bytes) {
      ASSERT_LT(sent, 100000u);
      // Segments this small and windows this narrow can stall loopback TCP
      // itself (our requests left unacknowledged): no round to judge then.
      if (!c.send_raw(RawWsClient::ping_request(id_of(++sent)))) {
        stalled = true;
        break;
      }
      answered_bytes += 2 + pong_text(id_of(sent)).size();
      // Until the socket has the answer; a second without it means it was
      // not taken whole.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (in_kernel() != answered_bytes && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    }
    if (stalled) continue;
    const std::size_t missing = answered_bytes - in_kernel();
    const bool in_part = missing > 0 && missing < 2 + pong_text(id_of(sent)).size();
    taken_in_part |= in_part;
    ASSERT_TRUE(c.send_raw(RawWsClient::frame(9, true, "cp")));
    std::uint64_t next = 1;
    int pongs = 0;
    while (next <= sent) {
      auto f = c.read_frame();
      ASSERT_TRUE(f) << "ended after " << next - 1 << " of " << sent << " answers";
      ASSERT_TRUE(f->fin);
      ASSERT_FALSE(f->masked);
      if (f->opcode == 0xA) {
        // An empty one follows the rest of an answer taken in part.
        if (f->payload.empty()) continue;
        EXPECT_EQ(f->payload, "cp");
        ++pongs;
        continue;
      }
      ASSERT_EQ(f->opcode, 1) << "after answer " << next - 1;
      ASSERT_EQ(f->payload, pong_text(id_of(next))) << "after answer " << next - 1;
      ++next;
    }
    // The pong of a ping sent after every Ping may also come after every
    // answer.
    while (pongs == 0) {
      auto f = c.read_frame();
      ASSERT_TRUE(f) << "no pong after the answers";
      ASSERT_EQ(f->opcode, 0xA);
      if (f->payload.empty()) continue;
      EXPECT_EQ(f->payload, "cp");
      ++pongs;
    }
    if (in_part) break;  // the case this is about has been seen through
  }
  EXPECT_TRUE(taken_in_part) << "no answer was taken in part";
}

// The ways a client's Pings can reach the reader: many in one write, one in
// fragments with WebSocket pings between them, one whose header comes a
// byte at a time, among binary messages; all while events flow. Every
// answer arrives once, whole, as an unmasked text frame and in the order of
// its Ping; every pong carries its ping's bytes; events keep their order.
TEST_F(DaemonServer, PingsInEveryShapeAreAnsweredWholeAndInOrderAmongEvents) {
  start();
  RawWsClient c;
  ASSERT_TRUE(c.open(server_->port()));
  ASSERT_TRUE(c.send_raw(RawWsClient::ping_request(1)));
  ASSERT_TRUE(c.read_frame());  // subscribed to events from here on
  std::uint64_t id = 1;
  std::vector<std::string> pings_sent;
  auto ping_text = [](std::uint64_t n) {
    return R"({"type":"Request","request_id":)" + std::to_string(n) +
           R"(,"payload":{"op":"Ping"}})";
  };
  using Shape = std::function<bool()>;
  const std::vector<std::pair<const char*, Shape>> shapes = {
      {"many in one write",
       [&] {
         std::string all;
         for (int i = 0; i < 50; ++i) all += RawWsClient::ping_request(++id);
         return c.send_raw(all);
       }},
      {"in fragments with pings between",
       [&] {
         const std::string text = ping_text(++id);
         pings_sent.push_back("f" + std::to_string(id));
         std::string all = RawWsClient::frame(1, false, text.substr(0, 10)) +
                           RawWsClient::frame(9, true, pings_sent.back()) +
                           RawWsClient::frame(0, false, text.substr(10, 10)) +
                           RawWsClient::frame(0, true, text.substr(20));
         return c.send_raw(all);
       }},
      {"fragments in writes of their own",
       [&] {
         const std::string text = ping_text(++id);
         bool ok = true;
         for (std::size_t at = 0; at < text.size() && ok; at += 7) {
           const bool last = at + 7 >= text.size();
           ok = c.send_raw(RawWsClient::frame(at == 0 ? 1 : 0, last, text.substr(at, 7)));
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         return ok;
       }},
      {"a byte at a time",
       [&] {
         const std::string bytes = RawWsClient::ping_request(++id);
         for (char b : bytes) {
           if (!c.send_raw(std::string_view(&b, 1))) return false;
           std::this_thread::sleep_for(std::chrono::microseconds(200));
         }
         return true;
       }},
      {"among binary messages and pings",
       [&] {
         std::string all;
         for (int i = 0; i < 20; ++i) {
           all += RawWsClient::frame(2, true, std::string(i * 13, 'b'));
           all += RawWsClient::ping_request(++id);
           if (i % 5 == 0) {
             pings_sent.push_back("b" + std::to_string(id));
             all += RawWsClient::frame(9, true, pings_sent.back());
           }
         }
         return c.send_raw(all);
       }},
      {"one at a time, each alone on the wire",
       [&] {
         for (int i = 0; i < 50; ++i) {
           if (!c.send_raw(RawWsClient::ping_request(++id))) return false;
           std::this_thread::sleep_for(std::chrono::microseconds(300));
         }
         return true;
       }},
  };
  constexpr int kEvents = 3000;
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) {
      emit("e", {{"n", i}, {"pad", std::string(i % 300, 'p')}});
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int rep = 0; rep < 5; ++rep) {
    for (const auto& [name, send] : shapes) ASSERT_TRUE(send()) << name;
  }
  emitter.join();

  std::uint64_t next = 2;
  int next_event = 0;
  std::vector<std::string> pongs;
  while (next <= id || next_event < kEvents) {
    auto f = c.read_frame();
    ASSERT_TRUE(f) << next << " " << next_event;
    ASSERT_TRUE(f->fin);
    ASSERT_FALSE(f->masked);
    if (f->opcode == 0xA) {
      pongs.push_back(f->payload);
      continue;
    }
    ASSERT_EQ(f->opcode, 1);
    auto message = proto::read_server_msg(f->payload);
    ASSERT_TRUE(message) << f->payload.substr(0, 200);
    if (auto* reply = std::get_if<ServerMsg::Response>(&message->value)) {
      ASSERT_EQ(reply->request_id, next);
      ++next;
    } else {
      auto* event = std::get_if<proto::WsEvent>(&message->value);
      ASSERT_TRUE(event);
      ASSERT_EQ(event->payload["n"].get<int>(), next_event);
      ++next_event;
    }
  }
  EXPECT_EQ(pongs, pings_sent);
}

// Clients that read nothing, with small receive windows, come in waves
// while a producer fills every queue with large events, and leave (by
// their end of the stream or by a reset) at moments spread over the time
// the server waits for room in their queues, so that some leave just as a
// wait runs out. Each such leave ends its own connection and nothing else:
// the server keeps serving a reader that takes every event, and stops
// cleanly with the last wave still stuck.
TEST_F(DaemonServer, ClientsThatTakeNothingAndLeaveEndOnlyTheirOwnConnection) {
  start();
  auto reader = client();
  ASSERT_TRUE(answers_ping(*reader, 1));

  // The reader is declared first, so that on an early return the producer
  // stops (and sends the last event) before the reader is waited for.
  std::vector<int> got;
  bool reader_cut = false;
  std::jthread reading([&] {
    for (;;) {
      auto message = reader->read_msg();
      auto* event = message ? std::get_if<proto::WsEvent>(&message->value) : nullptr;
      if (!event) {
        reader_cut = true;
        return;
      }
      if (event->channel == "end") return;
      got.push_back(event->payload["n"].get<int>());
    }
  });
  std::atomic<int> produced{0};
  std::jthread producer([&](std::stop_token stop) {
    const std::string filler(8 * 1024, 'x');
    while (!stop.stop_requested()) {
      emit("flood", {{"n", produced.load()}, {"filler", filler}});
      ++produced;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    emit("end", {{"n", produced.load()}});
  });

  constexpr int kWaves = 6;
  constexpr int kPerWave = 8;
  std::vector<std::unique_ptr<RawWsClient>> stuck;
  for (int wave = 0; wave < kWaves; ++wave) {
    stuck.clear();
    for (int i = 0; i < kPerWave; ++i) {
      auto c = std::make_unique<RawWsClient>();
      ASSERT_TRUE(c->open(server_->port(), 4096)) << "wave " << wave << ", client " << i;
      // The server's side holds little too, so that the queue fills soon.
      const int server_fd = server_end_of(c->fd(), server_->port());
      ASSERT_GE(server_fd, 0);
      const int send_buffer = 4096;
      ::setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      stuck.push_back(std::move(c));
    }
    if (wave == kWaves - 1) break;  // the last wave is still there at the stop
    // Their queues are full well before this; from then on the server waits
    // for room in each of them for half a second at a time. They leave one
    // by one over such a half second.
    std::this_thread::sleep_for(std::chrono::milliseconds(650));
    for (int i = 0; i < kPerWave; ++i) {
      if (i % 2 == 0) {
        const linger reset{1, 0};
        ::setsockopt(stuck[i]->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        stuck[i].reset();
      } else {
        ::shutdown(stuck[i]->fd(), SHUT_WR);  // closed with its wave
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(61 + 3 * wave));
    }
    ASSERT_TRUE(wait_until([&] { return server_->connection_count() == 1; }))
        << "wave " << wave << ": " << server_->connection_count() << " connections left";
  }

  producer.request_stop();
  producer.join();
  reading.join();
  ASSERT_FALSE(reader_cut) << "the reader was cut off after " << got.size() << " events";
  ASSERT_EQ(got.size(), static_cast<std::size_t>(produced.load()));
  for (int i = 0; i < produced.load(); ++i) {
    ASSERT_EQ(got[i], i) << "an event was lost or reordered";
  }
  ASSERT_TRUE(reader->send_request(2, R"({"op":"Ping"})"));
  EXPECT_EQ(reader->read_msg(), response(2, WsResponse::pong()));
  EXPECT_EQ(server_->connection_count(), 1u + kPerWave);
  // TearDown stops the server with the last wave stuck: it must end cleanly.
}

}  // namespace
}  // namespace velkor::daemon
