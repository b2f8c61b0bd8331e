// Session creation and reuse: `initialize_acp_session`, the one way chat
// windows (through `acp_initialize`), the daemon and the workflow task
// runner obtain the agent session of a session key. It returns the session
// already registered under the resolved key when its working directory,
// provider and agent executable still match, and otherwise (re)launches one
// through the given `AcpRunner`, registers its `AcpHandle` and records
// ownership of the new agent session id under the key.
//
// Creations of one key are serialised (a second caller waits and then
// reuses what the first created); creations of different keys run side by
// side. No registry lock is held while agent files are read, while the
// agent starts or while a channel has no room. A coroutine on any executor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/runner.h"
#include "acp/state.h"
#include "base/event_sink.h"
#include "proto/ops.h"
#include "util/result.h"

namespace velkor::acp {

// The session's metadata ({"modes", "models", "configOptions"}) with
// "sessionId" set to the agent session id. Errors: "Failed to read {}: {}"
// for an unreadable `config_md`, or the launch's own message.
//
// Prints "initialize_acp_session received bin_name: {}" on every call, and
// the "[TOOLS-DEBUG]" lines on a launch (standard output); "[ACP] {} changed
// for '{}' — re-creating session" when a running session is replaced
// (standard error). On the desktop (`AcpState::usage_map` set) the session
// records its usage updates there.
//
// The request carries the window, the optional session key (resolved
// against the window) and the launch settings, each optional.
boost::asio::awaitable<Result<nlohmann::json>> initialize_acp_session(
    proto::ops::AcpInitialize request, AcpState state, base::EventSink sink,
    std::shared_ptr<AcpRunner> runner);

// Puts `handle` under `key` in the registry and hands back the handle that
// was there, for the caller to stop or drop once the lock is gone.
std::optional<AcpHandle> install_handle(const AcpState& state, const std::string& key,
                                        AcpHandle handle);

// Takes the handle under `key` out of the registry; nothing when there is
// none.
std::optional<AcpHandle> take_handle(const AcpState& state, const std::string& key);

// Calls off every launch in progress (`AcpState::starts`) whose key `which`
// accepts: each agent's process group is killed, the launch fails at once
// and its key is free again.
void stop_starts(const AcpState& state, const std::function<bool(const std::string&)>& which);

// Ends a handle already taken out of the registry: its agent's process
// group is killed (while the agent is still an unreaped child of ours) and
// Shutdown is sent, waiting for room in its channel if need be; a closed
// channel counts as done. The session thread then announces the disconnect,
// which ends every turn still waiting on it. Call it with no lock held.
boost::asio::awaitable<void> shut_down_handle(AcpHandle handle);

// The one way to end the session of a key: a start in progress under the
// key is called off (its agent's group killed), and a registered session
// is taken out and ended as `shut_down_handle` does. The ended session's
// agent session id; none when no session was registered.
boost::asio::awaitable<std::optional<std::string>> end_session(AcpState state, std::string key);

// Launches `inputs` under `key` through `runner` as a start that
// `stop_starts` can call off: it is registered in `AcpState::starts` until
// the handle that `make_handle` builds from the launch is installed under
// the key. A start called off at any point fails with `kStartStopped` and
// leaves neither a session nor its agent behind; a handle it replaced is
// ended.
boost::asio::awaitable<Result<AcpSpawnResult>> start_registered_session(
    AcpState state, std::string key, AcpRunnerInputs inputs, std::shared_ptr<AcpRunner> runner,
    std::function<AcpHandle(const AcpSpawnResult&)> make_handle);

}  // namespace velkor::acp
