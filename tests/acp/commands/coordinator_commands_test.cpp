// The five coordinator commands through the dispatcher: the requests a
// remote window sends to the daemon over a real connection to a stand-in
// and how their replies are read, a round trip through the daemon's own
// server and handlers, and the local read of a last-turn file.
#include <chrono>
#include <variant>

#include <gtest/gtest.h>

#include "acp/commands/coordinator_commands.h"
#include "acp/state.h"
#include "app/app_test_env.h"
#include "base/command_registry.h"
#include "base/daemon_events.h"
#include "handler/services.h"
#include "proto/messages.h"
#include "support/real_daemon.h"
#include "support/remote_window.h"
#include "support/stub_daemon.h"

namespace velkor::acp {
namespace {

using nlohmann::json;
using proto::WsResponse;
using test::Dispatch;
using ::velkor::test::StubDaemon;

// The brace list after `availableAgents` stays an array because its first element is a plain
// string; nlohmann makes an object only of a list whose elements are all name-value pairs. One
// agent is a bare id and one an object, so both accepted forms travel with each routing call, and
// the spaces around the intent show up any trimming.
const json kRouteArgs = {{"completedAgentId", "main:dev"},
                         {"originalIntent", " Build it "},
                         {"availableAgents", {"dev", {{"id", "qa"}, {"name", "QA"}}}},
                         {"autoAccept", true}};

// Each run waits for its reply before the next starts, so the recorded requests can be checked by
// position afterwards. The arguments are chosen so that a change made on the way, such as trimming
// or a path mapped where it should not be, shows in the recorded operation.
TEST(CoordinatorCommands, RemoteRequests) {
  Dispatch d;
  StubDaemon daemon(d.client, d.runtime().executor());
  daemon.record_and_answer();
  // The pair maps a local folder to the daemon's: `/local/p/sub` must arrive as `/srv/p/sub`, and
  // `/local/p` itself as `/srv/p`.
  d.projects->set_remote("main", {"/local/p", "/srv/p"});

  EXPECT_EQ(*d.run("acp_init_coordinator", {{"cwd", "/local/p/sub"}, {"binName", " "}}),
            json(nullptr));
  EXPECT_EQ(*d.run("acp_stop_orchestration"), json(nullptr));
  EXPECT_EQ(*d.run("acp_reset_orchestration"), json(nullptr));
  // The three calls above return null whatever a plain success carries. Routing and reading hand
  // their JSON payload on, so the stub needs a matching reply before each of them.
  daemon.set_reply(WsResponse::json({{"action", "done"}}));
  EXPECT_EQ(*d.run("acp_route_next", kRouteArgs), json({{"action", "done"}}));
  daemon.set_reply(WsResponse::json(json::array({1})));
  EXPECT_EQ(*d.run("acp_read_last_turn", {{"agentId", "main:dev"}, {"cwd", "/local/p"}}),
            json::array({1}));

  const auto requests = daemon.requests();
  // An assertion that stops the test, since the indexing below would run past the end of a shorter
  // list. `std::get` then throws if a request holds another operation than the one expected at its
  // place.
  ASSERT_EQ(requests.size(), 5u);
  const auto& init = std::get<proto::ops::AcpInitCoordinator>(requests[0].op);
  EXPECT_EQ(init.window_label, "main");
  EXPECT_EQ(init.cwd, "/srv/p/sub");
  EXPECT_EQ(init.bin_name, " ");  // blank values go as they are
  // The model was left out of the arguments and stays absent, unlike the blank `binName`, which
  // counts as given.
  EXPECT_EQ(init.model, std::nullopt);
  EXPECT_EQ(std::get<proto::ops::AcpStopOrchestration>(requests[1].op).window_label, "main");
  EXPECT_EQ(std::get<proto::ops::AcpResetOrchestration>(requests[2].op).window_label, "main");
  const auto& route = std::get<proto::ops::AcpRouteNext>(requests[3].op);
  EXPECT_EQ(route.window_label, "main");
  EXPECT_EQ(route.completed_agent_id, "main:dev");
  EXPECT_EQ(route.original_intent, " Build it ");
  // The typed list is turned back into JSON for the comparison, so the bare id must come out as a
  // string again and the other agent as an object with its name.
  EXPECT_EQ(json(route.available_agents), kRouteArgs["availableAgents"]);
  EXPECT_TRUE(route.auto_accept);
  const auto& read = std::get<proto::ops::AcpReadLastTurn>(requests[4].op);
  EXPECT_EQ(read.agent_id, "main:dev");  // an id, not a path: unchanged
  EXPECT_EQ(read.cwd, "/srv/p");
}

// A table of calls that must all fail, in three ways: a reply of the wrong kind is named in the
// error together with the command, an error reply passes its text on unchanged, and bad arguments
// are refused with the field's name.
TEST(CoordinatorCommands, RemoteReplyKindsAndArgumentErrors) {
  Dispatch d;
  StubDaemon daemon(d.client, d.runtime().executor());
  daemon.record_and_answer();
  d.projects->set_remote("main", {"/local/p", "/srv/p"});
  struct Case {
    std::string command;
    json args;
    WsResponse reply;
    std::string error;
  };
  const json read_args = {{"agentId", "a"}, {"cwd", "/local/p"}};
  for (const Case& c : {
           Case{"acp_init_coordinator",
                {{"cwd", "/local/p"}},
                WsResponse::boolean(true),
                "unexpected acp_init_coordinator response: Bool(true)"},
           Case{"acp_init_coordinator",
                {{"cwd", "/local/p"}},
                WsResponse::error("no agent"),
                "no agent"},
           Case{"acp_stop_orchestration", json::object(), WsResponse::json(nullptr),
                "unexpected acp_stop_orchestration response: Json(Null)"},
           Case{"acp_reset_orchestration", json::object(), WsResponse::pong(),
                "unexpected acp_reset_orchestration response: Pong"},
           Case{"acp_route_next", kRouteArgs, WsResponse::ok(),
                "unexpected acp_route_next response: Ok"},
           Case{"acp_route_next", kRouteArgs, WsResponse::error("Coordinator not initialized"),
                "Coordinator not initialized"},
           Case{"acp_read_last_turn", read_args, WsResponse::text("x"),
                "unexpected acp_read_last_turn response: Text(\"x\")"},
           // Argument errors come before any request.
           Case{"acp_init_coordinator", json::object(), WsResponse::ok(),
                "invalid args `cwd` for command `acp_init_coordinator`: missing field `cwd`"},
           Case{"acp_route_next",
                {{"completedAgentId", "d"},
                 {"originalIntent", ""},
                 {"availableAgents", "dev"},
                 {"autoAccept", false}},
                WsResponse::ok(),
                "invalid args `availableAgents` for command `acp_route_next`: invalid type: "
                "string \"dev\", expected a sequence"},
           Case{"acp_route_next",
                {{"completedAgentId", "d"},
                 {"originalIntent", ""},
                 {"availableAgents", json::array()}},
                WsResponse::ok(),
                "invalid args `autoAccept` for command `acp_route_next`: missing field "
                "`autoAccept`"},
       }) {
    // The reply has to be in place before the command runs. For the argument errors it goes
    // unused, and a request sent by mistake would show in the count after the loop.
    daemon.set_reply(c.reply);
    auto result = d.run(c.command, c.args);
    ASSERT_FALSE(result) << c.command;
    EXPECT_EQ(result.error(), c.error) << c.command;
  }
  // Ten cases ran, but the last three failed on their arguments, which leaves seven requests.
  EXPECT_EQ(daemon.requests().size(), 7u);
  // Without a connection the client's error is the command's.
  daemon.disconnect();
  // These arguments were good enough to send a request in the loop, so the error can come from the
  // connection alone.
  auto unconnected = d.run("acp_read_last_turn", read_args);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error(), "not connected");
}

// The stub takes 2.5 seconds for every answer while the ordinary call limit is 1 second. Set-up
// and routing must outlast that limit, and the stop, which has no such allowance, must run into
// it.
TEST(CoordinatorCommands, RemoteSetUpAndRoutingWaitPastTheCallLimit) {
  Dispatch d;
  remote::WsTimings timings;
  timings.call_limit = std::chrono::seconds(1);
  StubDaemon daemon(d.client, d.runtime().executor(), timings);
  daemon.set_handler([](proto::WsRequest request) -> boost::asio::awaitable<WsResponse> {
    co_await ::velkor::test::pause_for(std::chrono::milliseconds(2500));
    // Routing accepts a JSON reply only; with the plain ok that serves the other operations it
    // would fail for its kind and not for its duration.
    if (std::holds_alternative<proto::ops::AcpRouteNext>(request.op)) {
      co_return WsResponse::json({{"action", "done"}});
    }
    co_return WsResponse::ok();
  });
  d.projects->set_remote("main", {"/local/p", "/srv/p"});
  auto init = d.run("acp_init_coordinator", {{"cwd", "/local/p"}});
  ASSERT_TRUE(init) << init.error();
  auto routed = d.run("acp_route_next", kRouteArgs);
  ASSERT_TRUE(routed) << routed.error();
  EXPECT_EQ(*routed, json({{"action", "done"}}));
  // This call comes last because its timeout reports the connection as stalled and reconnecting, a
  // state in which the longer calls could not be judged.
  auto stopped = d.run("acp_stop_orchestration");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "ws call timed out — connection stalled, reconnecting");
}

// The daemon's server in this process serves the requests with the
// commands' own handlers, over its own sessions and event broadcast.
TEST(CoordinatorCommands, RemoteRoundTripThroughTheDaemon) {
  // The order of these declarations matters: destruction runs backwards, so the window goes before
  // the dispatcher and the daemon it joins, and the temporary folders outlast both the window and
  // the daemon.
  Dispatch d;
  test::TempHome home;
  test::TempDir remote_root;
  // The file lies under the daemon's root only. The window asks with `/local/p`, so the read
  // succeeds just when that path has been mapped to this folder.
  test::write_text(remote_root / ".claude/last_turn/main:dev.json", R"({"status":"completed"})");
  test::InProcessDaemon daemon;
  const AcpState& daemon_state = daemon.services().sessions;
  // Subscribed before any command runs, so that no announcement is sent while nobody listens.
  auto listener = daemon.events().subscribe();
  test::RemoteWindow window(d, daemon, {"/local/p", remote_root.path().string()});

  EXPECT_EQ(*d.run("acp_read_last_turn", {{"agentId", "main:dev"}, {"cwd", "/local/p"}}),
            json({{"status", "completed"}}));
  auto routed = d.run("acp_route_next", kRouteArgs);
  ASSERT_FALSE(routed);
  // The text comes from the daemon's own handler: no agent session was started there, so there is
  // nothing to route with.
  EXPECT_EQ(routed.error(), "No active session found");

  for (const char* command : {"acp_reset_orchestration", "acp_stop_orchestration"}) {
    SCOPED_TRACE(command);
    {
      // The inner block releases the lock before the command runs. The handler has to remove this
      // entry, and with the mutex still held here it would wait for the test while the test waits
      // for its reply.
      std::lock_guard lock(daemon_state.original_intents->mutex);
      daemon_state.original_intents->value["main"] = "Build it";
    }
    EXPECT_EQ(*d.run(command), json(nullptr));
    std::lock_guard lock(daemon_state.original_intents->mutex);
    EXPECT_FALSE(daemon_state.original_intents->value.contains("main"));
  }
  // Only the stop announces the end, on the daemon's broadcast.
  std::vector<json> done;
  // Reading does not wait, so the announcement must have been broadcast by the time the stop
  // returned. Both commands are behind us here; a reset that announced too would add a second
  // entry.
  while (auto received = listener.try_recv()) {
    if (auto* event = std::get_if<base::DaemonEvent>(&*received)) {
      if (event->name == "interactive:done") done.push_back(event->payload);
    }
  }
  EXPECT_EQ(done, std::vector<json>{json({{"windowLabel", "main"}})});
}

// No remote project is set for this window, so the command reads the disk itself, from
// `.claude/last_turn/<agentId>.json` under the given `cwd`.
TEST(CoordinatorCommands, LocalReadOfALastTurnFile) {
  Dispatch d;
  test::TempDir dir;
  test::write_text(dir / ".claude/last_turn/main:dev.json", R"({"status":"completed"})");
  EXPECT_EQ(*d.run("acp_read_last_turn", {{"agentId", "main:dev"}, {"cwd", dir.path().string()}}),
            json({{"status", "completed"}}));
  // Joined to the folder as the id above is, `../x` would name `.claude/x.json`, outside
  // `last_turn`. The call must end in an error with the usual read prefix.
  auto refused = d.run("acp_read_last_turn", {{"agentId", "../x"}, {"cwd", dir.path().string()}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Cannot read last_turn: "));
}

}  // namespace
}  // namespace velkor::acp
