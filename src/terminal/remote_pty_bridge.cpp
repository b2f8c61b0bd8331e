#include "terminal/remote_pty_bridge.h"

#include <utility>

#include "remote/forward.h"

namespace velkor::terminal {

namespace {

constexpr std::string_view kPrefix = "pty:";
constexpr std::string_view kData = ":data";
constexpr std::string_view kExit = ":exit";

// The id and whether it is the exit event, for a terminal event's name.
std::optional<std::pair<std::string_view, bool>> terminal_event(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.ends_with(kData)) return std::pair{rest.substr(0, rest.size() - kData.size()), false};
  if (rest.ends_with(kExit)) return std::pair{rest.substr(0, rest.size() - kExit.size()), true};
  return std::nullopt;
}

}  // namespace

bool is_terminal_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool RemotePtyBridge::deliver(const PtySend& send, bool exit, const nlohmann::json& payload) {
  if (auto event = read_pty_event(payload); event && send) send(*event);
  return exit;
}

void RemotePtyBridge::prune_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(held_, [now](const auto& entry) { return now - entry.second.since > kHoldFor; });
}

void RemotePtyBridge::on_event(std::string_view name, const nlohmann::json& payload) {
  auto which = terminal_event(name);
  if (!which || !is_terminal_id(which->first)) return;
  const auto [id, exit] = *which;
  std::lock_guard lock(mutex_);
  if (auto it = bridges_.find(id); it != bridges_.end()) {
    if (deliver(it->second, exit, payload)) bridges_.erase(it);
    return;
  }
  // Not known (yet): held for the install that follows the spawn's reply.
  const auto now = std::chrono::steady_clock::now();
  auto it = held_.find(id);
  if (it == held_.end()) {
    prune_locked(now);
    if (held_.size() >= kHeldTerminals) return;
    it = held_.emplace(std::string(id), Held{now, {}}).first;
  }
  if (it->second.events.size() < kHeldPerTerminal) it->second.events.emplace_back(exit, payload);
}

void RemotePtyBridge::install_remote_pty_bridge(const std::string& id, PtySend send) {
  std::lock_guard lock(mutex_);
  if (auto it = held_.find(id); it != held_.end()) {
    Held held = std::move(it->second);
    held_.erase(it);
    for (const auto& [exit, payload] : held.events) {
      if (deliver(send, exit, payload)) return;  // it ended before it was known
    }
  }
  bridges_.insert_or_assign(id, std::move(send));
}

std::size_t RemotePtyBridge::bridges() const {
  std::lock_guard lock(mutex_);
  return bridges_.size();
}

std::size_t RemotePtyBridge::held_terminals() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

boost::asio::awaitable<Result<std::string>> pty_spawn_remote(
    std::shared_ptr<remote::WsClient> client, std::shared_ptr<RemotePtyBridge> bridge,
    proto::ops::PtySpawn request, PtySend send) {
  proto::WsRequest wire = std::move(request);
  auto forwarding = remote::forward<proto::WsResponse::Text>(client, std::move(wire),
                                                             "unexpected pty_spawn response: ");
  Result<proto::WsResponse::Text> reply = co_await std::move(forwarding);
  if (!reply) co_return Err(reply.error());
  std::string id = std::move(reply->value);
  if (!is_terminal_id(id))
    co_return Err("the daemon answered pty_spawn with an invalid terminal id");
  bridge->install_remote_pty_bridge(id, std::move(send));
  co_return id;
}

}  // namespace velkor::terminal
