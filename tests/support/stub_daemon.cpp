#include "support/stub_daemon.h"

#include <stdlib.h>

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/daemon_events.h"
#include "app/event_sink.h"

namespace velkor::test {

namespace asio = boost::asio;
using proto::WsRequest;
using proto::WsResponse;

namespace {

constexpr const char* kTokenVariable = "VELKOR_DROM_DAEMON_TOKEN";
constexpr auto kWaitLimit = std::chrono::seconds(60);

template <typename T>
T block_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto f = asio::co_spawn(executor, std::move(task), asio::use_future);
  if (f.wait_for(kWaitLimit) != std::future_status::ready) {
    throw std::runtime_error("stub daemon: client operation hung");
  }
  return f.get();
}

void block_on(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto f = asio::co_spawn(executor, std::move(task), asio::use_future);
  if (f.wait_for(kWaitLimit) != std::future_status::ready) {
    throw std::runtime_error("stub daemon: client operation hung");
  }
  f.get();
}

// The client's connection events are not looked at here; they go to a
// broadcast nobody reads.
app::EventSink quiet_sink() {
  static app::DaemonEventBroadcast events{app::kDaemonEventCapacity};
  return app::EventSink::daemon(events);
}

}  // namespace

StubDaemon::StubDaemon(std::shared_ptr<remote::WsClient> client,
                       asio::any_io_executor executor, remote::WsTimings timings)
    : client_(std::move(client)), executor_(std::move(executor)) {
  if (const char* old = ::getenv(kTokenVariable)) old_token_ = old;
  ::setenv(kTokenVariable, kStubToken, 1);
  client_->set_timings(std::move(timings));
  VoidResult done = block_on(executor_, client_->connect(quiet_sink(), server.url()));
  if (!done) {
    disconnect();
    throw std::runtime_error("stub daemon: " + done.error());
  }
  connected_ = true;
}

StubDaemon::~StubDaemon() {
  disconnect();
  if (old_token_) {
    ::setenv(kTokenVariable, old_token_->c_str(), 1);
  } else {
    ::unsetenv(kTokenVariable);
  }
}

void StubDaemon::disconnect() {
  block_on(executor_, client_->disconnect());
  connected_ = false;
}

void StubDaemon::record_and_answer() {
  auto recorded = recorded_;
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
