// The prompt refiner's session on the agent runtime: `acp_refiner_launcher`
// fills the refiner's session seam with a real agent session started by
// `spawn_acp_runner`, and `acp_refine_prompt_impl` runs one refinement on
// it. The session runs under its "__internal-refiner-…" key on a runner
// thread of its own; it is never entered in the session registry, so no
// session command can reach it, and it ends with the refinement (Shutdown,
// or its command sender dropped). Called from a coroutine on any executor.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "acp/state.h"
#include "agents/prompt_refiner.h"
#include "base/base_fwd.h"
#include "util/result.h"

namespace velkor::agents {

// Launches refiner sessions with the default agent executable, the shared
// parts of `state` (stream sender, pending permissions, agent pids) and
// `sink` for the session's events.
RefinerLauncher acp_refiner_launcher(const acp::AcpState& state, const base::EventSink& sink);

// One refinement on a real agent session (see `refine_prompt`).
boost::asio::awaitable<Result<nlohmann::ordered_json>> acp_refine_prompt_impl(
    std::string input, std::string project_path, acp::AcpState state, base::EventSink sink);

}  // namespace velkor::agents
