#include "app/event_sink.h"

#include "proto/messages.h"

namespace velkor::app {

EventSink EventSink::webview(shell::AppHandle app) {
  EventSink sink(std::move(app));
  return sink;
}

EventSink EventSink::daemon(DaemonEventBroadcast tx) {
  EventSink sink(std::move(tx));
  return sink;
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

}  // namespace velkor::app
