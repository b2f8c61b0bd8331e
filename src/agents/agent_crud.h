// The bodies of the agent create, update and delete commands: they write
// and remove agent files in the global (home) or project agents directory
// (and, for update, the build tree's predefined one). The desktop runs them
// in local mode, the daemon for the matching remote requests.
//
// An update rewrites the fields the UI edits and keeps every other line of
// the file's front matter (skills, tool lists, role, unknown keys), so an
// agent never loses its restrictions by being edited. Ids must be one plain
// file name. Coroutines that do not suspend (the file work is synchronous),
// any thread; a rewrite holds the file's path lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proto/ops.h"
#include "util/result.h"

namespace velkor::agents {

// {"id": slug, "name": name, "scope": scope or "project"}.
boost::asio::awaitable<Result<nlohmann::ordered_json>> agent_create_impl(
    proto::ops::AgentCreate args);
boost::asio::awaitable<VoidResult> agent_update_impl(proto::ops::AgentUpdate args);
boost::asio::awaitable<VoidResult> agent_delete_impl(proto::ops::AgentDelete args);

}  // namespace velkor::agents
