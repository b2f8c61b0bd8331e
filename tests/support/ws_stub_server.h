// WsStubServer: a stand-in for the daemon's WebSocket side, for tests. It
// listens on 127.0.0.1 (a free port unless one is given), refuses an upgrade
// the way the daemon does (HTTP 403 when an Origin header is present, 401
// without `Authorization: Bearer <token>`), reads `ClientMsg` frames and
// answers each Request through the test's handler, which may take its time
// (replies then leave in the order the handlers finish). It can push events
// and raw frames, go silent (stop reading: no replies, no pongs) drop
// every connection and hold upgrades back.
//
// Runs on its own thread and io_context; the handler runs there too. Every
// public function is thread-safe. The destructor closes everything and
// joins the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proto/messages.h"

namespace velkor::test {

inline constexpr const char* kStubToken = "stub-token-5f1c";

class WsStubServer {
 public:
  using Handler = std::function<boost::asio::awaitable<proto::WsResponse>(proto::WsRequest)>;

  explicit WsStubServer(std::string token = kStubToken, std::uint16_t port = 0);
  ~WsStubServer();
  WsStubServer(const WsStubServer&) = delete;
  WsStubServer& operator=(const WsStubServer&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "ws://127.0.0.1:<port>"
  // The server's executor, for timers inside handlers.
  boost::asio::any_io_executor executor() const;

  // Default: Ping gets Pong, anything else Err("unsupported by the stub").
  void set_handler(Handler handler);

  // To every open session.
  void push_event(std::string channel, nlohmann::json payload);
  void push_text(std::string frame);

  // Silent: requests get no reply, and a session opened while silent never
  // reads at all (so its pings go unanswered too).
  void set_silent(bool silent);
  // Holds each upgrade back this long before answering it.
  void set_upgrade_delay(std::chrono::milliseconds delay);
  void drop_connections();

  // Counters, and a wait for them (false after `limit`).
  std::size_t accepted() const;  // TCP connections
  std::size_t upgrades() const;
  std::vector<int> refusals() const;  // HTTP status of each refused upgrade
  std::vector<std::uint64_t> request_ids() const;
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkor::test
