#include "app/event_sink.h"

namespace velkor::app {

EventSink EventSink::webview(shell::AppHandle app) {
  EventSink sink;
  sink.target_ = std::move(app);
  return sink;
}

EventSink EventSink::daemon(std::shared_ptr<DaemonEventBroadcast> tx) {
  EventSink sink;
  sink.target_ = std::move(tx);
  return sink;
}

void EventSink::emit_json(std::string_view name, nlohmann::json payload) const {
  if (auto* app = std::get_if<shell::AppHandle>(&target_)) {
    if (*app) app->emit(name, payload);  // a refusal is dropped
    return;
  }
  auto& tx = std::get<std::shared_ptr<DaemonEventBroadcast>>(target_);
  if (tx) tx->send(DaemonEvent{std::string(name), std::move(payload)});
}

}  // namespace velkor::app
