#include "app/event_sink.h"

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
  // With no client subscribed the event is dropped.
  std::get<DaemonEventBroadcast>(target_).send(
      DaemonEvent{std::string(name), nlohmann::json(std::move(payload))});
}

}  // namespace velkor::app
