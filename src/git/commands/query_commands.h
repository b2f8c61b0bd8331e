// The repository query commands served from this module (history and
// graph, branches and ahead/behind counts, worktrees, diff statistics and
// dirty files), for the desktop and the daemon alike. libgit2 work runs on
// the blocking pool, never on the calling thread. Called once at start-up,
// before any call arrives.
#pragma once

#include <cstdint>
#include <string>

#include "base/base_fwd.h"
#include "proto/proto_fwd.h"

namespace velkor::git {

void register_query_commands(base::CommandRegistry& registry);

// The daemon's reply to a request for `max_count` commits of the graph of
// `repo_path`, as its handler answers it. Blocking.
proto::WsResponse commit_graph_reply(const std::string& repo_path, std::uint64_t max_count);

}  // namespace velkor::git
