// StubDaemon: a `WsStubServer` with a test's `WsClient` really connected to
// it, for tests of commands whose remote branch goes through the client. The
// token comes from VELKOR_DROM_DAEMON_TOKEN (set for the object's life, the
// old value put back after). `record_and_answer` makes the server record
// every request and answer each with one settable reply; `set_handler`
// serves requests any other way (e.g. by running daemon-side bodies).
//
// Owned by one test; the constructor connects and the destructor
// disconnects, both blocking the test thread on `executor` (which must
// outlive the object). The handler runs on the server's own thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/messages.h"
#include "remote/ws_client.h"
#include "support/ws_stub_server.h"

namespace velkor::test {

class StubDaemon {
 public:
  // Connects `client` (through `executor`) to a new stub server with these
  // client timings; throws when the connection fails.
  StubDaemon(std::shared_ptr<remote::WsClient> client, boost::asio::any_io_executor executor,
             remote::WsTimings timings = {});
  ~StubDaemon();
  StubDaemon(const StubDaemon&) = delete;
  StubDaemon& operator=(const StubDaemon&) = delete;

  // Every request is recorded and answered with the current `reply`.
  void record_and_answer();
  void set_reply(proto::WsResponse reply);
  std::vector<proto::WsRequest> requests() const;
  void clear_requests();

  void set_handler(WsStubServer::Handler handler) { server.set_handler(std::move(handler)); }

  // Disconnects the client now (later calls answer "not connected").
  void disconnect();

  WsStubServer server;

 private:
  struct Recorded {
    mutable std::mutex mutex;
    std::vector<proto::WsRequest> requests;
    proto::WsResponse reply = proto::WsResponse::ok();
  };

  std::optional<std::string> old_token_;
  std::shared_ptr<remote::WsClient> client_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  bool connected_ = false;
};

// Waits `delay` on the current coroutine's executor (for slow handlers).
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds delay);

}  // namespace velkor::test
