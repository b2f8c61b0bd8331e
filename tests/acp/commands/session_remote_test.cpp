// The remote branch of the session commands: what each command sends for a
// remote window and how it reads every kind of answer (a daemon stand-in);
// a round trip through the real daemon's server and handlers; a real agent
// session on the daemon executable; and which requests the client's reply
// limit applies to (a stand-in that answers late).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acp/commands/coordinator_commands.h"
#include "acp/commands/session_commands.h"
#include "acp/session_harness.h"
#include "base/command_registry.h"
#include "handler/services.h"
#include "proto/messages.h"
#include "remote/commands/remote_commands.h"
#include "remote/remote_agent_sessions.h"
#include "support/real_daemon.h"
#include "support/remote_window.h"
#include "support/stub_daemon.h"

namespace velkor::acp {
namespace {

namespace asio = boost::asio;
namespace ops = proto::ops;
using nlohmann::json;
using proto::WsRequest;
using proto::WsResponse;
using velkor::test::SessionHarness;
using Strings = std::vector<std::string>;
using ::velkor::test::StubDaemon;
using namespace std::chrono_literals;

TEST(SessionCommandsRemote, EveryCommandForwardsAndChecksTheReplyKind) {
  SessionHarness h;
  h.projects->set_remote("main", {"/home/me/proj", "/srv/proj/"});
  StubDaemon daemon(h.client, h.executor());
  daemon.record_and_answer();
  struct Row {
    std::string command;
    json args;
    WsRequest request;
    WsResponse reply;
    json result;
    WsResponse wrong;
  };
  const json meta = {{"sessionId", "s-1"}, {"modes", nullptr}};
  const std::vector<Row> rows = {
      {"acp_initialize",
       {{"sessionKey", "dev"},
        {"cwd", "/home/me/proj/sub"},
        {"configMd", "/home/me/proj/agent.md"},
        {"binName", "x"},
        {"allowedTools", {"Read"}},
        {"systemPrompt", "/home/me/proj/p.md"}},
       ops::AcpInitialize{"main", "dev", std::nullopt, "/srv/proj/sub", "/home/me/proj/p.md", "x",
                          Strings{"Read"}, std::nullopt, std::nullopt, "/srv/proj/agent.md",
                          std::nullopt, std::nullopt},
       WsResponse::json(meta),
       meta,
       WsResponse::ok()},
      {"acp_send_prompt",
       {{"message", " hi "}},
       ops::AcpSendPrompt{"main:default", " hi "},
       WsResponse::ok(),
       nullptr,
       WsResponse::boolean(true)},
      {"acp_cancel",
       {{"sessionKey", "dev"}},
       ops::AcpCancel{"main:dev"},
       WsResponse::ok(),
       nullptr,
       WsResponse::json(1)},
      {"acp_shutdown", json::object(), ops::AcpShutdown{"main:default"}, WsResponse::ok(), nullptr,
       WsResponse::pong()},
      {"acp_is_active",
       {{"sessionKey", "workflow-e1"}},
       ops::AcpIsActive{"workflow-e1"},
       WsResponse::boolean(true),
       true,
       WsResponse::ok()},
      {"acp_on_agent_updated",
       {{"agentId", "dev"}},
       ops::AcpOnAgentUpdated{"dev"},
       WsResponse::ok(),
       nullptr,
       WsResponse::text("x")},
      {"acp_set_mode",
       {{"modeId", "plan"}},
       ops::AcpSetMode{"main:default", "plan"},
       WsResponse::ok(),
       nullptr,
       WsResponse::json(nullptr)},
      {"acp_set_mode_all",
       {{"modeId", "plan"}},
       ops::AcpSetModeAll{"main:", "plan"},
       WsResponse::ok(),
       nullptr,
       WsResponse::boolean(false)},
      {"acp_get_session_modes",
       {{"sessionKey", "a"}},
       ops::AcpGetSessionModes{"main:a"},
       WsResponse::json(nullptr),
       nullptr,
       WsResponse::ok()},
      {"acp_get_any_session_modes",
       json::object(),
       ops::AcpGetAnySessionModes{"main:"},
       WsResponse::json({{"currentModeId", "plan"}}),
       {{"currentModeId", "plan"}},
       WsResponse::ok()},
      {"acp_answer_permission",
       {{"sessionKey", "main:a"}, {"optionId", "yes"}},
       ops::AcpAnswerPermission{"main:a", "yes"},
       WsResponse::ok(),
       nullptr,
       WsResponse::json(nullptr)},
      {"acp_set_config",
       {{"configId", "c"}, {"value", "v"}},
       ops::AcpSetConfig{"main:default", "c", "v"},
       WsResponse::json(json::array()),
       json::array(),
       WsResponse::ok()},
      {"acp_set_session_model",
       {{"sessionKey", "a"}, {"configId", "c"}, {"value", "v"}},
       ops::AcpSetSessionModel{"main:a", "c", "v"},
       WsResponse::ok(),
       nullptr,
       WsResponse::text("v")},
      {"acp_set_session_model",
       {{"configId", "c"}, {"value", "v"}},
       ops::AcpSetSessionModel{"main:default", "c", "v"},
       WsResponse::json(json::array({1})),
       json::array({1}),
       WsResponse::boolean(true)},
      {"acp_get_session_meta",
       {{"sessionKey", "main:a"}},
       ops::AcpGetSessionMeta{"main:a"},
       WsResponse::json(meta),
       meta,
       WsResponse::ok()},
      {"acp_list_sessions",
       {{"cwd", "/home/me/proj"}},
       ops::AcpListSessions{"main:default", "/srv/proj/"},
       WsResponse::json(json::array()),
       json::array(),
       WsResponse::ok()},
      {"acp_find_latest_session",
       {{"sessionKey", "dev"}, {"cwd", "/elsewhere"}},
       ops::AcpFindLatestSession{"main:dev", "/elsewhere"},
       WsResponse::json("s-0"),
       "s-0",
       WsResponse::text("s-0")},
      {"acp_can_resume",
       {{"sessionKey", "dev"}},
       ops::AcpCanResume{"main:dev"},
       WsResponse::boolean(false),
       false,
       WsResponse::json(false)},
      {"acp_load_session",
       {{"targetSessionId", "t"}, {"cwd", "/home/me/proj/x"}},
       ops::AcpLoadSession{"main:default", "t", "/srv/proj/x"},
       WsResponse::json(meta),
       meta,
       WsResponse::ok()},
  };
  std::set<std::string> covered;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    covered.insert(row.command);
    daemon.clear_requests();
    daemon.set_reply(row.reply);
    auto result = h.run(row.command, row.args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, row.result);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], row.request) << requests[0].name();

    daemon.set_reply(row.wrong);
    auto wrong = h.run(row.command, row.args);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "unexpected " + row.command + " response: " + proto::diagnostic_text(row.wrong));
    daemon.set_reply(WsResponse::error("daemon says no"));
    auto refused = h.run(row.command, row.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "daemon says no");
  }
  EXPECT_EQ(covered.size(), 18u);
  // Another window's key is not asked for at all.
  daemon.clear_requests();
  EXPECT_EQ(*h.run("acp_get_session_meta", {{"sessionKey", "other:a"}}), json(nullptr));
  EXPECT_TRUE(daemon.requests().empty());
  // Nothing was run on this process's registry.
  std::lock_guard lock(h.acp->sessions->mutex);
  EXPECT_TRUE(h.acp->sessions->value.empty());
}

// What a remote window starts is recorded, so that the next link to the
// daemon names it again; what it shuts down, or failed to start, is not.
TEST(SessionCommandsRemote, ARemoteWindowsStartedSessionsAreRecordedForTheNextLink) {
  SessionHarness h;
  acp::register_coordinator_commands(h.registry());
  remote::register_remote_commands(h.registry());
  auto sessions = std::make_shared<remote::RemoteAgentSessions>();
  h.manage(sessions);
  h.projects->set_remote("main", {"/home/me/proj", "/srv/proj/"});
  StubDaemon daemon(h.client, h.executor());
  daemon.record_and_answer();
  daemon.set_reply(WsResponse::error("no agent"));
  EXPECT_FALSE(h.run("acp_initialize", {{"sessionKey", "bad"}}));
  EXPECT_FALSE(h.run("acp_init_coordinator", {{"cwd", "/home/me/proj"}}));
  EXPECT_EQ(sessions->live(), Strings{});
  daemon.set_reply(WsResponse::json({{"sessionId", "s-1"}}));
  ASSERT_TRUE(h.run("acp_initialize", {{"sessionKey", "dev"}}));
  daemon.set_reply(WsResponse::ok());
  ASSERT_TRUE(h.run("acp_init_coordinator", {{"cwd", "/home/me/proj"}}));
  EXPECT_EQ(sessions->live(), (Strings{"main:co-ordinator", "main:dev"}));
  ASSERT_TRUE(h.run("acp_shutdown", {{"sessionKey", "dev"}}));
  EXPECT_EQ(sessions->live(), Strings{"main:co-ordinator"});
  // A disconnect on purpose that the daemon took (it answered the close)
  // ended them there: nothing stays recorded. (One a hanging host never
  // took keeps them: see the tests of hosts left.)
  ASSERT_TRUE(h.run("remote_disconnect", json::object()));
  EXPECT_EQ(sessions->live(), Strings{});
}

TEST(SessionCommandsRemote, CallFailuresAreTheCommandsErrors) {
  SessionHarness h;
  h.projects->set_remote("main", {"/home/me/proj", "/srv/proj"});
  auto failed = h.run("acp_is_active", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "not connected");
}

// The daemon's server in this process, so that its session registry can be
// looked at; the commands' own handlers serve the requests there.
TEST(SessionCommandsRemote, RoundTripThroughTheDaemonsBodies) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  const auto local_root = h.dir / "local";
  const auto remote_root = h.dir / "remote";
  std::filesystem::create_directories(remote_root);
  h.projects->set_remote("main", {local_root.string(), remote_root.string()});
  ::velkor::test::InProcessDaemon daemon;
  const AcpState& served = daemon.services().sessions;
  // A plain call's reply limit shortened to a second.
  remote::WsTimings timings;
  timings.call_limit = 1s;
  ::velkor::test::DaemonLink link(h.client, h.executor(), daemon.url(), daemon.token(),
                                  std::nullopt, timings);

  auto made = h.run("acp_initialize", {{"sessionKey", "dev"},
                                       {"cwd", local_root.string()},
                                       {"binName", h.agent("session_agent.mjs")}});
  ASSERT_TRUE(made) << made.error();
  {
    std::lock_guard lock(served.sessions->mutex);
    ASSERT_TRUE(served.sessions->value.contains("main:dev"));
    EXPECT_EQ(served.sessions->value.at("main:dev").cwd, remote_root.string());
  }
  // A turn longer than a plain call's limit.
  auto slow = h.run("acp_send_prompt", {{"sessionKey", "dev"}, {"message", "sleep 2500"}});
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(*h.run("acp_is_active", {{"sessionKey", "dev"}}), json(true));
  auto meta = h.run("acp_get_session_meta", {{"sessionKey", "main:dev"}});
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["sessionId"], (*made)["sessionId"]);
  // The daemon's ownership record decides.
  auto listed = h.run("acp_list_sessions", {{"sessionKey", "dev"}, {"cwd", local_root.string()}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["cwd"], remote_root.string());
  auto foreign =
      h.run("acp_load_session",
            {{"sessionKey", "dev"}, {"targetSessionId", "x"}, {"cwd", local_root.string()}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Session not owned by this window");

  EXPECT_EQ(*h.run("acp_shutdown", {{"sessionKey", "dev"}}), json(nullptr));
  {
    std::lock_guard lock(served.sessions->mutex);
    EXPECT_FALSE(served.sessions->value.contains("main:dev"));
  }
  auto after = h.run("acp_send_prompt", {{"sessionKey", "dev"}, {"message", "hi"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "ACP not initialized");
  // Nothing was run on the desktop's own registry.
  std::lock_guard lock(h.acp->sessions->mutex);
  EXPECT_TRUE(h.acp->sessions->value.empty());
}

// The whole road: a remote window runs a real agent on the daemon
// executable; the agent's text comes back as events through the daemon's
// broadcast and the desktop's connection, under their own names.
TEST(SessionCommandsRemote, AgentSessionOnTheDaemonExecutable) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  ::velkor::test::TempDir project;
  ::velkor::test::DaemonProcess daemon;
  ::velkor::test::RemoteWindow window(h, daemon, {"/home/me/proj", project.path().string()},
                                      h.sink);

  auto made = h.run(
      "acp_initialize",
      {{"sessionKey", "dev"}, {"cwd", "/home/me/proj"}, {"binName", h.agent("session_agent.mjs")}});
  ASSERT_TRUE(made) << made.error() << "\n" << daemon.output();
  EXPECT_TRUE((*made)["sessionId"].is_string()) << made->dump();
  auto sent = h.run("acp_send_prompt", {{"sessionKey", "dev"}, {"message", "over the wire"}});
  ASSERT_TRUE(sent) << sent.error();

  // The turn's chunks, up to the one that ends it.
  std::string text;
  bool done = false;
  while (!done) {
    auto received = h.await(h.listener.recv());
    auto* event = std::get_if<base::DaemonEvent>(&received);
    if (event == nullptr || event->name != "acp:message-chunk") continue;
    EXPECT_EQ(event->payload["sessionKey"], "main:dev");
    text += event->payload["text"].get<std::string>();
    done = event->payload["done"].get<bool>();
  }
  EXPECT_EQ(text, "echo: over the wire");

  EXPECT_EQ(*h.run("acp_shutdown", {{"sessionKey", "dev"}}), json(nullptr));
  EXPECT_EQ(*h.run("acp_is_active", {{"sessionKey", "dev"}}), json(false));
  std::lock_guard lock(h.acp->sessions->mutex);
  EXPECT_TRUE(h.acp->sessions->value.empty());
}

// The daemon answers every request after longer than the client's reply
// limit: operations that wait without a limit still get their answer, a
// limited one ends with the client's time-out.
TEST(SessionCommandsRemote, OnlyLimitedOperationsTimeOut) {
  SessionHarness h;
  h.projects->set_remote("main", {"/home/me/proj", "/srv/proj"});
  remote::WsTimings timings;
  timings.call_limit = 1s;
  StubDaemon daemon(h.client, h.executor(), timings);
  const json meta = {{"sessionId", "s-1"}};
  daemon.set_handler([meta](WsRequest request) -> asio::awaitable<WsResponse> {
    co_await ::velkor::test::pause_for(2500ms);
    if (std::holds_alternative<ops::AcpInitialize>(request.op) ||
        std::holds_alternative<ops::AcpLoadSession>(request.op)) {
      co_return WsResponse::json(meta);
    }
    if (std::holds_alternative<ops::AcpIsActive>(request.op)) co_return WsResponse::boolean(true);
    co_return WsResponse::ok();
  });
  struct Row {
    std::string command;
    json args;
    json result;
  };
  for (const Row& row : {
           Row{"acp_send_prompt", {{"message", "hi"}}, nullptr},
           Row{"acp_initialize", {{"cwd", "/home/me/proj"}}, meta},
           Row{"acp_load_session", {{"targetSessionId", "t"}, {"cwd", "/home/me/proj"}}, meta},
       }) {
    SCOPED_TRACE(row.command);
    auto answered = h.run(row.command, row.args);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, row.result);
  }
  auto limited = h.run("acp_is_active", {{"sessionKey", "dev"}});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "ws call timed out — connection stalled, reconnecting");
}

}  // namespace
}  // namespace velkor::acp
