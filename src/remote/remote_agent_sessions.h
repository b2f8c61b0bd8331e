// The agent sessions the desktop's remote windows have on the daemon, by
// session key: recorded when a window's start of one is answered, let go
// when the window shuts it down, the daemon says it ended
// ("acp:disconnected") or the desktop disconnects on purpose.
//
// The daemon keeps a window's sessions while a connection holds them, and
// for a grace after a link drops. A connection holds a session once a
// request names it, so on each new link every recorded session is named
// again (`acp_is_active`): the new connection holds it before the grace
// ends, however long the window then stays idle. A session the daemon no
// longer has, or whose agent ended while the link was down, is reported to
// its chat as any session whose agent ended ("acp:disconnected", its key),
// and forgotten.
//
// Managed state on the desktop; thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/event_sink.h"
#include "remote/ws_client.h"

namespace velkor::remote {

class RemoteAgentSessions {
 public:
  void opened(const std::string& key);
  // True when `key` was recorded.
  bool ended(const std::string& key);
  std::vector<std::string> live() const;
  // The link was closed on purpose: the daemon ended them all.
  void clear();

  // One daemon event: an "acp:disconnected" lets its session go.
  void on_event(std::string_view name, const nlohmann::json& payload);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

// Names each of `keys` to the daemon over the new link and reports those it
// no longer has to `sink`. Stops at the first call that finds no link: the
// next link names them again.
boost::asio::awaitable<void> name_remote_agent_sessions(
    std::shared_ptr<WsClient> client, std::shared_ptr<RemoteAgentSessions> sessions,
    base::EventSink sink, std::vector<std::string> keys);

// Makes `sessions` the desktop's record of the agent sessions opened through
// `client`: it sees the daemon's events, and every new link names them.
void attach_remote_agent_sessions(const std::shared_ptr<WsClient>& client,
                                  const std::shared_ptr<RemoteAgentSessions>& sessions);

// For the desktop commands that start or shut down a session: records the
// outcome for `key` when the calling window is remote (no-op otherwise, or
// when the record is not managed).
void note_remote_agent_session(const base::CommandCall& call, const std::string& key, bool open);

}  // namespace velkor::remote
