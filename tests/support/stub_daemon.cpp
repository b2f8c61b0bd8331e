/*
 * Connects a real client to a stub server and keeps the token variable set while the two are used.
 * Requests reach the handler on the server's thread while the test reads and changes the record
 * from its own, so both sides go through one mutex. Construction sets the token, then the timings,
 * then connects; destruction disconnects before it puts the token back.
 */
#include "support/stub_daemon.h"

#include <stdlib.h>

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "support/quiet_sink.h"
#include "support/run_awaitable.h"

namespace velkor::test {

namespace asio = boost::asio;
using proto::WsRequest;
using proto::WsResponse;

StubDaemon::StubDaemon(std::shared_ptr<remote::WsClient> client, asio::any_io_executor executor,
                       remote::WsTimings timings)
    : client_(std::move(client)), executor_(std::move(executor)) {
  // Left empty when the variable was unset, so that the destructor can tell that from a variable
  // set to an empty string.
  if (const char* old = ::getenv(kDaemonTokenVariable)) old_token_ = old;
  ::setenv(kDaemonTokenVariable, kStubToken, 1);
  client_->set_timings(std::move(timings));
  VoidResult done = run_awaitable(executor_, client_->connect(quiet_sink(), server.url()));
  if (!done) {
    disconnect();
    throw std::runtime_error("stub daemon: " + done.error());
  }
  connected_ = true;
}

StubDaemon::~StubDaemon() {
  disconnect();
  if (old_token_) {
    ::setenv(kDaemonTokenVariable, old_token_->c_str(), 1);
  } else {
    ::unsetenv(kDaemonTokenVariable);
  }
}

void StubDaemon::disconnect() {
  run_awaitable(executor_, client_->disconnect());
  connected_ = false;
}

void StubDaemon::record_and_answer() {
  auto recorded = recorded_;
  // The handler holds its own share of the record, because server is declared first and so
  // outlives the recorded_ member.
  server.set_handler([recorded](WsRequest request) -> asio::awaitable<WsResponse> {
    WsResponse reply;
    {
      std::lock_guard lock(recorded->mutex);
      recorded->requests.push_back(std::move(request));
      reply = recorded->reply;
    }
    co_return reply;
  });
}

void StubDaemon::set_reply(WsResponse reply) {
  std::lock_guard lock(recorded_->mutex);
  recorded_->reply = std::move(reply);
}

std::vector<WsRequest> StubDaemon::requests() const {
  std::lock_guard lock(recorded_->mutex);
  // Copied under the lock, so the caller can walk the result while new requests arrive.
  return recorded_->requests;
}

void StubDaemon::clear_requests() {
  std::lock_guard lock(recorded_->mutex);
  recorded_->requests.clear();
}

asio::awaitable<void> pause_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velkor::test
