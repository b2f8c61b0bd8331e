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

namespace {
constexpr std::size_t kRoomBacklog = kDaemonEventCapacity / 2;
constexpr std::chrono::seconds kRoomWaitLimit{10};
}  // namespace

boost::asio::awaitable<void> EventSink::wait_for_room(std::string key) const {
  const auto* events = std::get_if<DaemonEventBroadcast>(&target_);
  if (!events || events->has_room(kRoomBacklog, key)) co_return;
  auto waiting = events->wait_for_room(kRoomBacklog, std::move(key));
  auto bounded = with_timeout(std::move(waiting), kRoomWaitLimit);
  co_await std::move(bounded);
}

void EventSink::emit_json(std::string_view name, nlohmann::ordered_json payload) const {
  if (auto* app = std::get_if<shell::AppHandle>(&target_)) {
    if (*app) app->emit(name, payload);  // a refusal is dropped
    return;
  }
  // With no client subscribed the event is dropped, unwritten.
  const auto& events = std::get<DaemonEventBroadcast>(target_);
  if (events.receiver_count() == 0) return;
  // Written once here; every connection sends the same bytes.
  proto::ServerMsg message{proto::WsEvent{std::string(name), nlohmann::json(std::move(payload))}};
  auto frame = std::make_shared<const std::string>(proto::write_server_msg(message));
  auto& event = std::get<proto::WsEvent>(message.value);
  events.send(DaemonEvent{std::move(event.channel), std::move(event.payload), std::move(frame)});
}

}  // namespace velkor::base
