// A task being finished goes ahead of the plan's launches: a launch that has
// not begun when a task's merge into the plan branch begins makes no
// worktree until that task's end is recorded. Real repository, real plan
// engine, agents whose work is a shell script run in the task's worktree
// (tests/support/agents/shell_work_agent.mjs); the user's post-merge hook
// in the main checkout holds the merge and watches what starts meanwhile.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "runner_fixture.h"
#include "shell_work_plan.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"

namespace velkor::workflow {
namespace {

namespace fs = std::filesystem;
using namespace git::test_support;

void write_hook(const fs::path& hook, const std::string& body) {
  fs::create_directories(hook.parent_path());
  std::ofstream(hook) << "#!/bin/sh\n" << body;
  ::chmod(hook.c_str(), 0755);
}

// Task "b" depends on "a", so the plan itself starts it only after a's end;
// the test asks for b's launch itself while a's merge is under way, as a
// launch that had not begun yet (a slot freed, a plan resumed) would.
TEST(PlanFinishFirst, ALaunchWaitsWhileATaskIsMerged) {
  REQUIRE_NODE_AGENTS();
  EngineGitEnv git_env;
  test::RunnerStage s;
  test::TempGitRepo repo;
  test::TempDir scratch;
  const fs::path plan_dir = s.h.dir / "Work";
  test::prepare_shell_work_plan(s, repo, plan_dir, "echo done > \"$(basename \"$PWD\").txt\"\n");
  std::ofstream(plan_dir / "tasks.json")
      << R"({"title": "Work", "phases": [{"tasks": [{"id": "a"}, {"id": "b"}]}]})";
  const std::string at = "SCRATCH='" + scratch.path().string() + "'\n";
  // b's worktree creation says that it began.
  write_hook(repo.path() / ".git" / "hooks" / "post-checkout",
             at + "case \"$(basename \"$PWD\")\" in *_b) touch \"$SCRATCH/b-begun\";; esac\n");
  // a's merge (the first) says that it began, then watches (a few seconds at most)
  // whether b's creation begins while it is under way.
  write_hook(repo.path() / ".git" / "hooks" / "post-merge",
             at + "[ -e \"$SCRATCH/merging\" ] && exit 0\n"
                  "touch \"$SCRATCH/merging\"\n"
                  "i=0\n"
                  "while [ ! -e \"$SCRATCH/b-begun\" ] && [ $i -lt 100 ]; do\n"
                  "  i=$((i+1)); sleep 0.05\n"
                  "done\n"
                  "[ -e \"$SCRATCH/b-begun\" ] && touch \"$SCRATCH/b-began-during-merge\"\n"
                  "exit 0\n");

  auto task = [](const std::string& id, std::vector<std::string> after) {
    model::TaskDefinition t;
    t.id = id;
    t.title = "Task " + id;
    t.description = "Do the work";
    t.agents = {model::AgentType::developer()};
    t.depends_on = std::move(after);
    return t;
  };
  auto orch = s.orch();
  auto id = s.h.await(orch->create_plan_execution(
      (plan_dir / "plan.md").string(), "Work", repo.path().string(),
      {task("a", {}), task("b", {"a"})}, std::string("main"), std::nullopt));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(s.h.await(orch->start_plan_execution(*id)));

  for (int i = 0; i < 6000 && !fs::exists(scratch.path() / "merging"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(scratch.path() / "merging")) << "a's merge never began";
  auto launched = s.h.await(orch->spawn_task_workflow(*id, "b"));
  ASSERT_TRUE(launched) << launched.error();

  std::vector<nlohmann::json> events;
  bool ended = false;
  for (int i = 0; i < 18000 && !ended; ++i) {
    for (auto& e : s.take_workflow_events()) {
      ended = ended || e["type"] == "PlanExecutionCompleted";
      events.push_back(std::move(e));
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended) << "the plan never ended";
  EXPECT_FALSE(fs::exists(scratch.path() / "b-began-during-merge"))
      << "b's worktree was made while a's merge was under way";
  EXPECT_TRUE(fs::exists(scratch.path() / "b-begun"));
  int completed = 0;
  for (const auto& e : events) completed += e["type"] == "PlanTaskCompleted";
  EXPECT_EQ(completed, 2);
  EXPECT_EQ(repo.git({"show", "plan/Work:task_b.txt"}), "done\n");
}

}  // namespace
}  // namespace velkor::workflow
