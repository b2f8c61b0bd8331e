// The launches of a plan's ready tasks running side by side on a real
// repository: their worktrees are made at once, a task launched twice starts
// once, a stop in the middle of them ends every one, and a creation that
// fails among them leaves nothing half made. The repository's post-checkout
// hook (run by each worktree's creation) is what holds or fails a launch.
// The orchestrator has no agent files: a task that did launch fails at its
// first turn.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "git/git_engine_fixture.h"
#include "hanging_hook.h"
#include "orchestrator_fixture.h"
#include "util/timeout.h"
#include "workflow/plan_shutdown.h"

namespace velkor::workflow {
namespace {

namespace asio = boost::asio;
using namespace test_support;
using namespace git::test_support;
using ::testing::HasSubstr;

class LaunchesSideBySide : public ::testing::Test {
 protected:
  // A plan "Plan" over the checkout with the independent tasks `ids`.
  std::string create(const std::vector<std::string>& ids) {
    std::string listed;
    std::vector<model::TaskDefinition> tasks;
    for (const std::string& id : ids) {
      listed += std::string(listed.empty() ? "" : ", ") + R"({"id": ")" + id + R"("})";
      tasks.push_back(plan_task_def(id));
    }
    write_bytes(plan_dir.path() / "tasks.json", R"({"phases": [{"tasks": [)" + listed + "]}]}");
    auto id = f.run(f.orchestrator->create_plan_execution(
        (plan_dir.path() / "plan.md").string(), "Plan", co.path().string(), std::move(tasks),
        std::nullopt, std::nullopt));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  // The post-checkout hook of the checkout: `body` runs in each task
  // worktree's creation (with $SCRATCH a folder of the test's), any other
  // checkout passes.
  void install_hook(const std::string& body) {
    const fs::path hook = co.path() / ".git" / "hooks" / "post-checkout";
    fs::create_directories(hook.parent_path());
    write_bytes(hook, "#!/bin/sh\nSCRATCH='" + scratch.path().string() +
                          "'\ncase \"$(git rev-parse --abbrev-ref HEAD)\" in worktree/*) ;; *) "
                          "exit 0;; esac\n" +
                          body);
    ::chmod(hook.c_str(), 0755);
  }

  model::PlanExecution plan(const std::string& id) {
    return *f.run(f.orchestrator->plan_store->get_plan(id));
  }

  // The worktrees git has besides the checkout itself, resolved.
  std::set<fs::path> task_worktrees() {
    std::set<fs::path> out;
    const std::string listing = co.repo.git({"worktree", "list", "--porcelain"});
    std::size_t at = 0;
    while ((at = listing.find("worktree ", at)) != std::string::npos) {
      const std::size_t end = listing.find('\n', at);
      const fs::path path = listing.substr(at + 9, end - at - 9);
      if (fs::canonical(path) != fs::canonical(co.path())) out.insert(fs::canonical(path));
      at = end;
    }
    return out;
  }

  // Every worktree git has is recorded on the task it was made for, so the
  // plan's clean-up finds it: none is left half made and unowned.
  void expect_every_worktree_recorded(const std::string& id) {
    std::set<fs::path> recorded;
    for (const auto& [task_id, task] : plan(id).tasks) {
      if (task.worktree_path && fs::exists(*task.worktree_path)) {
        recorded.insert(fs::canonical(*task.worktree_path));
      }
    }
    EXPECT_EQ(task_worktrees(), recorded);
  }

  // The number of files in the scratch folder whose names start with `prefix`.
  int count_in_scratch(const std::string& prefix) const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      if (entry.path().filename().string().starts_with(prefix)) ++n;
    }
    return n;
  }

  // Waits (on the io_context, so the plan's work runs on) until `done`
  // holds, at most half the safety limit. Whether it held.
  static asio::awaitable<bool> eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + velkor::test::kSafetyLimit / 2;
    while (!done() && std::chrono::steady_clock::now() < until) {
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    co_return done();
  }

  static std::vector<std::string> tasks_of(const std::vector<nlohmann::json>& events,
                                           const std::string& type) {
    std::vector<std::string> out;
    for (const auto& e : OrchestratorFixture::of_type(events, type)) {
      out.push_back(e["data"]["task_id"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  EngineGitEnv git_env;
  OrchestratorFixture f;
  Checkout co;
  velkor::test::TempDir plan_dir;
  velkor::test::TempDir scratch;
};

// Each creation's hook waits (within a bound, then fails its creation)
// until all three creations are in their hooks at once: only worktrees
// made side by side all get made.
TEST_F(LaunchesSideBySide, TheReadyTasksGetTheirWorktreesAtOnce) {
  install_hook(
      "touch \"$SCRATCH/in-$(basename \"$PWD\")\"\n"
      "i=0\n"
      "while [ \"$(ls \"$SCRATCH\" | wc -l)\" -lt 3 ]; do\n"
      "  i=$((i+1)); [ $i -gt 300 ] && exit 1\n"
      "  sleep 0.05\n"
      "done\n");
  const std::string id = create({"a", "b", "c"});
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(id)));

  const auto events = f.events();
  EXPECT_THAT(tasks_of(events, "WorktreeCreated"), ::testing::ElementsAre("a", "b", "c"));
  EXPECT_THAT(tasks_of(events, "PlanTaskStarted"), ::testing::ElementsAre("a", "b", "c"));
  for (const auto& failed : OrchestratorFixture::of_type(events, "PlanTaskFailed")) {
    EXPECT_THAT(std::string(failed["data"]["error"]),
                ::testing::Not(HasSubstr("Could not create the worktree")));
  }
  expect_every_worktree_recorded(id);
}

// Two launches of one task at once: one starts it, the other finds it
// started and starts nothing; one worktree, one run.
TEST_F(LaunchesSideBySide, ATaskLaunchedTwiceAtOnceStartsOnce) {
  const std::string id = create({"a"});
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->begin_plan(id)));

  std::vector<Result<std::string>> launched;
  f.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            auto launching = f.orchestrator->spawn_task_workflow(id, "a");
            launched.push_back(co_await std::move(launching));
          },
          asio::detached);
    }
    co_return;
  }());

  ASSERT_EQ(launched.size(), 2u);
  int started = 0;
  for (const auto& one : launched) {
    ASSERT_TRUE(one) << one.error();
    if (!one->empty()) ++started;
  }
  EXPECT_EQ(started, 1);
  const auto events = f.events();
  EXPECT_THAT(tasks_of(events, "WorktreeCreated"), ::testing::ElementsAre("a"));
  EXPECT_THAT(tasks_of(events, "PlanTaskStarted"), ::testing::ElementsAre("a"));
  EXPECT_EQ(OrchestratorFixture::of_type(events, "TaskWorkKept").size(), 0u);
}

// A stop while several creations hang in their hooks: the stop answers,
// every hook and what it started ends, no task starts after it, every task
// is failed and no worktree is left that the plan does not record.
TEST_F(LaunchesSideBySide, AStopDuringTheLaunchesEndsEveryOne) {
  install_hook(
      "echo $$ >> \"$SCRATCH/pids\"\n"
      "sleep 1000 &\n"
      "echo $! >> \"$SCRATCH/pids\"\n"
      "touch \"$SCRATCH/hung-$(basename \"$PWD\")\"\n"
      "wait\n");
  const std::string id = create({"a", "b", "c", "d"});

  std::optional<Result<StopPlanSummary>> stopped;
  f.run([&]() -> asio::awaitable<void> {
    auto starting = f.orchestrator->start_plan_execution(id);
    VoidResult started = co_await std::move(starting);
    EXPECT_TRUE(started) << started.error();
    const bool hung = co_await eventually([&] { return count_in_scratch("hung-") >= 2; });
    EXPECT_TRUE(hung) << "fewer than two creations were under way at once";
    auto stopping = f.orchestrator->stop_plan_execution_action(id);
    stopped = co_await std::move(stopping);
  }());
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(*stopped) << stopped->error();

  HangingHook::expect_all_listed_ended(scratch / "pids", "hook process");
  const model::PlanExecution p = plan(id);
  // Stopped, or Failed when its failed launches ended it before the stop.
  EXPECT_NE(p.status, model::ExecutionStatus::Running);
  for (const auto& [task_id, task] : p.tasks) {
    EXPECT_EQ(task.status, model::PlanTaskStatus::Failed) << task_id;
  }
  EXPECT_TRUE(tasks_of(f.events(), "PlanTaskStarted").empty());
  expect_every_worktree_recorded(id);
}

// One creation among several fails (its hook refuses): that task fails
// naming the creation, its folder and branch are gone, and the others'
// worktrees are made and recorded.
TEST_F(LaunchesSideBySide, AFailedCreationAmongManyLeavesNothingHalfMade) {
  install_hook(
      "case \"$PWD\" in */task_c) echo 'refused by the hook' >&2; exit 1;; esac\n"
      "sleep 0.2\n");
  const std::string id = create({"a", "b", "c", "d", "e"});
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(id)));

  const auto events = f.events();
  EXPECT_THAT(tasks_of(events, "WorktreeCreated"), ::testing::ElementsAre("a", "b", "d", "e"));
  std::string failure;
  for (const auto& failed : OrchestratorFixture::of_type(events, "PlanTaskFailed")) {
    if (failed["data"]["task_id"] == "c") failure = failed["data"]["error"];
  }
  EXPECT_THAT(failure, HasSubstr("Could not create the worktree of task c"));
  EXPECT_THAT(failure, HasSubstr("refused by the hook"));
  EXPECT_FALSE(fs::exists(co.path() / "worktrees" / "Plan" / "task_c"));
  EXPECT_NE(
      co.repo.run_git({"rev-parse", "--verify", "-q", "refs/heads/worktree/Plan/task_c"}).status,
      0);
  expect_every_worktree_recorded(id);
}

}  // namespace
}  // namespace velkor::workflow
