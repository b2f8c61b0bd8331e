#include "remote/remote_agent_sessions.h"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "remote/forward.h"

namespace velkor::remote {

void RemoteAgentSessions::opened(const std::string& key) {
  std::lock_guard lock(mutex_);
  keys_.insert(key);
}

bool RemoteAgentSessions::ended(const std::string& key) {
  std::lock_guard lock(mutex_);
  return keys_.erase(key) > 0;
}

void RemoteAgentSessions::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

std::vector<std::string> RemoteAgentSessions::live() const {
  std::lock_guard lock(mutex_);
  return {keys_.begin(), keys_.end()};
}

void RemoteAgentSessions::on_event(std::string_view name, const nlohmann::json& payload) {
  if (name == "acp:disconnected" && payload.is_string()) ended(payload.get<std::string>());
}

boost::asio::awaitable<void> name_remote_agent_sessions(
    std::shared_ptr<WsClient> client, std::shared_ptr<RemoteAgentSessions> sessions,
    base::EventSink sink, std::vector<std::string> keys) {
  for (auto& key : keys) {
    proto::WsRequest request = proto::ops::AcpIsActive{key};
    auto calling = client->call(std::move(request));
    Result<proto::WsResponse> reply = co_await std::move(calling);
    if (!reply) co_return;
    const auto* active = std::get_if<proto::WsResponse::Bool>(&reply->value);
    if (!active || active->value) continue;
    if (sessions->ended(key)) sink.emit_json("acp:disconnected", key);
  }
}

void attach_remote_agent_sessions(const std::shared_ptr<WsClient>& client,
                                  const std::shared_ptr<RemoteAgentSessions>& sessions) {
  client->add_event_observer([sessions](std::string_view name, const nlohmann::json& payload) {
    sessions->on_event(name, payload);
  });
  std::weak_ptr<WsClient> weak = client;
  client->add_link_observer(
      [sessions, weak](const boost::asio::any_io_executor& executor, const base::EventSink& sink) {
        auto keys = sessions->live();
        auto owner = weak.lock();
        if (!owner || keys.empty()) return;
        boost::asio::co_spawn(
            executor, name_remote_agent_sessions(std::move(owner), sessions, sink, std::move(keys)),
            boost::asio::detached);
      });
}

void note_remote_agent_session(const base::CommandCall& call, const std::string& key, bool open) {
  auto route = route_for(call);
  if (!route || !route->remote()) return;
  auto sessions = call.managed<RemoteAgentSessions>("RemoteAgentSessions");
  if (!sessions) return;
  if (open) {
    (*sessions)->opened(key);
  } else {
    (*sessions)->ended(key);
  }
}

}  // namespace velkor::remote
