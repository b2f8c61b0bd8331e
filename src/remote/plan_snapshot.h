// A snapshot of the connected daemon's plan executions and of the agent each
// plan task is working with, handed to the UI as the daemon wrote it. Uses
// the application's one WsClient; not tied to a window. One task on the
// async runtime per call.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace velkor::remote {

class WsClient;

// Null (a success) when there is no daemon connection.
boost::asio::awaitable<Result<nlohmann::json>> remote_snapshot_plan_state_impl(
    std::shared_ptr<WsClient> client);

}  // namespace velkor::remote
