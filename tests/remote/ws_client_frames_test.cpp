// The client's frames on the wire, against a peer that plays the daemon's
// side byte by byte: requests must arrive as masked text frames (a large one
// in several), and replies must reach their calls however the daemon's bytes
// are cut — several messages in one write, a frame split between two
// writes, a message in fragments, pings and empty frames in between.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "remote/ws_client.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "util/runtime.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::WsRequest;
using proto::WsResponse;

struct Frame {
  bool fin = false;
  int op = 0;
  std::string payload;
};

// An unmasked frame, as a server sends it.
std::string server_frame(int op, bool fin, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  if (payload.size() <= 125) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

std::string reply_text(std::uint64_t id, const std::string& text) {
  proto::ServerMsg reply{proto::ServerMsg::Response{id, WsResponse::text(text)}};
  return proto::write_server_msg(reply);
}

// The daemon's side on a plain blocking socket: one connection, the upgrade
// answered without any check, then raw bytes both ways. Every read gives up
// after a minute, so a client that sends nothing fails the test instead of
// hanging it.
class RawPeer {
 public:
  RawPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawPeer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  void accept_upgrade() {
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn_, 0);
    timeval limit{60, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) ASSERT_TRUE(fill());
    std::string request = in_.substr(0, end);
    in_.erase(0, end + 4);
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = request.find(field);
    ASSERT_NE(at, std::string::npos);
    std::string key =
        request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
    write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_value(key) + "\r\n\r\n");
  }

  // One frame from the client, unmasked; every one must carry a mask.
  Frame read_frame() {
    Frame frame;
    need(2);
    auto b0 = static_cast<unsigned char>(in_[0]);
    auto b1 = static_cast<unsigned char>(in_[1]);
    EXPECT_TRUE(b1 & 0x80) << "a client frame without a mask";
    frame.fin = (b0 & 0x80) != 0;
    frame.op = b0 & 0x0f;
    std::size_t len = b1 & 0x7f;
    std::size_t at = 2;
    if (len >= 126) {
      std::size_t bytes = len == 126 ? 2 : 8;
      need(at + bytes);
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        len = (len << 8) | static_cast<unsigned char>(in_[at + i]);
      at += bytes;
    }
    need(at + 4 + len);
    std::string key = in_.substr(at, 4);
    frame.payload = in_.substr(at + 4, len);
    for (std::size_t i = 0; i < len; ++i) frame.payload[i] ^= key[i % 4];
    in_.erase(0, at + 4 + len);
    return frame;
  }

  // Answers the client's close frame as a server does: the same payload
  // back, then the end of the TCP stream.
  void answer_close(const Frame& close) {
    write(server_frame(8, true, close.payload));
    ::shutdown(conn_, SHUT_WR);
  }

  // Whether the client sent nothing more up to the end of its stream.
  bool nothing_more() { return in_.empty() && !fill() && in_.empty(); }

  void write(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(conn_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
  }

 private:
  static std::string accept_value(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    unsigned char encoded[64];
    int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
  }

  bool fill() {
    char buffer[65536];
    ssize_t n = ::recv(conn_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  void need(std::size_t bytes) {
    while (in_.size() < bytes)
      if (!fill()) throw std::runtime_error("the client sent nothing more");
  }

  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::string in_;
};

TEST(WsClientFrames, RequestsAndRepliesSurviveAnyCutOfTheBytes) {
  test::ScopedEnv token("VELKOR_DROM_DAEMON_TOKEN", "frames-token");
  RawPeer peer;
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  base::DaemonEventBroadcast events(base::kDaemonEventCapacity);
  auto seen = events.subscribe();
  WsClient client;
  WsTimings timings;
  timings.call_limit = 60s;
  client.set_timings(timings);
  auto connected =
      asio::co_spawn(runtime.executor(),
                     client.connect(base::EventSink::daemon(events), peer.url()), asio::use_future);
  peer.accept_upgrade();
  auto done = test::wait_for(connected);
  ASSERT_TRUE(done) << done.error();

  // Six small requests and one of 10,000 bytes of content, each told apart
  // by its path.
  constexpr int kCalls = 7;
  const std::string big(10000, 'y');
  std::vector<std::future<Result<WsResponse>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    std::string path = "/f" + std::to_string(i);
    WsRequest request = i == kCalls - 1 ? WsRequest(proto::ops::WriteFileContent{path, big, "/"})
                                        : WsRequest(proto::ops::ReadFileContent{path, "/"});
    calls.push_back(
        asio::co_spawn(runtime.executor(), client.call(std::move(request)), asio::use_future));
  }

  // Each request is one text message: a single final frame, or for the
  // large one frames of 4096 bytes, the first "text", the rest
  // "continuation", only the last final.
  std::map<std::string, std::uint64_t> ids;  // path -> request id
  for (int i = 0; i < kCalls; ++i) {
    Frame first = peer.read_frame();
    ASSERT_EQ(first.op, 1);
    std::string text = first.payload;
    std::vector<std::size_t> sizes{first.payload.size()};
    bool fin = first.fin;
    while (!fin) {
      Frame more = peer.read_frame();
      ASSERT_EQ(more.op, 0);
      text += more.payload;
      sizes.push_back(more.payload.size());
      fin = more.fin;
    }
    auto message = proto::read_client_msg(text);
    ASSERT_TRUE(message) << message.error();
    auto& request = std::get<proto::ClientMsg::Request>(message->value);
    if (auto* write = std::get_if<proto::ops::WriteFileContent>(&request.payload.op)) {
      EXPECT_EQ(write->content, big);
      EXPECT_GT(sizes.size(), 1u);
      for (std::size_t k = 0; k + 1 < sizes.size(); ++k) EXPECT_EQ(sizes[k], 4096u);
      ids[write->path] = request.request_id;
    } else {
      EXPECT_EQ(sizes.size(), 1u);
      ids[std::get<proto::ops::ReadFileContent>(request.payload.op).path] = request.request_id;
    }
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  auto reply = [&](int i) {
    std::string path = "/f" + std::to_string(i);
    return reply_text(ids[path], "for " + path);
  };

  // One write: two replies back to back, a ping, a reply, a reply in three
  // fragments with a ping between them, an event, an empty binary message,
  // a reply, and the first byte of the next one.
  std::string fragmented = reply(3);
  std::string event = proto::write_server_msg(
      proto::ServerMsg{proto::ServerMsg::Event{"frames:event", nlohmann::json{{"n", 1}}}});
  std::string fifth = server_frame(1, true, reply(5));
  std::string blob =
      server_frame(1, true, reply(0)) + server_frame(1, true, reply(1)) +
      server_frame(9, true, "p1") + server_frame(1, true, reply(2)) +
      server_frame(1, false, fragmented.substr(0, 10)) + server_frame(9, true, "p2") +
      server_frame(0, false, fragmented.substr(10, 10)) +
      server_frame(0, true, fragmented.substr(20)) + server_frame(1, true, event) +
      server_frame(2, true, "") + server_frame(1, true, reply(4)) + fifth.substr(0, 1);
  peer.write(blob);
  // Both pings are answered with their own payloads.
  for (std::string payload : {"p1", "p2"}) {
    Frame pong = peer.read_frame();
    EXPECT_EQ(pong.op, 0xA);
    EXPECT_EQ(pong.payload, payload);
  }
  // Once the client has taken all of that, the rest of the split frame and
  // the last (large) reply, which the client reads in several pieces.
  for (int i = 0; i < 5; ++i) {
    auto answer = test::wait_for(calls[i]);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, WsResponse::text("for /f" + std::to_string(i)));
  }
  std::string last = reply_text(ids["/f6"], std::string(100000, 'z'));
  peer.write(fifth.substr(1) + server_frame(1, true, last));
  auto fifth_answer = test::wait_for(calls[5]);
  ASSERT_TRUE(fifth_answer) << fifth_answer.error();
  EXPECT_EQ(*fifth_answer, WsResponse::text("for /f5"));
  auto last_answer = test::wait_for(calls[6]);
  ASSERT_TRUE(last_answer) << last_answer.error();
  EXPECT_EQ(*last_answer, WsResponse::text(std::string(100000, 'z')));

  bool event_seen = false;
  while (auto got = seen.try_recv()) {
    auto* e = std::get_if<base::DaemonEvent>(&*got);
    if (e && e->name == "frames:event") {
      EXPECT_EQ(e->payload, nlohmann::json({{"n", 1}}));
      event_seen = true;
    }
  }
  EXPECT_TRUE(event_seen);

  // Disconnecting sends the close frame, and nothing after it. The peer
  // answers it as a WebSocket server does, so the client's closing
  // handshake ends at once rather than at its limit.
  auto disconnected = asio::co_spawn(runtime.executor(), client.disconnect(), asio::use_future);
  Frame close = peer.read_frame();
  EXPECT_EQ(close.op, 0x8);
  peer.answer_close(close);
  test::wait_for(disconnected);
  EXPECT_TRUE(peer.nothing_more());
  runtime.shutdown();
}

}  // namespace
}  // namespace velkor::remote
