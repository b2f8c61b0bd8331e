// Two processes of one user, with one HOME, over one repository: this
// process's orchestrator (a local window) and the real daemon executable (a
// remote window, over a WebSocket). The daemon's task creation is held in
// the user's post-checkout hook, so it holds the plan folder and the
// repository's creation lock while the other process tries its commands;
// then the daemon is killed outright in that hook and started again.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "handler/services.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/process_table.h"
#include "support/real_daemon.h"
#include "support/run_binary.h"
#include "support/sibling_processes.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "workflow/commands/execution_commands.h"
#include "workflow/commands/plan_controller_commands.h"
#include "workflow/commands/view_commands.h"
#include "workflow/plan_folder_lock.h"
#include "workflow/runner_fixture.h"

namespace velkor::workflow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

const json kRecords = json::parse(R"([
  {"id": "a", "title": "Task a", "agent": "developer", "depends_on": []}
])");

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PlanFolderAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AGENTS();
    s.write_agent_file("developer",
                       s.script("developer", "work_agent.mjs", {{"WORK_AGENT_NAME", "Developer"}}));
    s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
    const fs::path daemon_agents = home.path() / ".claude" / "agents";
    fs::create_directories(daemon_agents);
    for (const auto& entry : fs::directory_iterator(s.agents_dir)) {
      fs::copy_file(entry.path(), daemon_agents / entry.path().filename());
    }
    h.manage(std::make_shared<handler::Services>(
        handler::Services{*s.h.acp, s.h.sink, s.orch(), std::make_shared<acp::RealAcpRunner>(),
                          [this] { return s.agents_dir; }}));
    h.manage(projects);
    h.manage(client);
    register_execution_commands(h.registry());
    register_plan_controller_commands(h.registry());
    register_view_commands(h.registry());
    projects->set_remote("remote", {root.path().string(), root.path().string()});

    repo.write_file("README.md", "shop\n");
    repo.commit("initial");
    // The user's hook holds the checkout of a task worktree of the plan
    // "Shop" while `hang` exists, after saying which processes it and its
    // git are.
    const fs::path hook = repo.path() / ".git" / "hooks" / "post-checkout";
    test::write_shell_script(hook,
                             "case \"$(pwd -P)\" in */worktrees/Shop/*)\n"
                             "  if [ -e '" +
                                 hang.string() +
                                 "' ]; then\n"
                                 "    echo \"$$ $PPID\" > '" +
                                 seen.string() +
                                 ".tmp'\n"
                                 "    mv '" +
                                 seen.string() + ".tmp' '" + seen.string() +
                                 "'\n"
                                 "    while [ -e '" +
                                 hang.string() +
                                 "' ]; do sleep 0.05; done\n"
                                 "  fi;;\n"
                                 "esac\n"
                                 "exit 0\n");
    std::ofstream(hang) << "";
  }

  fs::path make_folder(const std::string& title) {
    const fs::path folder = root.path() / title;
    fs::create_directories(folder);
    std::ofstream(folder / "tasks.json") << json{{"phases", {{{"tasks", kRecords}}}}}.dump(2);
    return folder;
  }

  json create_args(const fs::path& folder) const {
    return {{"planPath", (folder / "plan.md").string()},
            {"tasks", kRecords},
            {"cwd", repo.path().string()},
            {"limits", {{"max_concurrent_tasks", 10}, {"task_timeout_secs", 600}}},
            {"baseBranch", "main"}};
  }

  std::string start(const fs::path& folder, const std::string& window) {
    auto id = h.run("create_plan_execution", create_args(folder), window);
    EXPECT_TRUE(id) << id.error();
    auto started = h.run("start_plan_execution", {{"planExecutionId", *id}}, window);
    EXPECT_TRUE(started) << started.error();
    return *id;
  }

  // The hook and its git, once the hook holds the daemon's creation.
  std::pair<pid_t, pid_t> held_in_hook() {
    test::RunnerStage::wait_for_file(seen);
    pid_t hook = 0;
    pid_t git = 0;
    std::istringstream(bytes_of(seen)) >> hook >> git;
    return {hook, git};
  }

  static bool all_done(const fs::path& folder) {
    const json file = json::parse(bytes_of(folder / "tasks.json"), nullptr, false);
    if (file.is_discarded()) return false;
    for (const auto& task : file["phases"][0]["tasks"]) {
      if (task.value("status", "") != "completed") return false;
    }
    return true;
  }

  // What the other process must leave as it is: the plan folder's files,
  // every ref, the worktrees and the checkout's state.
  std::string repository_state(const fs::path& folder) {
    std::string out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      out += entry.path().filename().string() + ":" + bytes_of(entry.path()) + "\n";
    }
    out += repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    out += repo.git({"worktree", "list", "--porcelain"});
    out += repo.git({"status", "--porcelain=v1", "--branch"});
    return out;
  }

  test::RunnerStage s;
  test::CommandHarness h;
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
  git::test_support::EngineGitEnv git_env;
  // The one HOME of both processes (after the git settings, which set one).
  test::TempHome home;
  test::DaemonProcess daemon{test::DaemonProcessOptions{.home = home.path(), .env = {}}};
  test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};
  test::TempDir root;
  test::TempGitRepo repo;
  fs::path hang = root.path() / "hang";
  fs::path seen = root.path() / "hook.seen";
};

// While the daemon runs the plan folder, every command of this process over
// it is refused with the holder's pid and changes nothing; once the daemon
// is killed in the middle of a creation (the hook holding it), a new daemon
// runs the plan at once, and the folder is free again when it has ended.
TEST_F(PlanFolderAcrossProcesses, AnotherProcessIsRefusedUntilTheHolderDies) {
  const fs::path folder = make_folder("Shop");
  start(folder, "remote");
  const auto [hook, git] = held_in_hook();

  auto here = h.run("create_plan_execution", create_args(folder), "local");
  ASSERT_TRUE(here) << here.error();
  const std::string before = repository_state(folder);
  const std::string refusal =
      "this plan is running in another window of Velkor Drom, pid " + std::to_string(daemon.pid());
  for (const char* command :
       {"start_plan_execution", "stop_plan_execution", "pause_plan_execution",
        "cleanup_plan_artifacts", "resume_plan_execution", "rerun_plan_execution_from_start"}) {
    SCOPED_TRACE(command);
    auto refused = h.run(command, {{"planExecutionId", *here}}, "local");
    ASSERT_FALSE(refused) << refused->dump();
    EXPECT_EQ(refused.error(), refusal);
  }
  // A folder of the same name elsewhere takes the daemon's plan branch and
  // worktree folder: its start is refused too.
  auto twin = h.run("create_plan_execution", create_args(make_folder("drafts/Shop")), "local");
  ASSERT_TRUE(twin) << twin.error();
  auto occupied = h.run("start_plan_execution", {{"planExecutionId", *twin}}, "local");
  ASSERT_FALSE(occupied) << occupied->dump();
  EXPECT_EQ(occupied.error(),
            "A plan on the plan branch plan/Shop of this repository is running in another window "
            "of Velkor Drom, pid " +
                std::to_string(daemon.pid()) +
                ": stop it there first, or give this plan's folder another name");
  EXPECT_EQ(repository_state(folder), before);
  auto status = h.run("get_plan_execution_status", {{"planExecutionId", *here}}, "local");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["status"], "Initializing");

  // Killed outright inside the hook; the hook and its git go too.
  daemon.end_with(SIGKILL);
  fs::remove(hang);
  ::kill(hook, SIGKILL);
  ::kill(git, SIGKILL);
  for (int i = 0; i < 6000 && !(test::process_ended(hook) && test::process_ended(git)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(test::process_ended(hook) && test::process_ended(git));

  daemon.restart();
  link.disconnect();
  test::DaemonLink again{client, h.executor(), daemon.url(), daemon.token()};
  start(folder, "remote");
  for (int i = 0; i < 12000 && !all_done(folder); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(all_done(folder)) << "the restarted daemon did not run the plan\n" << daemon.output();

  // Ended there: the folder is free for this process again.
  auto fresh = h.run("create_plan_execution", create_args(folder), "local");
  ASSERT_TRUE(fresh) << fresh.error();
  bool free = false;
  for (int i = 0; i < 12000 && !free; ++i) {
    auto stopped = h.run("stop_plan_execution", {{"planExecutionId", *fresh}}, "local");
    free = stopped.has_value();
    if (free) break;
    // The daemon lets go of the folder and of the plan's place in the
    // repository one after the other: either refusal names it meanwhile.
    ASSERT_THAT(stopped.error(), HasSubstr("running in another window of Velkor Drom, pid " +
                                           std::to_string(daemon.pid())));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(free) << "the daemon kept the folder after its plan ended";
}

// A creation in this process waits for the repository's lock that the
// daemon's creation holds (its hook runs): the page is told who holds it,
// and a stop ends the wait at once, making nothing.
TEST_F(PlanFolderAcrossProcesses, AWaitForAnotherProcessesCreationIsShownAndStoppable) {
  start(make_folder("Shop"), "remote");
  held_in_hook();

  const std::string cart = start(make_folder("Cart"), "local");
  json waiting;
  for (int i = 0; i < 6000 && waiting.is_null(); ++i) {
    for (const json& event : s.take_workflow_events()) {
      if (event["type"] == "TaskWaitingForRepoLock") waiting = event["data"];
    }
    if (waiting.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(waiting.is_null()) << "no wait was announced";
  EXPECT_EQ(waiting,
            (json{{"plan_execution_id", cart},
                  {"task_id", "a"},
                  {"lock_file", (repo.path() / ".velkordrom" / "git-worktree.lock").string()},
                  {"holder_pid", daemon.pid()}}));

  auto stopped = h.run("stop_plan_execution", {{"planExecutionId", cart}}, "local");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(fs::exists(repo.path() / "worktrees" / "Cart"));
  auto status = h.run("get_plan_execution_status", {{"planExecutionId", cart}}, "local");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE((*status)["status"], "Running");
  std::string failure;
  for (int i = 0; i < 6000 && failure.empty(); ++i) {
    for (const json& event : s.take_workflow_events()) {
      if (event["type"] == "PlanTaskFailed") failure = event["data"]["error"];
    }
    if (failure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(failure.find("Stopped while waiting for the repository lock"), std::string::npos)
      << failure;
  fs::remove(hang);
}

// Every way to one plan folder and to one plan's place in a repository
// meets one lock: another process is refused the folder through a bind
// mount of it (in a mount namespace of its own), and another folder's plan
// on the same plan branch or worktree folder; a plan elsewhere in the
// repository is not.
TEST(PlanFolderLock, EveryWayToOnePlaceMeetsOneLock) {
  test::TempHome home;
  test::TempDir root;
  const fs::path folder = root.path() / "plans" / "Shop";
  const fs::path mount_point = root.path() / "mounted";
  const fs::path repo_dir = root.path() / "repo";
  for (const fs::path& dir : {folder, mount_point, repo_dir}) fs::create_directories(dir);
  auto hold = hold_plan_footprint(folder.string(), repo_dir.string(), "plan/Shop", "Shop");
  ASSERT_TRUE(hold) << hold.error();
  const std::map<std::string, std::string> env{{"PLAN_LOCK_REPO", repo_dir.string()},
                                               {"PLAN_LOCK_ROOT", root.path().string()},
                                               {"PLAN_LOCK_HOLDER", std::to_string(::getpid())}};
  auto runs =
      test::run_sibling_processes("PlanFolderLockSibling.DISABLED_IsRefusedTheSamePlace", 1, env);
  ASSERT_EQ(runs[0].status, 0) << test::sibling_report(runs[0]);

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (test::run_process({"unshare", "-m", "--propagation", "private", "true"}, {}).status != 0)
    GTEST_SKIP() << "no mount namespace can be made here";
  auto mounted = test::run_process(
      {"unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount --bind \"$1\" \"$2\" && exec \"$3\" "
       "--gtest_filter=PlanFolderLockSibling.DISABLED_IsRefusedTheFolderThroughAMount "
       "--gtest_also_run_disabled_tests",
       "sh", folder.string(), mount_point.string(), self},
      env);
  EXPECT_EQ(mounted.status, 0) << test::sibling_report(mounted);
}

// The other process of the test above.
TEST(PlanFolderLockSibling, DISABLED_IsRefusedTheSamePlace) {
  const fs::path root = std::getenv("PLAN_LOCK_ROOT");
  const std::string repo = std::getenv("PLAN_LOCK_REPO");
  const std::string holder = std::getenv("PLAN_LOCK_HOLDER");
  const std::string tail = " of this repository is running in another window of Velkor Drom, pid " +
                           holder +
                           ": stop it there first, or give this plan's folder another name";
  fs::create_directories(root / "drafts" / "Shop");
  fs::create_directories(root / "drafts" / "Cart");
  const std::string twin = (root / "drafts" / "Shop").string();
  auto branch = hold_plan_footprint(twin, repo, "plan/Shop", "Shop");
  ASSERT_FALSE(branch);
  EXPECT_EQ(branch.error(), "A plan on the plan branch plan/Shop" + tail);
  auto worktrees = hold_plan_footprint(twin, repo, std::nullopt, "Shop");
  ASSERT_FALSE(worktrees);
  EXPECT_EQ(worktrees.error(), "A plan on the worktree folder worktrees/Shop" + tail);
  auto elsewhere =
      hold_plan_footprint((root / "drafts" / "Cart").string(), repo, "plan/Cart", "Cart");
  EXPECT_TRUE(elsewhere) << elsewhere.error();
}

// The other process, in its own mount namespace where the folder is
// mounted again.
TEST(PlanFolderLockSibling, DISABLED_IsRefusedTheFolderThroughAMount) {
  const fs::path root = std::getenv("PLAN_LOCK_ROOT");
  auto refused = hold_plan_folder((root / "mounted").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "this plan is running in another window of Velkor Drom, pid " +
                                 std::string(std::getenv("PLAN_LOCK_HOLDER")));
}

}  // namespace
}  // namespace velkor::workflow
