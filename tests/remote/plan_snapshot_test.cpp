#include "remote/plan_snapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "proto/messages.h"
#include "proto/ws_request.h"
#include "remote/ws_client.h"
#include "support/run_awaitable.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using proto::WsResponse;

using test::run_awaitable;

TEST(PlanSnapshot, WithoutAConnectionIsNull) {
  auto client = std::make_shared<WsClient>();
  auto result = run_awaitable(remote_snapshot_plan_state_impl(client));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
}

TEST(PlanSnapshot, MapsEachReplyKind) {
  const json empty = {{"current_agents", json::object()}, {"plans", json::array()}};
  struct Case {
    Result<WsResponse> reply;
    Result<json> expected;
  };
  const std::vector<Case> cases = {
      {WsResponse::json(empty), empty},
      {WsResponse::json({{"current_agents", {{"t1", "developer"}}}, {"plans", {{{"id", "p"}}}}}),
       json({{"current_agents", {{"t1", "developer"}}}, {"plans", {{{"id", "p"}}}}})},
      {WsResponse::error("store unavailable"), Err("store unavailable")},
      {Err("request timed out"), Err("snapshot call failed: request timed out")},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<WsClient>();
    std::vector<proto::WsRequest> sent;
    client->set_call_handler(
        [&sent, reply = c.reply](proto::WsRequest request) -> asio::awaitable<Result<WsResponse>> {
          sent.push_back(std::move(request));
          co_return reply;
        });
    auto result = run_awaitable(remote_snapshot_plan_state_impl(client));
    EXPECT_EQ(result, c.expected);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], proto::WsRequest(proto::ops::SnapshotPlanState{}));
  }

  // Any other kind is unexpected, shown in its diagnostic form.
  for (WsResponse other : {WsResponse{WsResponse::Text{"hi"}}, WsResponse{WsResponse::Ok{}},
                           WsResponse{WsResponse::Bool{true}}, WsResponse{WsResponse::Pong{}}}) {
    auto client = std::make_shared<WsClient>();
    client->set_call_handler(
        [other](proto::WsRequest) -> asio::awaitable<Result<WsResponse>> { co_return other; });
    auto result = run_awaitable(remote_snapshot_plan_state_impl(client));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unexpected response: " + proto::diagnostic_text(other));
  }
}

}  // namespace
}  // namespace velkor::remote
