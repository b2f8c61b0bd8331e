/*
 * Carries each emitted event to the destination held in the sink's variant: the desktop
 * application, a gate in front of another sink, a backlog that numbers it, or the bare broadcast.
 * The daemon's two paths meet in `broadcast_event`, which localizes the payload, writes the frame
 * and sends it. Derived sinks are new values that share the broadcast, backlog, gate or audience,
 * so making one leaves the original unchanged. Producers that must not outrun their readers await
 * `wait_for_room` before emitting.
 */
#include "base/event_sink.h"

#include <chrono>

#include "proto/messages.h"
#include "util/timeout.h"

namespace velkor::base {

EventSink EventSink::webview(shell::AppHandle app) {
  EventSink sink(std::move(app));
  return sink;
}

EventSink EventSink::daemon(DaemonEventBroadcast tx) {
  EventSink sink(std::move(tx));
  return sink;
}

// On a sink that is already numbered, `broadcast` yields the plain broadcast inside it, so the new
// backlog replaces the old one and an event is never numbered twice.
EventSink EventSink::numbered(std::shared_ptr<EventBacklog> backlog) const {
  const auto* events = broadcast();
  if (!events || !backlog) return *this;
  EventSink numbered(Numbered{*events, std::move(backlog)});
  numbered.audience_ = audience_;
  return numbered;
}

EventSink EventSink::for_audience(std::shared_ptr<const EventAudience> audience) const {
  if (!broadcast()) return *this;
  EventSink scoped = *this;
  scoped.audience_ = std::move(audience);
  return scoped;
}

EventSink EventSink::gated(EventSink page, std::shared_ptr<EventGate> gate) {
  if (!gate) return page;
  return EventSink(Gated{std::make_shared<const EventSink>(std::move(page)), std::move(gate)});
}

const shell::AppHandle* EventSink::app_handle() const {
  if (const auto* gated = std::get_if<Gated>(&target_)) return gated->page->app_handle();
  return std::get_if<shell::AppHandle>(&target_);
}

const DaemonEventBroadcast* EventSink::broadcast() const {
  if (const auto* events = std::get_if<DaemonEventBroadcast>(&target_)) return events;
  if (const auto* numbered = std::get_if<Numbered>(&target_)) return &numbered->events;
  if (const auto* gated = std::get_if<Gated>(&target_)) return gated->page->broadcast();
  return nullptr;
}

namespace {

// Writes the event's frame once (every connection sends the same bytes,
// and a numbered session's backlog keeps them, `kept` fitted to its size)
// and puts it on the broadcast, for `audience` alone when set; returns the
// frame.
EventBacklog::Frame broadcast_event(const DaemonEventBroadcast& events, std::string_view name,
                                    nlohmann::json payload, bool kept,
                                    const EventAudience* audience) {
  // Must come before the frame is written: the same localized text then reaches the clients and
  // the backlog.
  if (audience && audience->localize) audience->localize(name, payload);
  proto::ServerMsg message{proto::WsEvent{std::string(name), std::move(payload)}};
  std::string text = proto::write_server_msg(message);
  // The backlog charges each event by its frame's capacity, so spare room would use up its budget
  // and push older events out sooner.
  if (kept) text.shrink_to_fit();
  auto frame = std::make_shared<const std::string>(std::move(text));
  // The frame is returned even with nobody listening, because the backlog still has to keep it.
  if (events.receiver_count() == 0) return frame;
  // Name and payload are moved out only now, after the text has been written from them.
  auto& event = std::get<proto::WsEvent>(message.value);
  events.send(DaemonEvent{std::move(event.channel), std::move(event.payload), frame,
                          audience ? audience->name : nullptr});
  return frame;
}

}  // namespace

namespace {
constexpr std::size_t kRoomBacklog = kDaemonEventCapacity / 2;
constexpr std::chrono::seconds kRoomWaitLimit{10};
}  // namespace

boost::asio::awaitable<void> EventSink::wait_for_room(std::string key) const {
  const auto* events = broadcast();
  if (!events || events->has_room(kRoomBacklog, key)) co_return;
  auto waiting = events->wait_for_room(kRoomBacklog, std::move(key));
  auto bounded = with_timeout(std::move(waiting), kRoomWaitLimit);
  // The outcome is ignored: whether room appeared or the limit passed, the producer goes on.
  co_await std::move(bounded);
}

std::optional<std::uint64_t> EventSink::emit_json(std::string_view name,
                                                  nlohmann::ordered_json payload) const {
  if (auto* app = std::get_if<shell::AppHandle>(&target_)) {
    if (*app) app->emit(name, payload);  // a refusal is dropped
    return std::nullopt;
  }
  if (const auto* gated = std::get_if<Gated>(&target_)) {
    // The gate may hold the event back, so no number can be reported here, even if the page behind
    // it numbers its events.
    gated->gate->offer(name, std::move(payload), *gated->page);
    return std::nullopt;
  }
  if (auto* numbered = std::get_if<Numbered>(&target_)) {
    // Kept even while no client listens: a window whose link is down asks
    // for it when it is back.
    const std::uint64_t seq = numbered->backlog->record(
        name, nlohmann::json(std::move(payload)),
        [&events = numbered->events, audience = audience_.get()](std::string_view event,
                                                                 nlohmann::json numbered_payload) {
          // Runs inside `record`, under the backlog's lock, so it must not call back into that
          // backlog.
          return broadcast_event(events, event, std::move(numbered_payload), true, audience);
        });
    // Numbers start at 1, so 0 can only mean the payload was not an object and went out
    // unnumbered.
    if (seq == 0) return std::nullopt;
    return seq;
  }
  // With no client subscribed the event is dropped, unwritten.
  const auto& events = std::get<DaemonEventBroadcast>(target_);
  if (events.receiver_count() == 0) return std::nullopt;
  broadcast_event(events, name, nlohmann::json(std::move(payload)), false, audience_.get());
  return std::nullopt;
}

}  // namespace velkor::base
