// The interactive coordinator run of a chat window against real agent
// programs: a scripted coordinator and working agents that commit in the
// project folder; its two UI events; the IPC command that runs it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/coordinator_session.h"
#include "handler/services.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "runner_fixture.h"
#include "support/temp_git_repo.h"
#include "workflow/commands/execution_commands.h"

namespace velkor::workflow {
namespace {

using namespace git::test_support;

// Runs the interactive coordinator loop on a temporary repository with real agent processes and
// checks what it leaves behind. A test scripts the coordinator's answers, starts a run, and then
// reads three records from the stage: the prompts the working agents got, the prompts the
// coordinator got, and the UI events. The workers and the initial commit are made in SetUp, so a
// test adds only the agents and answers that are special to it. The window label passed to a run
// comes back in its session keys and event payloads, which is how the tests tell whose run it was.
class InteractiveRun : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AGENTS();
    repo.write_file("README.md", "hello\n");
    repo.commit("initial");
    // The slug selects the agent; the second name is the one it signs its work with. The
    // coordinator sees neither, but a display name such as "Developer" or "Code reviewer".
    s.add_worker("developer", "Dev");
    s.add_worker("code-reviewer", "CR");
  }

  // Blocks until the whole run has ended, so a test that must act in the middle of a run has to
  // spawn the coroutine itself. Without a source the coordinator takes the first turn.
  VoidResult run(std::vector<std::string> slugs, std::optional<std::string> source = std::nullopt,
                 std::string window = "main") {
    return s.h.await(s.orch()->run_interactive_with_coordinator(
        "Sign work.txt", repo.path().string(), std::move(slugs), std::move(window),
        std::move(source), std::nullopt, std::nullopt));
  }

  // The "interactive:*" events, as {"name": payload}.
  std::vector<json> interactive_events() {
    std::vector<json> out;
    for (auto& e : s.take_events()) {
      // The inner braces hold a string and a value, so json builds an object with one key, not an
      // array.
      if (e.name.starts_with("interactive:")) out.push_back(json{{e.name, e.payload}});
    }
    // Taking the events also empties the record: a second call in the same test reports only what
    // came after the first.
    return out;
  }

  test::RunnerStage s;
  test::TempGitRepo repo;
};

TEST_F(InteractiveRun, SourceAgentFirstThenTheRoutedAgentsOneByOneThenAPause) {
  // Of the four names in the first answer two lead to a turn, "code reviewer" and "Developer".
  // With the source agent's turn that makes three work prompts.
  s.set_coordinator_answers(json::array(
      {"NEXT_AGENTS: code reviewer, Nobody, code-reviewer, Developer", "PAUSE: which greeting?"}));
  test::LogCapture logs;

  // The source is given in another case than its slug and must still be found.
  ASSERT_TRUE(run({"developer", "code-reviewer"}, "Code-Reviewer"));

  auto work = s.work_prompts();
  ASSERT_EQ(work.size(), 3u);
  EXPECT_EQ(work[0]["name"], "CR");  // the source agent, before any coordinator turn
  EXPECT_EQ(work[1]["name"], "CR");
  EXPECT_EQ(work[2]["name"], "Dev");
  // The source turn and the routed "code reviewer" share one session.
  EXPECT_EQ(work[0]["sessionId"], work[1]["sessionId"]);
  EXPECT_EQ(work[0]["cwd"], repo.path().string());
  // With no earlier turn the heading is left out altogether, not shown above an empty list.
  EXPECT_THAT(work[0]["text"].get<std::string>(), Not(HasSubstr("PREVIOUS_STEPS")));
  // Each turn sees the turns before it, under the names used for them.
  EXPECT_THAT(work[2]["text"].get<std::string>(),
              HasSubstr("== PREVIOUS_STEPS ==\n- Code reviewer: CR edited work.txt\n"
                        "- code reviewer: CR edited work.txt\n\n"));
  EXPECT_THAT(work[2]["text"].get<std::string>(), Not(HasSubstr("COMMIT INSTRUCTIONS")));

  auto prompts = s.coordinator_prompts();
  // One prompt per scripted answer: the source agent's turn costs no coordinator turn.
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_THAT(prompts[0], HasSubstr("== YOUR TASK ==\nSign work.txt\n\n== AVAILABLE_AGENTS ==\n"
                                    "Developer, Code reviewer\n"));
  EXPECT_THAT(prompts[0],
              HasSubstr("== COMPLETED_STEPS ==\n- Code reviewer: CR edited work.txt\n"));
  EXPECT_THAT(prompts[1], HasSubstr("- Developer: Dev edited work.txt\n"));

  // A pause ends the run too, so "done" must follow "paused", in this order.
  EXPECT_THAT(interactive_events(),
              ElementsAre(json{{"interactive:paused",
                                {{"windowLabel", "main"}, {"message", "which greeting?"}}}},
                          json{{"interactive:done", {{"windowLabel", "main"}}}}));
  EXPECT_TRUE(
      logs.contains("[interactive] Coordinator routed to 'Nobody' (not in list: "
                    "Developer, Code reviewer); skipping"));
  // "code-reviewer" matches no display name: a hyphen is not a blank.
  EXPECT_TRUE(logs.contains("[interactive] Coordinator routed to 'code-reviewer'"));
  // The sessions stay open for the window's own clean-up.
  for (const char* key : {"main:interactive-coordinator", "main:interactive-code-reviewer",
                          "main:interactive-developer"}) {
    EXPECT_TRUE(s.h.has_session(key)) << key;
  }
}

TEST_F(InteractiveRun, EndsWithoutATurnWhenNoAgentResolves) {
  test::LogCapture logs;
  // One slug has no definition and the other is refused as a name. The source is a real agent but
  // not among the resolved ones, so it gets no turn either, and the run still counts as a success.
  ASSERT_TRUE(run({"missing", "../developer"}, "developer"));
  EXPECT_THAT(interactive_events(),
              ElementsAre(json{{"interactive:done", {{"windowLabel", "main"}}}}));
  EXPECT_THAT(s.coordinator_prompts(), IsEmpty());
  EXPECT_THAT(s.work_prompts(), IsEmpty());
  EXPECT_TRUE(logs.contains(
      "[interactive] Skipping agent 'missing': Agent 'missing' not found in any agents directory"));
  EXPECT_TRUE(logs.contains(
      "[interactive] Skipping agent '../developer': Invalid agent name '../developer'"));

  // Here the worker and the source are both valid, so the empty work record below shows that a
  // missing coordinator fails the run before the source agent's turn.
  fs::remove(s.agents_dir / "co-ordinator.md");
  auto r = run({"developer"}, "developer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Coordinator agent not found: Agent 'co-ordinator' not found in any agents directory");
  EXPECT_THAT(interactive_events(), IsEmpty());
  EXPECT_THAT(s.work_prompts(), IsEmpty());
}

TEST_F(InteractiveRun, AFailedTurnEndsTheRunWithItsErrorAndNoEvent) {
  s.add_worker("tester", "Tester", {{"WORK_AGENT_CRASH", "1"}});
  s.set_coordinator_answers(json::array({"NEXT_AGENTS: Developer, Tester, Code reviewer"}));

  auto r = run({"developer", "tester", "code-reviewer"}, std::nullopt, "w7");

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ACP session 'w7:interactive-tester' disconnected before turn completed");
  EXPECT_THAT(interactive_events(), IsEmpty());
  auto work = s.work_prompts();
  // The crashed agent counts, as its prompt was recorded before it went down: Developer, then
  // Tester.
  ASSERT_EQ(work.size(), 2u);  // the third agent takes no turn
  EXPECT_EQ(work[1]["name"], "Tester");
}

TEST_F(InteractiveRun, TenRoundsEndTheRunNormally) {
  // The script's last answer is repeated once it runs out, so this single one routes to the
  // developer in every round until the limit of ten.
  s.set_coordinator_answers(json::array({"NEXT_AGENT: developer"}));

  ASSERT_TRUE(run({"developer"}));

  EXPECT_EQ(s.coordinator_prompts().size(), 10u);
  EXPECT_EQ(s.work_prompts().size(), 10u);
  EXPECT_THAT(interactive_events(),
              ElementsAre(json{{"interactive:done", {{"windowLabel", "main"}}}}));
}

TEST_F(InteractiveRun, TheCommandRunsItForTheCallingWindow) {
  test::CommandHarness c;
  c.manage(std::make_shared<handler::Services>(
      handler::Services{*s.h.acp, s.h.sink, s.orch(), std::make_shared<acp::RealAcpRunner>(),
                        [dir = s.agents_dir] { return dir; }}));
  c.manage(std::make_shared<remote::ActiveProjectState>());
  c.manage(std::make_shared<remote::WsClient>());
  register_execution_commands(c.registry());

  // The window is not part of the arguments: "side" is the caller's label, passed separately. A
  // blank binary name and a null model must both be accepted.
  auto r = c.run("run_interactive_with_coordinator",
                 {{"message", "Sign work.txt"},
                  {"cwd", repo.path().string()},
                  {"agentSlugs", {"developer"}},
                  {"sourceAgentId", "developer"},
                  {"defaultBinName", "  "},
                  {"defaultModelId", nullptr}},
                 "side");

  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  // The source agent's turn is the only one.
  EXPECT_EQ(s.work_prompts().size(), 1u);
  EXPECT_TRUE(s.h.has_session("side:interactive-developer"));
  EXPECT_THAT(interactive_events(),
              ElementsAre(json{{"interactive:done", {{"windowLabel", "side"}}}}));
}

// NEXT_AGENTS naming one agent 200 times: it takes one turn in that round.
TEST_F(InteractiveRun, AnAgentNamedManyTimesTakesOneTurnPerRound) {
  std::string names = "NEXT_AGENTS: Developer";
  for (int i = 1; i < 200; ++i) names += ", Developer";
  s.set_coordinator_answers(json::array({names, "NEXT_AGENT: done"}));

  ASSERT_TRUE(run({"developer"}));

  EXPECT_EQ(s.work_prompts().size(), 1u);
  // The second prompt is the next round, whose answer "done" ends the run.
  EXPECT_EQ(s.coordinator_prompts().size(), 2u);
}

// A stop of the window's orchestration while an agent works: the run takes
// no further turn, and the window hears "interactive:done" once.
TEST_F(InteractiveRun, AStopEndsTheRunWithNoFurtherTurnAndOneDoneEvent) {
  const auto hold = s.h.dir / "hold";
  s.add_worker("waiter", "Waiter", {{"WORK_AGENT_WAIT", hold.string()}});
  s.set_coordinator_answers(json::array({"NEXT_AGENT: waiter"}));
  // Spawned with a future instead of run(), which would block here until the agent was let go.
  auto running = boost::asio::co_spawn(
      s.h.executor(),
      s.orch()->run_interactive_with_coordinator("Sign work.txt", repo.path().string(), {"waiter"},
                                                 "main", std::nullopt, std::nullopt, std::nullopt),
      boost::asio::use_future);
  // The stop must arrive while the agent is in its turn; sent earlier, it could find no turn to
  // interrupt.
  test::RunnerStage::wait_for_file(hold.string() + ".seen");

  s.h.await(acp::acp_stop_orchestration_impl(*s.h.acp, s.h.sink, "main"));
  // Created only after the stop. Were the agent let go first, its turn could end normally and the
  // repeated answer would route to it again.
  std::ofstream(hold).close();
  auto r = test::wait_for(running);

  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(s.work_prompts().size(), 1u);
  EXPECT_EQ(s.coordinator_prompts().size(), 1u);
  EXPECT_THAT(interactive_events(),
              ElementsAre(json{{"interactive:done", {{"windowLabel", "main"}}}}));
}

}  // namespace
}  // namespace velkor::workflow
