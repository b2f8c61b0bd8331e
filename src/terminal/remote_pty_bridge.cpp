#include "terminal/remote_pty_bridge.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "remote/forward.h"
#include "util/base64.h"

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

// Drops the first `count` bytes of a Data message.
PtyEvent without_leading_bytes(const PtyEvent& event, std::uint64_t count) {
  auto bytes = base64_decode(event.data);
  if (!bytes || count >= bytes->size()) return PtyEvent::output("");
  return PtyEvent::output(base64_encode(std::string_view(*bytes).substr(count)));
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

bool RemotePtyBridge::deliver_event(Bridge& bridge, PtyEvent event) {
  const bool exit = event.type == PtyEvent::Type::Exit;
  if (event.seq) {
    const std::uint64_t at = *event.seq;
    const std::uint64_t size = raw_size(event);
    if (!exit && at + size <= bridge.next) return false;  // already delivered
    if (at > bridge.next) {
      if (bridge.resuming) {
        // The daemon's answer tells what lies before it.
        if (bridge.early.size() < kHeldPerTerminal) {
          bridge.early.emplace(at, std::move(event));
        } else {
          bridge.let_go = true;  // the daemon keeps it: asked for again
        }
        return false;
      }
      if (bridge.send) bridge.send(PtyEvent::gap(at - bridge.next));
    } else if (at < bridge.next && !exit) {
      event = without_leading_bytes(event, bridge.next - at);
    }
    bridge.next = std::max(bridge.next, at + size);
    event.seq.reset();  // the page's form
  }
  if (bridge.send) bridge.send(event);
  return exit;
}

bool RemotePtyBridge::deliver(Bridge& bridge, bool exit, const nlohmann::json& payload) {
  auto event = read_pty_event(payload);
  if (!event) return exit;  // an unreadable exit still ends the bridge
  const bool held = bridge.resuming && event->seq && *event->seq > bridge.next;
  deliver_event(bridge, std::move(*event));
  // The name ends the bridge, whatever it carried; a message held for a
  // resume's answer ends it once it is delivered.
  return exit && !held;
}

bool RemotePtyBridge::flush_early(Bridge& bridge) {
  bridge.resuming = false;
  auto early = std::move(bridge.early);
  bridge.early.clear();
  for (auto& [at, event] : early) {
    if (deliver_event(bridge, std::move(event))) return true;
  }
  return false;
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
  Bridge bridge;
  bridge.send = std::move(send);
  bridge.host = host_;
  if (auto it = held_.find(id); it != held_.end()) {
    Held held = std::move(it->second);
    held_.erase(it);
    for (const auto& [exit, payload] : held.events) {
      if (deliver(bridge, exit, payload)) return;  // it ended before it was known
    }
  }
  bridges_.insert_or_assign(id, std::move(bridge));
}

std::vector<std::pair<std::string, std::uint64_t>> RemotePtyBridge::begin_resume(
    const std::string& host) {
  std::lock_guard lock(mutex_);
  host_ = host;
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& [id, bridge] : bridges_) {
    // Only the daemon that holds a terminal is asked about it; one on a
    // host the window left waits for the window's return there.
    if (bridge.host != host) continue;
    bridge.resuming = true;
    out.emplace_back(id, bridge.next);
  }
  return out;
}

std::optional<std::uint64_t> RemotePtyBridge::finish_resume(
    const std::string& id, const std::optional<Result<PtyResumeReply>>& reply) {
  std::lock_guard lock(mutex_);
  auto it = bridges_.find(id);
  if (it == bridges_.end() || !reply) return std::nullopt;
  Bridge& bridge = it->second;
  if (!*reply) {
    // The daemon would not say: what arrives from now on is told as it
    // stands against what was delivered.
    bridge.let_go = false;
    if (flush_early(bridge)) bridges_.erase(it);
    return std::nullopt;
  }
  if (!(*reply)->known) {
    // The daemon no longer has it: its output ends here, and how it ended
    // is not known (never a clean exit).
    if (bridge.send) {
      bridge.send(PtyEvent::notice(
          "the host no longer has this terminal: it was ended while the link was down "
          "(or the host's daemon restarted), and how its program ended is not known"));
      bridge.send(PtyEvent::exit(-1));
    }
    bridges_.erase(it);
    return std::nullopt;
  }
  // The answer is in order and starts where the daemon's memory does.
  bridge.resuming = false;
  for (const PtyEvent& event : (*reply)->events) {
    if (deliver_event(bridge, event)) {
      bridges_.erase(it);
      return std::nullopt;
    }
  }
  if ((*reply)->more) {
    bridge.resuming = true;
    return bridge.next;
  }
  const bool let_go = std::exchange(bridge.let_go, false);
  if (flush_early(bridge)) {
    bridges_.erase(it);
    return std::nullopt;
  }
  if (let_go) {
    // What came past the held messages is asked for from where they end.
    bridge.resuming = true;
    return bridge.next;
  }
  return std::nullopt;
}

void RemotePtyBridge::left_host(const std::string& host) {
  std::lock_guard lock(mutex_);
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    Bridge& bridge = it->second;
    if (bridge.host != host) {
      ++it;
      continue;
    }
    if (bridge.send) {
      bridge.send(PtyEvent::notice(
          "the window left the host, which ended this terminal with it; how its program ended "
          "is not known"));
      bridge.send(PtyEvent::exit(-1));
    }
    it = bridges_.erase(it);
  }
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

namespace velkor::terminal {

boost::asio::awaitable<void> resume_remote_terminals(
    std::shared_ptr<remote::WsClient> client, std::shared_ptr<RemotePtyBridge> bridge,
    std::vector<std::pair<std::string, std::uint64_t>> terminals) {
  for (auto& [id, first] : terminals) {
    std::optional<std::uint64_t> from = first;
    while (from) {
      proto::WsRequest request = proto::ops::PtyResume{id, *from};
      auto calling = client->call(std::move(request));
      Result<proto::WsResponse> reply = co_await std::move(calling);
      std::optional<Result<PtyResumeReply>> answer;
      if (reply) {
        answer =
            remote::read_resume_page(*reply, read_resume_reply, "unexpected pty_resume response");
      }
      from = bridge->finish_resume(id, answer);
    }
  }
}

void attach_remote_pty_bridge(const std::shared_ptr<remote::WsClient>& client,
                              const std::shared_ptr<RemotePtyBridge>& bridge) {
  client->add_event_observer([bridge](std::string_view name, const nlohmann::json& payload) {
    bridge->on_event(name, payload);
  });
  client->add_leave_observer([bridge](const std::string& target, bool taken) {
    if (taken) bridge->left_host(target);
  });
  std::weak_ptr<remote::WsClient> weak = client;
  client->add_link_observer([bridge, weak](const boost::asio::any_io_executor& executor,
                                           const base::EventSink&) {
    auto owner = weak.lock();
    if (!owner) return;
    auto terminals = bridge->begin_resume(owner->link_target());
    if (terminals.empty()) return;
    boost::asio::co_spawn(executor,
                          resume_remote_terminals(std::move(owner), bridge, std::move(terminals)),
                          boost::asio::detached);
  });
}

}  // namespace velkor::terminal
