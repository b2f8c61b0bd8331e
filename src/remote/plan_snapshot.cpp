/*
 * Asks the daemon for its plan state and sorts the reply: JSON is handed on unchanged, while an
 * error reply or one of another kind becomes an error.
 */
#include "remote/plan_snapshot.h"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "proto/messages.h"
#include "proto/ws_request.h"
#include "remote/ws_client.h"

namespace velkor::remote {

boost::asio::awaitable<Result<nlohmann::json>> remote_snapshot_plan_state_impl(
    std::shared_ptr<WsClient> client) {
  if (!client) co_return nlohmann::json(nullptr);
  // Null covers only a connection already absent here; if the call itself then fails, the caller
  // gets an error instead.
  const bool connected = co_await client->is_connected();
  if (!connected) co_return nlohmann::json(nullptr);
  proto::WsRequest request = proto::ops::SnapshotPlanState{};
  Result<proto::WsResponse> reply = co_await client->call(std::move(request));
  if (!reply) co_return Err("snapshot call failed: " + reply.error());
  if (auto* json = std::get_if<proto::WsResponse::Json>(&reply->value)) {
    co_return std::move(json->value);
  }
  if (auto* error = std::get_if<proto::WsResponse::Err>(&reply->value)) {
    co_return Err(error->message);
  }
  co_return Err("unexpected response: " + proto::diagnostic_text(*reply));
}

}  // namespace velkor::remote
