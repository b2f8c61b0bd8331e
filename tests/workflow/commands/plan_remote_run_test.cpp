// The ten-task plan of the local end-to-end run, driven through the plan
// commands from a local window (this process's orchestrator) and from a
// remote window (the real daemon executable, over a WebSocket), each on a
// repository and plan folder of its own made alike: both must leave the same
// tasks.json (ids, session ids and paths aside) and the same history.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "handler/services.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "workflow/commands/execution_commands.h"
#include "workflow/commands/plan_controller_commands.h"
#include "workflow/runner_fixture.h"

namespace velkor::workflow {
namespace {

using namespace git::test_support;

// Phases one to four; f and g clash on shared.txt.
const json kShopRecords = json::parse(R"([
  {"id": "a", "title": "Task a", "agent": "developer", "depends_on": []},
  {"id": "b", "title": "Task b", "agent": "developer", "depends_on": []},
  {"id": "j", "title": "Task j", "agent": "developer", "depends_on": []},
  {"id": "c", "title": "Task c", "agent": "developer", "depends_on": ["a"]},
  {"id": "d", "title": "Task d", "agent": "developer", "depends_on": ["a"]},
  {"id": "f", "title": "Task f", "agent": "developer", "depends_on": ["b"]},
  {"id": "g", "title": "Task g", "agent": "developer", "depends_on": ["b"]},
  {"id": "e", "title": "Task e", "agent": "developer", "depends_on": ["c", "d"]},
  {"id": "h", "title": "Task h", "agent": "developer", "depends_on": ["e", "f", "g"]},
  {"id": "i", "title": "Task i", "agent": "developer", "depends_on": ["h"]}
])");

// One side's repository and plan folder "Shop".
struct Side {
  explicit Side(const fs::path& root) : folder(root / "Shop") {
    repo.write_file("README.md", "shop\n");
    repo.commit("initial");
    fs::create_directories(folder);
    std::ofstream(folder / "tasks.json") << json{{"phases", {{{"tasks", kShopRecords}}}}}.dump(2);
  }
  json create_args() const {
    return {{"planPath", (folder / "plan.md").string()},
            {"tasks", kShopRecords},
            {"cwd", repo.path().string()},
            {"limits", {{"max_concurrent_tasks", 10}, {"task_timeout_secs", 600}}},
            {"baseBranch", "main"}};
  }
  std::string git(const std::vector<std::string>& args) { return repo.git(args); }
  bool done() {
    std::ifstream in(folder / "tasks.json");
    std::stringstream text;
    text << in.rdbuf();
    const json file = json::parse(text.str(), nullptr, false);
    if (file.is_discarded()) return false;
    for (const auto& task : file["phases"][0]["tasks"]) {
      if (task.value("status", "") != "completed") return false;
    }
    std::istringstream list(git({"worktree", "list"}));
    int worktrees = 0;
    for (std::string line; std::getline(list, line);) ++worktrees;
    return worktrees == 1;
  }
  // tasks.json with this side's ids, session ids and paths put in words.
  std::string normalised_tasks_json() {
    std::string text = bytes_of(folder / "tasks.json");
    text = std::regex_replace(text, std::regex(repo.path().string()), "<repo>");
    text = std::regex_replace(text, std::regex("exec-[0-9a-f-]{36}"), "<exec>");
    text = std::regex_replace(text, std::regex("\"w-Developer-[0-9]+\""), "\"<session>\"");
    text = std::regex_replace(text, std::regex("\"(coordinator)\": \"[^\"]+\""),
                              "\"$1\": \"<session>\"");
    return text;
  }

  test::TempGitRepo repo;
  fs::path folder;
};

class PlanOnBothSides : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AGENTS();
    const test::AgentEnv env = {{"WORK_AGENT_FILE", "{dir}.txt"},
                                {"WORK_AGENT_SHARED", "task_f,task_g"},
                                {"WORK_AGENT_NAME", "Developer"}};
    const std::string worker = s.script("developer", "work_agent.mjs", env);
    s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
    s.write_agent_file("developer", worker);
    // The daemon finds the same agents in its HOME.
    const fs::path daemon_agents = daemon.home() / ".claude" / "agents";
    fs::create_directories(daemon_agents);
    for (const auto& entry : fs::directory_iterator(s.agents_dir)) {
      fs::copy_file(entry.path(), daemon_agents / entry.path().filename());
    }

    orchestrator = s.orch();
    h.manage(std::make_shared<handler::Services>(
        handler::Services{*s.h.acp, s.h.sink, orchestrator, std::make_shared<acp::RealAcpRunner>(),
                          [this] { return s.agents_dir; }}));
    h.manage(projects);
    h.manage(client);
    register_execution_commands(h.registry());
    register_plan_controller_commands(h.registry());
    projects->set_remote("remote", {root.path().string(), root.path().string()});
  }

  void run_plan(Side& side, const std::string& window) {
    auto id = h.run("create_plan_execution", side.create_args(), window);
    ASSERT_TRUE(id) << id.error();
    auto started = h.run("start_plan_execution", {{"planExecutionId", *id}}, window);
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 18000 && !side.done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(side.done()) << window << ": the plan did not finish";
  }

  test::RunnerStage s;
  test::TempHome home;
  test::CommandHarness h;
  std::shared_ptr<WorkflowOrchestrator> orchestrator;
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
  git::test_support::EngineGitEnv git_env;
  test::DaemonProcess daemon;
  test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};
  test::TempDir root;
};

TEST_F(PlanOnBothSides, TheDaemonRunsThePlanAsThisProcessDoes) {
  Side local(root.path() / "local");
  Side remote(root.path() / "remote");
  run_plan(local, "local");
  run_plan(remote, "remote");

  EXPECT_EQ(local.normalised_tasks_json(), remote.normalised_tasks_json());
  // Merges land in the order the tasks finish, which differs between runs:
  // the commits are compared as a set, the files exactly (shared.txt holds
  // both clashing lines in the order the two merges came).
  auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> log = {"log", "--format=%s", "plan/Shop"};
  EXPECT_EQ(sorted_lines(local.git(log)), sorted_lines(remote.git(log)));
  auto files_but_shared = [&](Side& side) {
    std::vector<std::string> out = sorted_lines(side.git({"ls-tree", "-r", "plan/Shop"}));
    std::erase_if(out, [](const std::string& line) { return line.ends_with("\tshared.txt"); });
    return out;
  };
  EXPECT_EQ(files_but_shared(local), files_but_shared(remote));
  EXPECT_EQ(sorted_lines(local.git({"show", "plan/Shop:shared.txt"})),
            sorted_lines(remote.git({"show", "plan/Shop:shared.txt"})));
  EXPECT_EQ(local.git({"branch", "--format=%(refname:short)"}),
            remote.git({"branch", "--format=%(refname:short)"}));
}

}  // namespace
}  // namespace velkor::workflow
