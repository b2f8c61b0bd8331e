// How the daemon keeps each desktop's work to that desktop. A connection
// names its desktop on the upgrade (proto/window_header.h); the daemon
// gives each desktop a prefix of its own, the first 16 hex digits of the
// SHA-256 of its id and "@", and puts it in front of every window label,
// window prefix and chat session key the desktop's requests name, so that
// inside the daemon "main:chat" of one desktop is "1f0c…@main:chat" and
// the same name on another desktop is another session. Workflow sessions
// ("workflow-…", "wt-resolve-…") keep their keys: plans are shared.
//
// What goes back to the desktop carries its own names again: its events are
// localized as they are written (the prefix taken off "sessionKey",
// "windowLabel" and the bare key of "acp:disconnected") and sent to its
// connections alone, and so are the keys and error texts of its replies. A
// client that names no desktop is served as one desktop of its own, the
// one of every such client (older desktops): its names stay as they are,
// and a name that looks like another desktop's is refused.
//
// Pure functions and a value built once per connection; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/daemon_events.h"
#include "daemon/context.h"
#include "proto/messages.h"
#include "util/result.h"

namespace velkor::daemon {

// The prefix of desktop `desktop` (an id proto::is_desktop_id takes);
// empty for none.
std::string desktop_prefix(std::string_view desktop);

// Whether `name` begins with a desktop's prefix.
bool names_a_desktop(std::string_view name);

// One desktop as its connections see the daemon.
struct DesktopScope {
  // `desktop_prefix` of the desktop; empty for a client that names none.
  std::string prefix;
  // The tag of its events (the prefix), shared by its sinks.
  std::shared_ptr<const base::EventAudience> audience;
  // The daemon's context with the desktop's own event sink.
  std::shared_ptr<const DaemonCtx> ctx;
};

// The scope of `desktop` (empty: a client that names none) over the
// daemon's shared context.
DesktopScope desktop_scope(const std::shared_ptr<const DaemonCtx>& shared,
                           std::string_view desktop);

// Puts the scope's prefix into the names the request gives. An error (the
// request is refused) when a client that names no desktop names another
// desktop's session or window.
VoidResult scope_request(const DesktopScope& scope, proto::WsRequest& request);

// Takes the scope's prefix out of the reply to the request with op index
// `op`: from an error's text and from the keys of an `AcpResume` answer's
// questions.
void localize_reply(const DesktopScope& scope, std::size_t op, proto::WsResponse& response);

// Takes `prefix` out of an event's payload: the bare key of
// "acp:disconnected", "sessionKey" and "windowLabel".
void localize_event(std::string_view prefix, std::string_view name, nlohmann::json& payload);

// Whether a connection of the desktop with audience tag `audience` sends
// `event` on.
bool reaches(const base::DaemonEvent& event, const std::string& audience);

}  // namespace velkor::daemon
