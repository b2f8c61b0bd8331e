// The coordinator loop of a plan task against real agent programs: a
// scripted coordinator that answers from a script of routing replies, and
// working agents that edit work.txt and commit it in the task's worktree.
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "model/usage.h"
#include "runner_fixture.h"
#include "support/temp_git_repo.h"
#include "workflow/task_routing.h"

namespace velkor::workflow {
namespace {

namespace asio = boost::asio;
using namespace git::test_support;

// Gives each test a repository with one commit, a worktree on its own branch, a plan directory and
// three scripted workers. A test sets the coordinator's answers where it needs its own, stages an
// execution, runs the loop, and then reads the prompts, commits, events and stored task that the
// run left behind.
class CoordinatorLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AGENTS();
    repo.write_file("README.md", "hello\n");
    // The worktree's branch starts at this commit, so worktree_commits can list just what the
    // agents added after it.
    base = repo.commit("initial");
    repo.git({"worktree", "add", "-q", "-b", "task-t1", worktree.string()});
    fs::create_directories(plan_dir);
    std::ofstream(plan_dir / "plan.md") << "# Greeting plan\nEveryone signs work.txt.\n";
    std::ofstream(tasks_json) << R"({"phases": [{"tasks": [{"id": "t1", "status": "running"}]}]})";
    s.add_worker("developer", "Developer");
    s.add_worker("tester", "Tester");
    // The verdict test relies on this SUMMARY line, which holds both the verdict and the text of
    // the summary.
    s.add_worker("reviewer", "Reviewer",
                 {{"WORK_AGENT_REPLY", "Looked.\nSUMMARY: APPROVED — fine"}});
  }

  // A plan execution owning workflow execution `exec`, whose task "t1"
  // runs in the worktree with these agents.
  void stage(const std::string& exec, std::vector<model::AgentType> agents, bool owned = true) {
    auto orch = s.orch();
    // The plan id is derived from the execution id, so a test can stage several executions side by
    // side. With owned set to false the plan is still created, but nothing links it to the
    // execution.
    const std::string plan_id = "plan-" + exec;
    auto plan = model::PlanExecution::create(plan_id, (plan_dir / "plan.md").string(),
                                             "Greeting plan", repo.path().string());
    model::PlanTask task;
    task.task_id = "t1";
    task.title = "Sign work.txt";
    task.worktree_path = worktree.string();
    plan.tasks["t1"] = task;
    ASSERT_TRUE(s.h.await(orch->plan_store->create_plan(plan)));
    if (owned) {
      ASSERT_TRUE(s.h.await(orch->plan_store->set_workflow_for_task(plan_id, "t1", exec)));
    }
    ASSERT_TRUE(s.h.await(orch->task_store->create_execution(exec, "Greeting plan")));
    ASSERT_TRUE(s.h.await(orch->task_store->add_task(
        exec, model::TaskExecution::create({.id = "t1",
                                            .title = "Sign work.txt",
                                            .description = "Add your line.",
                                            .agents = agents}))));
  }
  // The usual team. The Coordinator is in the list but is not offered as a choice: the prompts
  // name only Developer and Tester as available.
  void stage(const std::string& exec) {
    stage(exec, {model::AgentType::custom("Coordinator"), model::AgentType::developer(),
                 model::AgentType::tester()});
  }

  // The loop's outcome with the message its error shows.
  VoidResult run(const std::string& exec) {
    // The kind of error is dropped here, so a test that must tell a stop from a failure calls the
    // loop itself.
    CoordinatorLoopResult r = s.h.await(s.orch()->run_coordinator_loop(exec, "t1"));
    if (!r) return Err(r.error().message);
    return {};
  }

  model::TaskExecution task(const std::string& exec) {
    // A missing task is reported as a test failure and replaced by an empty one, so the caller's
    // checks go on without reading an empty optional.
    auto t = s.h.await(s.orch()->task_store->get_task(exec, "t1"));
    EXPECT_TRUE(t.has_value());
    return t.value_or(model::TaskExecution{});
  }
  static model::AgentStatus status_of(const model::TaskExecution& t, const model::AgentType& type) {
    for (const auto& a : t.agent_executions) {
      if (a.agent_type == type) return a.status;
    }
    // The returned status is only a filler, as the test has already failed by this point.
    ADD_FAILURE() << "no agent " << type.debug_text();
    return model::AgentStatus::Waiting;
  }
  // "<entry type>:<content>" of the agent's conversation.
  static std::vector<std::string> conversation_of(const model::TaskExecution& t,
                                                  const model::AgentType& type) {
    std::vector<std::string> out;
    for (const auto& a : t.agent_executions) {
      if (a.agent_type != type) continue;
      for (const auto& e : a.conversation_entries) {
        out.push_back(std::string(name_of(e->entry_type)) + ":" + e->content);
      }
    }
    return out;
  }
  std::vector<std::string> worktree_commits() {
    // Oldest commit first, so the order in which agents committed can be compared directly.
    auto out =
        repo.git({"-C", worktree.string(), "log", "--reverse", "--format=%s", base + "..HEAD"});
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::vector<std::string> types_of(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }
  // Returns the "data" part of the matching events, without the type, in the order they were
  // emitted.
  static std::vector<json> of_type(const std::vector<json>& events, const std::string& type) {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e["data"]);
    }
    return out;
  }
  json read_tasks_json() { return json::parse(std::ifstream(tasks_json)); }

  test::RunnerStage s;
  test::TempGitRepo repo;
  std::string base;
  // These paths are built from the stage's directory and from each other, so s must stay declared
  // before them and plan_dir before tasks_json.
  fs::path worktree = s.h.dir / "wt";
  fs::path plan_dir = s.h.dir / "plan";
  fs::path tasks_json = plan_dir / "tasks.json";
};

TEST_F(CoordinatorLoop, DoneInRoundOneRunsNoAgentAndRecordsTheSessions) {
  // Installed before the run so that the coordinator's turn is counted. The count is looked up
  // below by session key.
  s.h.acp->usage_map = std::make_shared<model::WorkflowUsageMap>();
  stage("e1");
  test::LogCapture logs;

  ASSERT_TRUE(run("e1"));

  // No answers are set in this test, and the conversation below shows that the coordinator then
  // replies "NEXT_AGENT: done". The loop therefore ends before a worker is asked.
  EXPECT_TRUE(s.work_prompts().empty());
  auto prompts = s.coordinator_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_THAT(prompts[0], HasSubstr("== FULL PLAN ==\n# Greeting plan\nEveryone signs work.txt."));
  EXPECT_THAT(prompts[0], HasSubstr("== YOUR TASK ==\nSign work.txt\nAdd your line."));
  EXPECT_THAT(prompts[0], HasSubstr("== AVAILABLE_AGENTS ==\nDeveloper, Tester\n"));
  EXPECT_THAT(prompts[0], HasSubstr("== COMPLETED_STEPS ==\n(none)"));

  auto t = task("e1");
  EXPECT_EQ(status_of(t, model::AgentType::custom("Coordinator")), model::AgentStatus::Completed);
  EXPECT_EQ(t.current_agent_index, 0u);
  EXPECT_THAT(conversation_of(t, model::AgentType::custom("Coordinator")),
              ElementsAre("CoordinatorMessage:NEXT_AGENT: done"));
  EXPECT_EQ(s.h.acp->usage_map->turns_for("workflow-e1-t1-coordinator"), 1u);

  // The warm-up started every agent's session; all of them are recorded.
  const json sessions = read_tasks_json()["phases"][0]["tasks"][0]["sessions"];
  for (const char* key : {"coordinator", "developer", "tester"}) {
    ASSERT_TRUE(sessions.contains(key)) << key << " in " << sessions;
  }
  EXPECT_EQ(sessions["developer"], s.h.handle("workflow-e1-t1-developer").session_id);
  EXPECT_EQ(sessions["coordinator"], s.h.handle("workflow-e1-t1-coordinator").session_id);

  auto events = s.take_workflow_events();
  // Three sessions are recorded above, but only two ready events are expected.
  EXPECT_THAT(types_of(events), ElementsAre("AgentReady", "AgentReady"));
  EXPECT_TRUE(logs.contains(
      "[Coordinator] Round 1 for task t1: asking coordinator (available: Developer, Tester)"));
  EXPECT_TRUE(logs.contains("[Coordinator] Round 1 decision: Done"));
}

TEST_F(CoordinatorLoop, AnAnswerThatIsNotDoneEndsTheLoopWithItsReason) {
  struct Case {
    json answer;
    std::string error;
  };
  // An explicit pause keeps its question as the reason. A reply without a routing token is quoted
  // in the message. A turn that fails leaves an empty raw response, and the failure text itself
  // does not appear.
  const Case cases[] = {
      {"PAUSE: which greeting?", "Coordinator paused: which greeting?"},
      {"I am not sure.",
       "Coordinator paused: Coordinator did not emit a routing token. Raw response: I am not "
       "sure."},
      {{{"fail", "model overloaded"}},
       "Coordinator paused: Coordinator did not emit a routing token. Raw response: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The ids p0, p1 and p2 give each case its own execution and so its own session keys.
    const std::string exec = "p" + std::to_string(n++);
    s.set_coordinator_answers(json::array({c.answer}));
    stage(exec);
    auto r = run(exec);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // None of these endings counts as completion, so the coordinator is left as Running.
    EXPECT_EQ(status_of(task(exec), model::AgentType::custom("Coordinator")),
              model::AgentStatus::Running);
  }
  EXPECT_TRUE(s.work_prompts().empty());
}

TEST_F(CoordinatorLoop, TwoAgentsOfOneRoundWorkAtOnceOnTheSameSummaries) {
  // The Developer waits for the Tester's commit: taken one after the other,
  // in the order named, the round would never end.
  const fs::path tester_done = s.h.dir / "tester-done";
  // These calls replace the plain workers from SetUp. The Tester creates the file that the
  // Developer waits for.
  s.add_worker("developer", "Developer", {{"WORK_AGENT_WAIT", tester_done.string()}});
  s.add_worker("tester", "Tester", {{"WORK_AGENT_TOUCH", tester_done.string()}});
  s.set_coordinator_answers(json::array({"NEXT_AGENTS: Developer, Tester", "NEXT_AGENT: done"}));
  stage("e2");
  // Empties the event record, so the list expected below covers the run alone.
  s.take_events();

  ASSERT_TRUE(run("e2"));

  // The Developer is named first but commits second, which is possible only if both turns were
  // open at the same time.
  EXPECT_THAT(worktree_commits(), ElementsAre("Tester: edit work.txt", "Developer: edit work.txt"));
  auto work = s.work_prompts();
  ASSERT_EQ(work.size(), 2u);
  // Both prompts are built from the summaries known when the round began, which were none. The
  // Developer therefore sees nothing of the Tester's work, although it was committed first.
  for (const auto& p : work) {
    EXPECT_EQ(p["cwd"], worktree.string());
    EXPECT_THAT(p["text"].get<std::string>(), Not(HasSubstr("PREVIOUS_STEPS")));
  }
  auto prompts = s.coordinator_prompts();
  ASSERT_EQ(prompts.size(), 2u);
  // The next round lists the summaries in the order the agents were named, not the order they
  // finished.
  EXPECT_THAT(prompts[1],
              HasSubstr("== COMPLETED_STEPS ==\n- Developer: Developer edited work.txt\n"
                        "- Tester: Tester edited work.txt\n"));

  auto events = s.take_workflow_events();
  // Both switches come before either completion, because the agents of a round are started
  // together.
  EXPECT_THAT(types_of(events), ElementsAre("AgentReady", "AgentReady", "AgentSwitch",
                                            "AgentSwitch", "AgentCompleted", "AgentCompleted"));
  auto completed = of_type(events, "AgentCompleted");
  // Selection order, although the Tester finished first.
  EXPECT_EQ(completed[0]["agent_type"], "Developer");
  EXPECT_EQ(completed[0]["output_summary"], "Developer edited work.txt");
  // Only a reviewer's turn yields a verdict; for other agents the field is null.
  EXPECT_EQ(completed[0]["review_verdict"], nullptr);
  EXPECT_EQ(completed[1]["agent_type"], "Tester");
  EXPECT_EQ(of_type(events, "AgentSwitch")[0]["from_agent"], "Custom(\"Coordinator\")");

  auto t = task("e2");
  EXPECT_EQ(status_of(t, model::AgentType::developer()), model::AgentStatus::Completed);
  EXPECT_EQ(status_of(t, model::AgentType::tester()), model::AgentStatus::Completed);
  EXPECT_THAT(conversation_of(t, model::AgentType::tester()),
              ElementsAre(HasSubstr("AgentPrompt:== FULL PLAN =="),
                          "Result:Edited work.txt.\nSUMMARY: Tester edited work.txt"));
}

TEST_F(CoordinatorLoop, RejectedRoutingIsFedBackAndCaseInsensitiveNamesRun) {
  // Round one names only an unknown agent, so nobody runs and the coordinator is asked again.
  // Round two mixes a known agent in lower case with an unknown one: the known one runs and the
  // other is skipped. Round three ends the loop.
  s.set_coordinator_answers(
      json::array({"NEXT_AGENT: QA", "NEXT_AGENTS: developer, QA", "NEXT_AGENT: done"}));
  stage("e3");
  test::LogCapture logs;
  s.take_events();

  ASSERT_TRUE(run("e3"));

  auto prompts = s.coordinator_prompts();
  ASSERT_EQ(prompts.size(), 3u);
  // The rejection is passed to the coordinator as a completed step of "system", and it stays in
  // the list for later rounds.
  const std::string rejection =
      "- system: Routing rejected: QA is not available for this task. Choose ONLY from: "
      "Developer, Tester.\n";
  EXPECT_THAT(prompts[1], HasSubstr(rejection));
  // The second round's stray name is only logged.
  EXPECT_THAT(prompts[2], HasSubstr(rejection + "- Developer: Developer edited work.txt\n\n"));
  auto work = s.work_prompts();
  // Three rounds lead to a single turn: none in the first, the Developer's in the second and none
  // in the last.
  ASSERT_EQ(work.size(), 1u);
  // The prompt names the agent as the coordinator wrote it.
  EXPECT_THAT(work[0]["text"].get<std::string>(), HasSubstr("== COMMIT INSTRUCTIONS =="));
  EXPECT_THAT(types_of(s.take_workflow_events()),
              ElementsAre("AgentReady", "AgentReady", "AgentSwitch", "AgentCompleted"));
  EXPECT_TRUE(logs.contains("[Coordinator] Round 1 decision: Next([\"QA\"])"));
  EXPECT_TRUE(
      logs.contains("[Coordinator] routed to 'QA' which is not in this task's agent list "
                    "(Developer, Tester); skipping"));
  EXPECT_TRUE(
      logs.contains("[Coordinator] Routing rejected: QA is not available for this task. "
                    "Choose ONLY from: Developer, Tester. Re-asking."));
}

TEST_F(CoordinatorLoop, AnAgentNamedTwiceInOneRoundTakesOneTurn) {
  // The names differ in case as well as being repeated, so duplicates must be found by the agent
  // they resolve to and not by their spelling.
  s.set_coordinator_answers(
      json::array({"NEXT_AGENTS: Developer, developer, Developer", "NEXT_AGENT: done"}));
  stage("e4");
  s.take_events();

  ASSERT_TRUE(run("e4"));

  EXPECT_EQ(s.work_prompts().size(), 1u);
  EXPECT_THAT(worktree_commits(), ElementsAre("Developer: edit work.txt"));
  EXPECT_THAT(types_of(s.take_workflow_events()),
              ElementsAre("AgentReady", "AgentReady", "AgentSwitch", "AgentCompleted"));
  auto prompts = s.coordinator_prompts();
  ASSERT_EQ(prompts.size(), 2u);
  // The blank line right after the entry shows that the summary was added once and not three
  // times.
  EXPECT_THAT(prompts[1],
              HasSubstr("== COMPLETED_STEPS ==\n- Developer: Developer edited work.txt\n\n"));
}

TEST_F(CoordinatorLoop, ThirtyTwoRoundsWithoutDoneFail) {
  // The script holds one answer but is asked 32 times, so its last answer is repeated for as long
  // as the loop keeps asking.
  s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer"}));
  stage("e5");

  auto r = run("e5");

  ASSERT_FALSE(r);
  // The limit counts coordinator rounds, and the error comes only after the last permitted round
  // has run its agent.
  EXPECT_EQ(r.error(), "Coordinator did not return 'done' within 32 rounds");
  EXPECT_EQ(s.coordinator_prompts().size(), 32u);
  // The 32nd round's agent still ran.
  EXPECT_EQ(s.work_prompts().size(), 32u);
  EXPECT_EQ(worktree_commits().size(), 32u);
}

TEST_F(CoordinatorLoop, AnAgentFailingMidRoundEndsTheLoopAfterTheRoundsTurns) {
  // The Reviewer commits after the Developer: two commits at once in one
  // worktree would trip over git's index lock.
  const fs::path developer_done = s.h.dir / "developer-done";
  s.add_worker("developer", "Developer", {{"WORK_AGENT_TOUCH", developer_done.string()}});
  s.add_worker("tester", "Tester", {{"WORK_AGENT_CRASH", "1"}});
  s.add_worker("reviewer", "Reviewer", {{"WORK_AGENT_WAIT", developer_done.string()}});
  // Results are handled in this order: the Developer's is recorded, the Tester's fails, and the
  // Reviewer's is never reached. The statuses and events below follow from that.
  s.set_coordinator_answers(json::array({"NEXT_AGENTS: Developer, Tester, Reviewer"}));
  stage("e6", {model::AgentType::custom("Coordinator"), model::AgentType::developer(),
               model::AgentType::tester(), model::AgentType::reviewer()});
  s.take_events();

  auto r = run("e6");

  ASSERT_FALSE(r);
  // The message names the session by its key, which is made of the execution id, the task id and
  // the agent's slug.
  EXPECT_EQ(r.error(), "ACP session 'workflow-e6-t1-tester' disconnected before turn completed");
  auto t = task("e6");
  EXPECT_EQ(status_of(t, model::AgentType::developer()), model::AgentStatus::Completed);
  EXPECT_EQ(status_of(t, model::AgentType::tester()), model::AgentStatus::Running);
  // Its turn ran (and its work stays), but its result comes after the failure.
  EXPECT_EQ(status_of(t, model::AgentType::reviewer()), model::AgentStatus::Running);
  // The prompt was recorded when the turn began. No Result entry follows, because recording
  // stopped at the Tester's failure.
  EXPECT_THAT(conversation_of(t, model::AgentType::reviewer()),
              ElementsAre(HasSubstr("AgentPrompt:")));
  EXPECT_EQ(s.work_prompts().size(), 3u);
  // One commit each from the Developer and the Reviewer; the Tester crashed without making one.
  EXPECT_EQ(worktree_commits().size(), 2u);
  auto completed = of_type(s.take_workflow_events(), "AgentCompleted");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["agent_type"], "Developer");
  // The failure ends the loop at once, so the coordinator gets no second round in which to choose
  // another agent.
  EXPECT_EQ(s.coordinator_prompts().size(), 1u);
}

TEST_F(CoordinatorLoop, AReviewerGetsAVerdict) {
  s.set_coordinator_answers(json::array({"NEXT_AGENT: Reviewer", "NEXT_AGENT: done"}));
  // This list names no Coordinator, yet the loop still asks one for its routing, so the entry is
  // not required.
  stage("e7", {model::AgentType::developer(), model::AgentType::reviewer()});
  s.take_events();

  ASSERT_TRUE(run("e7"));

  auto completed = of_type(s.take_workflow_events(), "AgentCompleted");
  ASSERT_EQ(completed.size(), 1u);
  // The worker replied "SUMMARY: APPROVED — fine". The verdict is the keyword alone, while the
  // summary keeps the whole text after the label.
  EXPECT_EQ(completed[0]["review_verdict"], "APPROVED");
  EXPECT_EQ(completed[0]["output_summary"], "APPROVED — fine");
  EXPECT_THAT(s.work_prompts()[0]["text"].get<std::string>(),
              HasSubstr("== SUMMARY FORMAT FOR REVIEWER =="));
}

TEST_F(CoordinatorLoop, AStopDuringARoundLetsTheRunningTurnFinishAndTakesNoOther) {
  const fs::path release = s.h.dir / "release";
  s.add_worker("developer", "Developer", {{"WORK_AGENT_WAIT", release.string()}});
  // The second answer would end the loop successfully, so the error below can only come from the
  // stop.
  s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
  stage("e8");
  auto orch = s.orch();
  test::LogCapture logs;
  // Started in the background rather than through run, which blocks until the loop ends, because
  // the test has to act in the middle of a turn.
  std::future<CoordinatorLoopResult> loop =
      asio::co_spawn(s.h.executor(), orch->run_coordinator_loop("e8", "t1"), asio::use_future);

  // The order matters. The ".seen" file shows that the worker is already waiting in its turn, so
  // the stop falls inside the round. Only after the stop is the release file created, which lets
  // the turn finish.
  test::RunnerStage::wait_for_file(release.string() + ".seen");
  orch->cancel_execution("e8");
  std::ofstream(release).close();
  auto r = test::wait_for(loop);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, execution_stopped_message("e8"));
  // The kind lets a caller tell a requested stop from a failure without comparing message texts.
  EXPECT_EQ(r.error().kind, CoordinatorLoopError::Kind::stopped);
  EXPECT_EQ(s.coordinator_prompts().size(), 1u);
  EXPECT_FALSE(logs.contains("Round 2 for task t1"));
  // The turn that was running is not thrown away: its commit stays and its agent is recorded as
  // Completed.
  EXPECT_THAT(worktree_commits(), ElementsAre("Developer: edit work.txt"));
  EXPECT_EQ(status_of(task("e8"), model::AgentType::developer()), model::AgentStatus::Completed);
}

TEST_F(CoordinatorLoop, PreparationFailuresTouchNoSession) {
  struct Case {
    std::string exec;
    std::vector<model::AgentType> agents;
    bool owned;
    std::string error;
  };
  // The cases fail at different checks: no owning plan, no agent left once both spellings of the
  // coordinator are set aside, an agent without a definition, and an invalid agent name. In the
  // third case the Developer could be loaded, but its session must not start while another agent
  // is missing.
  const std::vector<Case> cases = {
      {"f1",
       {model::AgentType::developer()},
       false,
       "Workflow is not owned by a plan execution; coordinator loop only runs inside a plan"},
      {"f2",
       {model::AgentType::custom("Coordinator"), model::AgentType::custom("CO-ORDINATOR")},
       true,
       "Task has no YAML agents to run"},
      {"f3",
       {model::AgentType::developer(), model::AgentType::custom("QA")},
       true,
       "Failed to load agent 'qa': Agent 'qa' not found in any agents directory"},
      // The slug would name a file outside the agents directories.
      {"f4",
       {model::AgentType::custom("../developer")},
       true,
       "Failed to load agent '../developer': Invalid agent name '../developer'"},
  };
  for (const auto& c : cases) {
    stage(c.exec, c.agents, c.owned);
    auto r = run(c.exec);
    ASSERT_FALSE(r) << c.exec;
    EXPECT_EQ(r.error(), c.error);
  }
  // The file stays removed for the rest of the test, so this case comes last. Its worker is valid,
  // which leaves the coordinator's own definition as the only thing that can fail.
  fs::remove(s.agents_dir / "co-ordinator.md");
  stage("f5", {model::AgentType::developer()});
  auto r = run("f5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to load coordinator agent: Agent 'co-ordinator' not found in any agents "
            "directory");

  EXPECT_TRUE(s.coordinator_prompts().empty());
  // The session map is read under its mutex, as it is shared with the code running on the
  // executor. It must be empty after all five failures, which shows that preparation is finished
  // before the warm-up starts a session.
  std::lock_guard lock(s.h.acp->sessions->mutex);
  EXPECT_TRUE(s.h.acp->sessions->value.empty());
}

}  // namespace
}  // namespace velkor::workflow
