/*
 * Accepts WebSocket clients and answers their requests through a replaceable handler. Each
 * connection runs as a coroutine on its own strand: it checks the upgrade, then reads frames and
 * starts a separate coroutine for each request. Replies and pushed events go into the session's
 * queue, which one writer coroutine drains. A single thread runs all of this, while the test's
 * threads reach the shared state through a mutex, an atomic flag or work posted to the strands.
 */
#include "support/ws_stub_server.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "util/channel.h"

namespace velkor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes asynchronous calls return their error code as a value instead of throwing, so a closed
// connection ends a coroutine by a plain co_return.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<proto::WsResponse> default_handler(proto::WsRequest request) {
  if (std::holds_alternative<proto::ops::Ping>(request.op)) co_return proto::WsResponse::pong();
  co_return proto::WsResponse::error("unsupported by the stub");
}

// State of one connection, kept alive by the coroutines and posted work that hold it. The queue is
// empty until the upgrade passes its checks and again once reading ends, so posted work tests it
// first. It is touched only on the connection's strand.
struct Session {
  explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::optional<ChannelSender<std::string>> out;
};

}  // namespace

struct WsStubServer::State {
  asio::io_context io;  // first: destroyed last, with the frames it still holds
  // Keeps io.run() from returning while no work is pending; the destructor releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string token;
  std::uint16_t port = 0;

  // Guards the fields below except the atomic flag. The token and port need no lock, because they
  // are set before the thread starts and only read afterwards.
  mutable std::mutex m;
  std::shared_ptr<Handler> handler = std::make_shared<Handler>(default_handler);
  // Weak, so the list doesn't keep ended sessions alive. Their entries stay behind but no longer
  // lock, and live_sessions passes over them.
  std::vector<std::weak_ptr<Session>> sessions;
  std::size_t accepted = 0;
  std::size_t upgrades = 0;
  std::chrono::milliseconds upgrade_delay{0};
  std::vector<int> refusals;
  std::vector<std::uint64_t> request_ids;
  std::atomic<bool> silent{false};

  std::vector<std::shared_ptr<Session>> live_sessions() {
    std::lock_guard lock(m);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& weak : sessions)
      if (auto s = weak.lock()) out.push_back(std::move(s));
    return out;
  }

  // Posts to each session's strand instead of sending from the caller's thread. The queue is
  // tested there, since the session may end before the posted work runs.
  void send_all(const std::string& frame) {
    for (auto& s : live_sessions()) {
      asio::post(s->ws.get_executor(), [s, frame] {
        if (s->out) s->out->try_send(std::string(frame));
      });
    }
  }

  // Gives each accepted socket a strand of its own, so the steps of one session never overlap.
  // Closing the acceptor makes the pending accept fail, which ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
      if (ec) co_return;
      {
        std::lock_guard lock(m);
        ++accepted;
      }
      auto session = std::make_shared<Session>(std::move(socket));
      asio::co_spawn(session->ws.get_executor(), run_session(this, session), asio::detached);
    }
  }

  // Writes to the stream beneath the WebSocket layer, because without a handshake the client still
  // expects plain HTTP. The 11 means HTTP/1.1.
  static asio::awaitable<void> refuse(std::shared_ptr<Session> s, http::status status) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::connection, "close");
    response.body() = "refused";
    response.prepare_payload();
    co_await http::async_write(s->ws.next_layer(), response, tuple_awaitable);
    boost::system::error_code ignored;
    s->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // The only place that writes WebSocket messages. Beast allows one such write at a time, so
  // replies and events must pass through the queue. Once the queue is closed and drained, the
  // receive yields nullopt and the coroutine ends.
  static asio::awaitable<void> writer(std::shared_ptr<Session> s,
                                      ChannelReceiver<std::string> queue) {
    for (;;) {
      std::optional<std::string> frame = co_await queue.async_recv();
      if (!frame) co_return;
      s->ws.text(true);
      auto [ec, n] = co_await s->ws.async_write(asio::buffer(*frame), tuple_awaitable);
      if (ec) co_return;
    }
  }

  // Runs outside the session's strand, so the finished reply has to be posted back there before it
  // touches the queue.
  static asio::awaitable<void> answer(State* self, std::shared_ptr<Session> s, std::uint64_t id,
                                      proto::WsRequest request) {
    std::shared_ptr<Handler> h;
    {
      std::lock_guard lock(self->m);
      // The copied pointer keeps this handler, and whatever its coroutine uses from it, alive if
      // set_handler replaces it during the wait.
      h = self->handler;
    }
    proto::WsResponse response = co_await (*h)(std::move(request));
    // Checked after the handler has finished, so a request already under way when the server goes
    // silent gets no reply either.
    if (self->silent) co_return;
    proto::ServerMsg reply{proto::ServerMsg::Response{id, std::move(response)}};
    std::string text = proto::write_server_msg(reply);
    asio::post(s->ws.get_executor(), [s, text = std::move(text)]() mutable {
      if (s->out) s->out->try_send(std::move(text));
    });
  }

  // Reads the upgrade as an ordinary HTTP request first, so that its headers can be judged before
  // the WebSocket handshake is answered.
  static asio::awaitable<void> run_session(State* self, std::shared_ptr<Session> s) {
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    auto [read_error, read_n] =
        co_await http::async_read(s->ws.next_layer(), buffer, upgrade, tuple_awaitable);
    if (read_error) co_return;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(self->m);
      delay = self->upgrade_delay;
    }
    // The delay comes before the checks, so refusals are held back as well as successful upgrades.
    if (delay.count() > 0) {
      asio::steady_timer hold(s->ws.get_executor(), delay);
      co_await hold.async_wait(tuple_awaitable);
    }
    std::optional<http::status> refusal;
    // The Origin test comes first: a request with both an Origin header and a wrong token gets
    // 403, not 401.
    if (upgrade.find(http::field::origin) != upgrade.end()) {
      refusal = http::status::forbidden;
    } else {
      auto auth = upgrade.find(http::field::authorization);
      if (auth == upgrade.end() || auth->value() != "Bearer " + self->token)
        refusal = http::status::unauthorized;
    }
    if (refusal) {
      {
        std::lock_guard lock(self->m);
        self->refusals.push_back(static_cast<int>(*refusal));
      }
      co_await refuse(s, *refusal);
      co_return;
    }
    // Raises the limit for one incoming message to 512 MiB; Beast would otherwise fail the read at
    // its much lower default.
    s->ws.read_message_max(512u * 1024u * 1024u);
    // The queue exists before the session is listed, so an event pushed during the handshake waits
    // in it. The writer starts only after the handshake, which keeps such a frame from going out
    // too early.
    auto [tx, rx] = make_channel<std::string>(1024);
    s->out.emplace(std::move(tx));
    {
      // Counted and listed before the client can see the upgrade succeed.
      std::lock_guard lock(self->m);
      ++self->upgrades;
      self->sessions.push_back(s);
    }
    auto [accept_error] = co_await s->ws.async_accept(upgrade, tuple_awaitable);
    if (accept_error) co_return;
    asio::co_spawn(s->ws.get_executor(), writer(s, std::move(rx)), asio::detached);

    beast::flat_buffer frames;
    for (;;) {
      // Beast answers pings only while a read is running, so not reading leaves them unanswered
      // too. The flag is polled every 10 ms. A socket closed meanwhile ends the pause, and the
      // read below then fails and ends the session.
      while (self->silent) {
        asio::steady_timer pause(s->ws.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(tuple_awaitable);
        if (!s->ws.next_layer().socket().is_open()) break;
      }
      auto [ec, n] = co_await s->ws.async_read(frames, tuple_awaitable);
      if (ec) break;
      std::string text = beast::buffers_to_string(frames.data());
      frames.consume(frames.size());
      // A read may already have been pending when the server went silent; the frame it delivers is
      // dropped.
      if (self->silent) continue;
      auto message = proto::read_client_frame(std::move(text));
      // A frame that can't be parsed gets the protocol's error answers and the session carries on.
      if (!message) {
        for (const auto& answer_msg : proto::answers_to_unreadable_frame(message.error()))
          s->out->try_send(proto::write_server_msg(answer_msg));
        continue;
      }
      if (auto* request = std::get_if<proto::ClientMsg::Request>(&message->value)) {
        {
          std::lock_guard lock(self->m);
          self->request_ids.push_back(request->request_id);
        }
        // Not awaited, so the next frame is read while this handler runs and a slow request
        // doesn't hold up later ones.
        asio::co_spawn(self->io.get_executor(),
                       answer(self, s, request->request_id, std::move(request->payload)),
                       asio::detached);
      }
    }
    s->out.reset();  // ends the writer
  }
};

// Binds and listens before returning, so a client may connect at once. The thread starts last,
// when the state it reads is complete.
WsStubServer::WsStubServer(std::string token, std::uint16_t port)
    : state_(std::make_shared<State>()) {
  state_->token = std::move(token);
  state_->work.emplace(state_->io.get_executor());
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // With port 0 the system picks a free port at bind, so the real number is read back here.
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

// Closes the sockets on the server's own thread, where no session code can run at the same moment.
// The wait is bounded in case a handler blocks that thread. The promise is captured by reference,
// which holds because the thread is joined before it goes out of scope.
WsStubServer::~WsStubServer() {
  std::promise<void> closed;
  asio::post(state_->io, [s = state_.get(), &closed] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    for (auto& session : s->live_sessions()) {
      session->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      session->ws.next_layer().socket().close(ignored);
    }
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(10));
  state_->work.reset();
  // Needed besides releasing the work guard: a handler suspended on a long timer would otherwise
  // keep run() going and the join waiting.
  state_->io.stop();
  state_->thread.join();
  // Frames still suspended in the io_context (slow handlers) go with it.
}

std::uint16_t WsStubServer::port() const { return state_->port; }
std::string WsStubServer::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
boost::asio::any_io_executor WsStubServer::executor() const { return state_->io.get_executor(); }

// Takes effect for requests whose answer starts afterwards; those already running finish with the
// old handler.
void WsStubServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->m);
  state_->handler = std::make_shared<Handler>(std::move(handler));
}

void WsStubServer::push_event(std::string channel, nlohmann::json payload) {
  proto::ServerMsg event{proto::WsEvent{std::move(channel), std::move(payload)}};
  state_->send_all(proto::write_server_msg(event));
}

void WsStubServer::push_text(std::string frame) { state_->send_all(frame); }

void WsStubServer::set_silent(bool silent) { state_->silent = silent; }

void WsStubServer::set_upgrade_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->m);
  state_->upgrade_delay = delay;
}

std::size_t WsStubServer::accepted() const {
  std::lock_guard lock(state_->m);
  return state_->accepted;
}

// Only posts the closing, so connections may still be open on return. The sessions' pending reads
// then fail and end them. The server keeps accepting, so clients can reconnect.
void WsStubServer::drop_connections() {
  for (auto& s : state_->live_sessions()) {
    asio::post(s->ws.get_executor(), [s] {
      boost::system::error_code ignored;
      s->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      s->ws.next_layer().socket().close(ignored);
    });
  }
}

std::size_t WsStubServer::upgrades() const {
  std::lock_guard lock(state_->m);
  return state_->upgrades;
}

std::vector<int> WsStubServer::refusals() const {
  std::lock_guard lock(state_->m);
  return state_->refusals;
}

std::vector<std::uint64_t> WsStubServer::request_ids() const {
  std::lock_guard lock(state_->m);
  return state_->request_ids;
}

// Polls every 5 ms on the caller's thread without holding the mutex, so the condition may call the
// counters. It is evaluated before the time check, so a zero limit still tests it once.
bool WsStubServer::wait_until(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velkor::test
