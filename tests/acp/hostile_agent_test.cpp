// A running session against an agent that misbehaves after its start
// (tests/support/agents/hostile_agent.mjs): requests it never answers,
// standard error with no line end, a notification past the line limit.
// Every wait ends and the session stays usable.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "acp/runner.h"
#include "base/daemon_events.h"
#include "runner_inputs.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "support/test_agents.h"
#include "util/process.h"
#include "util/timeout.h"

namespace velkor::acp {
namespace {

namespace asio = boost::asio;

struct HostileStage : test_support::AgentRunStage {
  // `start_up_limit` also bounds the requests the agent never answers.
  AcpRunnerInputs inputs(const std::string& key,
                         std::chrono::seconds start_up_limit = std::chrono::seconds(8)) {
    const std::string bin =
        test::write_agent_program(dir / "hostile-agent", test::scripted_agent("hostile_agent.mjs"));
    AcpRunnerInputs in = AgentRunStage::inputs(key, bin);
    in.timing.initialize_timeout = start_up_limit;
    return in;
  }

  // The text of the next turn's message chunks, once its turn-complete came.
  asio::awaitable<std::string> turn(const AcpSpawnResult& session, const std::string& prompt) {
    auto [tx, rx] = make_oneshot<VoidResult>();
    AcpCmd cmd = AcpCmdPrompt{session.session_id, prompt, std::move(tx)};
    co_await session.cmd_tx.async_send(std::move(cmd));
    std::string text;
    for (;;) {
      const base::DaemonEvent e = co_await next_event();
      if (e.name == "acp:message-chunk") text += e.payload["text"].get<std::string>();
      if (e.name == "acp:turn-complete") break;
    }
    (void)co_await rx.recv();
    co_return text;
  }

  asio::awaitable<void> shut_down(const AcpSpawnResult& session) {
    AcpCmd shutdown = AcpCmdShutdown{};
    co_await session.cmd_tx.async_send(std::move(shutdown));
    while (!no_child_recorded()) co_await sleep_for(std::chrono::milliseconds(20));
  }
};

// A mode or model change the agent never answers ends at the start-up
// limit with an error naming the request; the session goes on.
TEST(HostileAgent, AModeOrModelChangeTheAgentNeverAnswersEnds) {
  REQUIRE_NODE_AGENTS();
  HostileStage f;
  test::run_awaitable(
      [&]() -> asio::awaitable<void> {
        auto spawned = co_await spawn_acp_runner(f.inputs("main:modes"));
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        if (!spawned) co_return;
        // Each change, made with its reply's sender, and the request it sends.
        using Change = std::function<AcpCmd(OneshotSender<VoidResult>)>;
        const std::vector<std::pair<Change, std::string>> changes = {
            {[&](OneshotSender<VoidResult> tx) -> AcpCmd {
               return AcpCmdSetMode{spawned->session_id, "plan", std::move(tx)};
             },
             "session/set_mode"},
            {[&](OneshotSender<VoidResult> tx) -> AcpCmd {
               return AcpCmdSetModel{spawned->session_id, "fast", std::move(tx)};
             },
             "session/set_model"},
        };
        for (const auto& [make, request] : changes) {
          auto [tx, rx] = make_oneshot<VoidResult>();
          co_await spawned->cmd_tx.async_send(make(std::move(tx)));
          auto reply = co_await rx.recv();
          EXPECT_TRUE(reply) << request;
          EXPECT_EQ(reply && !*reply ? (*reply).error() : std::string("answered"),
                    "The agent did not answer " + request + " within 8 s");
        }
        EXPECT_EQ(co_await f.turn(*spawned, "hello"), "ok");
        co_await f.shut_down(*spawned);
      },
      std::chrono::seconds(120));
}

// Standard error with no line end and a message chunk past the line limit
// take no more than their budgets: the turns end with their own text.
TEST(HostileAgent, OutputPastEveryLineLimitLeavesTheTurnsWhole) {
  REQUIRE_NODE_AGENTS();
  HostileStage f;
  test::run_awaitable(
      [&]() -> asio::awaitable<void> {
        // Nothing here waits for the limit: a loaded machine may take long
        // to start the agent.
        auto spawned = co_await spawn_acp_runner(f.inputs("main:giant", kInitializeTimeout));
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        if (!spawned) co_return;
        EXPECT_EQ(co_await f.turn(*spawned, "giant-stderr 100"), "said");
        EXPECT_EQ(co_await f.turn(*spawned, "giant-update 65"), "after");
        EXPECT_EQ(co_await f.turn(*spawned, "hello"), "ok");
        co_await f.shut_down(*spawned);
      },
      std::chrono::seconds(120));
}

}  // namespace
}  // namespace velkor::acp
