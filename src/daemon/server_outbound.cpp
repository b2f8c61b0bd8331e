// The way out of a connection of the daemon's server, up to its writer.
// Only the writer (server.cpp) writes; everything that wants to send goes
// through the connection's outbound queue of 256 items (replies, errors,
// events and the ticker's ticks). Events are shared: the broadcast hands
// every forwarder the same immutable event, whose frame was written once.
// A forwarder sends on only what is its client's: the events of its own
// desktop's work and those meant for every client (desktop_scope.h), so
// that no reply waits behind another desktop's terminals and agents.
//
// A client that stops reading its socket (a laptop asleep with its tunnel
// open) stops holding up the terminals it has open as soon as it has taken
// none of our bytes for half a second while its queue is full; and once its
// writer has waited in a write without a byte taken across two keep-alive
// periods, the ticker resets the connection and logs it: the same third
// tick after the last sign of life at which a silent client is given up.
//
// A client that falls so far behind that the broadcast dropped events it had
// not taken is never left believing it has them all: nothing after the gap
// is sent, and the writer closes the connection with a reason (close code
// 1013, "try again later"), so that the desktop reconnects and reads the
// state afresh.
#include "daemon/server_outbound.h"

#include <chrono>
#include <utility>
#include <variant>

#include "base/daemon_events.h"
#include "daemon/desktop_scope.h"
#include "daemon/server_connection.h"
#include "daemon/server_state.h"
#include "proto/messages.h"
#include "util/timeout.h"

namespace velkor::daemon {

namespace asio = boost::asio;

namespace {

// Events the forwarder takes from the broadcast at once.
constexpr std::size_t kForwardBatch = 64;
// A forwarder whose queue has stayed full this long without the client
// taking a byte of ours lets the producers waiting for room go on without it.
constexpr std::chrono::milliseconds kStandAsideAfter{500};

}  // namespace

OutFrame OutFrame::message(std::string text) { return {Kind::Text, std::move(text), nullptr}; }
OutFrame OutFrame::reply(std::string text) { return {Kind::Text, std::move(text), nullptr, true}; }
OutFrame OutFrame::event(std::shared_ptr<const std::string> text) {
  return {Kind::Text, {}, std::move(text)};
}
OutFrame OutFrame::tick() { return {Kind::Tick, {}, nullptr}; }
OutFrame OutFrame::stop() { return {Kind::Stop, {}, nullptr}; }
OutFrame OutFrame::fell_behind() { return {Kind::FellBehind, {}, nullptr}; }
OutFrame OutFrame::flush() { return {Kind::Flush, {}, nullptr}; }

std::optional<bool> try_queue_frame(const ChannelSender<OutFrame>& out, OutFrame& frame) {
  switch (out.try_send(std::move(frame))) {  // moves only when sent
    case SendStatus::Sent:
      return true;
    case SendStatus::Closed:
      return false;
    case SendStatus::Full:
      break;
  }
  return std::nullopt;
}

asio::awaitable<bool> queue_frame(const ChannelSender<OutFrame>& out, OutFrame frame) {
  if (std::optional<bool> queued = try_queue_frame(out, frame)) co_return *queued;
  auto send = out.async_send(std::move(frame));
  co_return co_await std::move(send);
}

namespace {

// Queues one event for the writer. While the queue stays full and the client
// takes none of our bytes, the connection stops holding up the producers
// that wait for room on the broadcast (a terminal's output): they go on
// without it and it lags instead, until the writer takes this event. False
// when the writer is gone.
asio::awaitable<bool> queue_event(ConnectionState& c, const ChannelSender<OutFrame>& out,
                                  OutFrame frame) {
  auto& events = *c.events;
  if (std::optional<bool> queued = try_queue_frame(out, frame)) co_return *queued;
  bool aside = false;
  for (;;) {
    const auto taken = c.bytes_taken();
    auto send = out.async_send(frame);  // a copy: a send that times out drops its value
    auto bounded = with_timeout(std::move(send), kStandAsideAfter);
    std::optional<bool> sent = co_await std::move(bounded);
    if (sent) {
      if (aside) events.hold_producers(true);
      co_return *sent;
    }
    if (aside || c.bytes_taken() != taken) continue;  // slow, but taking data
    aside = true;
    events.hold_producers(false);
    if (!c.told_aside) {
      server_log().info("connection {} takes none of our data; terminals no longer wait for it",
                        c.peer);
      c.told_aside = true;
    }
  }
}

}  // namespace

asio::awaitable<void> event_forwarder(std::shared_ptr<ConnectionState> c,
                                      ChannelSender<OutFrame> out) {
  // However it ends (cancelled too), the connection leaves the broadcast
  // with it, so that no producer waits for it any more.
  struct Leave {
    ConnectionState& c;
    ~Leave() { c.events.reset(); }
  } leave{*c};
  std::vector<BroadcastReceiver<base::DaemonEvent>::Shared> batch;
  for (;;) {
    // What is there already is taken without suspending, under one lock.
    batch.clear();
    auto end = c->events->try_recv_many(batch, kForwardBatch);
    if (batch.empty() && !end) {
      auto recv = c->events->recv_shared();
      BroadcastResult<BroadcastReceiver<base::DaemonEvent>::Shared> got = co_await std::move(recv);
      if (auto* one = std::get_if<0>(&got)) {
        batch.push_back(std::move(*one));
      } else {
        end = std::move(got);
      }
    }
    for (auto& event : batch) {
      // Another desktop's work is none of this client's business.
      if (!reaches(*event, *c->scope.audience->name)) continue;
      OutFrame frame;
      if (event->frame) {
        frame = OutFrame::event(event->frame);
      } else {
        proto::ServerMsg message{proto::WsEvent{event->name, event->payload}};
        frame = OutFrame::message(proto::write_server_msg(message));
      }
      event.reset();
      auto queued = queue_event(*c, out, std::move(frame));
      if (!co_await std::move(queued)) co_return;
    }
    if (!end) continue;
    if (auto* lagged = std::get_if<Lagged>(&*end)) {
      server_log().warn(
          "connection {} fell behind the event broadcast ({} events lost); closing it so that it "
          "reconnects and reloads",
          c->peer, lagged->skipped);
      c->fell_behind = true;
      // Wakes a writer that waits for work; a busy one sees the flag next.
      out.try_send(OutFrame::fell_behind());
      co_return;
    }
    if (std::holds_alternative<Closed>(*end)) co_return;  // the broadcast is closed
  }
}

asio::awaitable<void> ticker_task(std::shared_ptr<ConnectionState> c, ChannelSender<OutFrame> out) {
  const auto period = c->server->options.keepalive_period;
  auto next_tick = std::chrono::steady_clock::now() + period;
  c->taken_at_tick = c->bytes_taken();
  for (;;) {
    if (c->reader_done || c->closing) co_return;
    c->ticker->expires_at(next_tick);
    auto [ec] = co_await c->ticker->async_wait(tuple_awaitable);
    if (ec || c->reader_done || c->closing) co_return;
    next_tick += period;
    if (c->stalled_at_tick()) {
      c->give_up_stalled();
      co_return;
    }
    if (!c->tick_queued) {
      OutFrame tick = OutFrame::tick();
      c->tick_queued = out.try_send(std::move(tick)) == SendStatus::Sent;
    }
  }
}

std::size_t WriteBatch::gather(ChannelReceiver<OutFrame>& queue) {
  std::size_t added = 0;
  while (has_room()) {
    auto next = queue.try_recv();
    if (!next) break;
    if (next->kind != OutFrame::Kind::Text || bytes + next->text().size() > kBatchBytes) {
      carried = std::move(next);
      break;
    }
    bytes += next->text().size();
    frames.push_back(std::move(*next));
    ++added;
  }
  return added;
}

}  // namespace velkor::daemon
