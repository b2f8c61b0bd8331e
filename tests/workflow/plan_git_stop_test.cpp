// A stop reaching the git steps of a plan on real repositories whose hooks
// hang: the `post-checkout` and `reference-transaction` of a task's
// worktree creation, the `post-checkout` of the plan start's checkout, and
// the `pre-merge-commit` of a task's merge. The stop
// answers, the task or the start fails naming the step and the hook, the
// hook and what it started are gone, and the repository is free for the
// next plan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "git/git_engine_fixture.h"
#include "git/worktree_manager.h"
#include "hanging_hook.h"
#include "orchestrator_fixture.h"
#include "support/process_table.h"
#include "util/timeout.h"
#include "workflow/plan_shutdown.h"

namespace velkor::workflow {
namespace {

namespace asio = boost::asio;
using namespace test_support;
using namespace git::test_support;
using ::testing::HasSubstr;

class PlanGitStop : public ::testing::Test {
 protected:
  // Waits (on the io_context, so the plan's work runs on) until `done`
  // holds, at most half the safety limit: a wait in vain is then said
  // before the fixture's own limit passes. Whether `done` held.
  static asio::awaitable<bool> eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + velkor::test::kSafetyLimit / 2;
    while (!done() && std::chrono::steady_clock::now() < until) {
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    co_return done();
  }

  // Waits until the hook hangs. False, with the failure said, when `ended`
  // (the step that was to run the hook has ended) holds first, or the wait
  // passes its limit.
  asio::awaitable<bool> hook_running(const std::function<bool()>& ended = [] { return false; }) {
    co_await eventually([&] { return hook.running() || ended(); });
    if (hook.running()) co_return true;
    ADD_FAILURE() << hook.never_hung()
                  << (ended() ? ", and the step that runs it has ended"
                              : " within the wait's limit");
    co_return false;
  }

  // Starts the plan `id` and stops it once the hook hangs in its launch.
  std::optional<Result<StopPlanSummary>> start_then_stop_once_the_hook_hangs(
      const std::string& id) {
    std::optional<Result<StopPlanSummary>> stopped;
    f.run([&]() -> asio::awaitable<void> {
      auto starting = f.orchestrator->start_plan_execution(id);
      VoidResult started = co_await std::move(starting);
      EXPECT_TRUE(started) << started.error();
      if (!co_await hook_running()) co_return;
      auto stopping = f.orchestrator->stop_plan_execution_action(id);
      stopped = co_await std::move(stopping);
    }());
    return stopped;
  }

  // Starts the plan `id` beside the calling coroutine; `started` gets the
  // start's answer.
  asio::awaitable<void> start_beside(const std::string& id, std::optional<VoidResult>& started) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [this, id, &started]() -> asio::awaitable<void> {
          auto starting = f.orchestrator->start_plan_execution(id);
          started = co_await std::move(starting);
        },
        asio::detached);
  }

  // Until the start has answered, gives a git blocked on opening `fifo` its
  // end, again and again, so that the test ends. Whether it had to.
  static asio::awaitable<bool> release_fifo_until(const fs::path& fifo,
                                                  const std::optional<VoidResult>& started) {
    bool released = false;
    while (!started) {
      released = true;
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    co_return released;
  }

  Result<std::string> create(const std::string& title, const fs::path& dir,
                             std::optional<std::string> base = std::nullopt) {
    write_bytes(dir / "tasks.json", R"({"phases": [{"tasks": [{"id": "a"}]}]})");
    return f.run(f.orchestrator->create_plan_execution((dir / "plan.md").string(), title,
                                                       co.path().string(), {plan_task_def("a")},
                                                       std::move(base), std::nullopt));
  }

  // The error of the PlanTaskFailed event of `task` among `events`.
  static std::string failure_of(const std::vector<nlohmann::json>& events,
                                const std::string& task) {
    for (const auto& e : OrchestratorFixture::of_type(events, "PlanTaskFailed")) {
      if (e["data"]["task_id"] == task) return e["data"]["error"];
    }
    return "<no PlanTaskFailed>";
  }

  EngineGitEnv git_env;
  OrchestratorFixture f;
  Checkout co;
  velkor::test::TempDir first_dir;
  velkor::test::TempDir second_dir;
  HangingHook hook;
};

// The first plan's task worktree runs a post-checkout hook that never ends
// while the launch holds the plan's lifecycle lock and the repository's
// worktree lock: the stop ends it, and a second plan gets its worktree.
TEST_F(PlanGitStop, StopEndsAHangingPostCheckoutHookOfATaskLaunch) {
  hook.install(co.path(), "post-checkout",
               "case \"$(git rev-parse --abbrev-ref HEAD)\" in worktree/First/*) true;; *) false;; "
               "esac");
  auto first = create("First", first_dir.path());
  ASSERT_TRUE(first) << first.error();

  auto stopped = start_then_stop_once_the_hook_hangs(*first);
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(*stopped) << stopped->error();

  const model::PlanExecution plan = *f.run(f.orchestrator->plan_store->get_plan(*first));
  EXPECT_EQ(plan.tasks.at("a").status, model::PlanTaskStatus::Failed);
  const std::string error = failure_of(f.events(), "a");
  EXPECT_THAT(error, HasSubstr("worktree add"));
  EXPECT_THAT(error, HasSubstr("was stopped"));
  EXPECT_THAT(error, HasSubstr("post-checkout"));
  hook.expect_gone();

  // The repository's locks were let go: the next plan gets its worktree.
  auto second = create("Second", second_dir.path());
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*second)));
  // Announced once made (the task may then end and its worktree go at once).
  bool created = false;
  f.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 1500 && !created; ++i) {
      for (const auto& e : OrchestratorFixture::of_type(f.events(), "WorktreeCreated")) {
        if (e["data"]["plan_execution_id"] == *second) created = true;
      }
      if (!created) co_await sleep_for(std::chrono::milliseconds(20));
    }
  }());
  EXPECT_TRUE(created);
}

// The task branch that the worktree's creation makes runs the
// repository's reference-transaction hook, which never ends: the stop ends
// it, and the task fails naming the step and that hook.
TEST_F(PlanGitStop, StopEndsAHangingReferenceTransactionHookOfATaskLaunch) {
  hook.install(co.path(), "reference-transaction", "grep -q refs/heads/worktree/First/");
  auto first = create("First", first_dir.path());
  ASSERT_TRUE(first) << first.error();

  auto stopped = start_then_stop_once_the_hook_hangs(*first);
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(*stopped) << stopped->error();

  const std::string error = failure_of(f.events(), "a");
  EXPECT_THAT(error, HasSubstr("worktree add"));
  EXPECT_THAT(error, HasSubstr("was stopped"));
  EXPECT_THAT(error, HasSubstr("reference-transaction"));
  hook.expect_gone();
}

// The plan's start checks its base branch out under the repository's merge
// lock, and the post-checkout hook of that checkout never ends: the stop
// ends it, the start fails naming the step and the hook, and the lock is
// free for the next plan's start.
TEST_F(PlanGitStop, StopEndsAHangingPostCheckoutHookOfThePlanStart) {
  co.repo.branch("dev");
  hook.install(co.path(), "post-checkout", "[ \"$(git rev-parse --abbrev-ref HEAD)\" = dev ]");
  auto first = create("First", first_dir.path(), "dev");
  ASSERT_TRUE(first) << first.error();

  std::optional<VoidResult> started;
  std::optional<Result<StopPlanSummary>> stopped;
  f.run([&]() -> asio::awaitable<void> {
    co_await start_beside(*first, started);
    if (!co_await hook_running([&] { return started.has_value(); })) co_return;
    auto stopping = f.orchestrator->stop_plan_execution_action(*first);
    stopped = co_await std::move(stopping);
    co_await eventually([&] { return started.has_value(); });
  }());
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(*stopped) << stopped->error();
  ASSERT_TRUE(started.has_value()) << "the start did not end after the stop";
  ASSERT_FALSE(*started);
  EXPECT_THAT(started->error(), HasSubstr("git checkout dev was stopped"));
  EXPECT_THAT(started->error(), HasSubstr("post-checkout"));
  hook.expect_gone();
  const model::PlanExecution plan = *f.run(f.orchestrator->plan_store->get_plan(*first));
  EXPECT_EQ(plan.status, model::ExecutionStatus::Stopped);
  EXPECT_TRUE(OrchestratorFixture::of_type(f.events(), "PlanExecutionStarted").empty());

  // The merge lock was let go: the next plan (on main, where the hook lets
  // the checkout pass) starts.
  auto second = create("Second", second_dir.path(), "main");
  ASSERT_TRUE(second) << second.error();
  auto second_started = f.run(f.orchestrator->start_plan_execution(*second));
  EXPECT_TRUE(second_started) << second_started.error();
}

// Whether a `git status` that this process started runs in `repo`. Read
// through the shared process table: a process that ends while /proc is
// read (git runs all the time on a busy machine) is left out, not thrown
// about.
bool git_status_runs_in(const fs::path& repo) {
  const auto running_here = [&](const velkor::test::ProcessRow& row) {
    bool in_repo = false;
    bool status = false;
    for (std::size_t i = 0; i < row.argv.size(); ++i) {
      in_repo |= row.argv[i] == "-C" && i + 1 < row.argv.size() && row.argv[i + 1] == repo.string();
      status |= row.argv[i] == "status";
    }
    return in_repo && status;
  };
  return !velkor::test::processes_below(::getpid(), running_here).empty();
}

// The start's look at .gitignore on its base branch (`git status`) opens
// the user's excludes file, a FIFO nothing writes to, and waits there: the
// stop ends that git run, the start fails as stopped, and git is gone.
TEST_F(PlanGitStop, StopEndsAGitStatusOfThePlanStartBlockedOnAnExcludesFile) {
  co.repo.write_file(".gitignore", "build/\n");
  co.repo.commit("ignore build");
  const fs::path fifo = first_dir.path() / "excludes";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  co.repo.git({"config", "core.excludesFile", fifo.string()});
  auto first = create("First", first_dir.path(), "main");
  ASSERT_TRUE(first) << first.error();

  std::optional<VoidResult> started;
  std::optional<Result<StopPlanSummary>> stopped;
  bool waited = false;
  bool released = false;
  f.run([&]() -> asio::awaitable<void> {
    co_await start_beside(*first, started);
    for (int i = 0; i < 1500 && !waited && !started; ++i) {
      waited = git_status_runs_in(co.path());
      if (!waited) co_await sleep_for(std::chrono::milliseconds(20));
    }
    auto stopping = f.orchestrator->stop_plan_execution_action(*first);
    stopped = co_await std::move(stopping);
    for (int i = 0; i < 1500 && !started; ++i) co_await sleep_for(std::chrono::milliseconds(20));
    // A git the stop did not end is let go (its open of the FIFO returns,
    // and git reads it as empty), so the test ends.
    released = co_await release_fifo_until(fifo, started);
  }());
  ASSERT_TRUE(waited) << "git status never ran";
  EXPECT_FALSE(released);
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(*stopped) << stopped->error();
  ASSERT_FALSE(*started);
  EXPECT_THAT(started->error(), HasSubstr("stopped"));
  const model::PlanExecution plan = *f.run(f.orchestrator->plan_store->get_plan(*first));
  EXPECT_EQ(plan.status, model::ExecutionStatus::Stopped);
  EXPECT_TRUE(OrchestratorFixture::of_type(f.events(), "PlanExecutionStarted").empty());
  EXPECT_FALSE(git_status_runs_in(co.path()));
}

// A FIFO at .gitignore: git would block reading its patterns, so the start
// leaves it alone at once and says so; the plan starts.
TEST_F(PlanGitStop, AFifoAtGitignoreIsLeftAloneByThePlanStart) {
  const fs::path fifo = co.path() / ".gitignore";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto first = create("First", first_dir.path(), "main");
  ASSERT_TRUE(first) << first.error();

  LogCapture logs;
  std::optional<VoidResult> started;
  bool blocked = false;
  f.run([&]() -> asio::awaitable<void> {
    co_await start_beside(*first, started);
    for (int i = 0; i < 1500 && !started; ++i) co_await sleep_for(std::chrono::milliseconds(20));
    // A git blocked on the FIFO is given its end, so the test ends.
    blocked = co_await release_fifo_until(fifo, started);
  }());
  EXPECT_FALSE(blocked);
  ASSERT_TRUE(*started) << started->error();
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_TRUE(logs.contains("[Git] Leaving .gitignore in " + co.path().string() +
                            " uncommitted: it is not a regular file"));
}

// A task's merge into the plan branch runs a pre-merge-commit hook that
// never ends while the merge lock is held: the stop ends it, the task
// fails, and the user's checkout holds nothing the merge staged.
TEST_F(PlanGitStop, StopEndsAHangingPreMergeCommitHookOfATaskMerge) {
  co.repo.branch("plan/Plan");
  auto id = create("Plan", first_dir.path());
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->begin_plan(*id)));
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->set_plan_branch(*id, "plan/Plan", "main")));
  auto made = f.run(git::create_worktree(co.path(), "a", "Plan", "plan/Plan"));
  ASSERT_TRUE(made) << made.error();
  write_bytes(fs::path(*made) / "work.txt", "work\n");
  co.repo.git({"-C", *made, "add", "-A"});
  co.repo.git({"-C", *made, "commit", "-q", "-m", "work"});
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->set_task_worktree(*id, "a", *made)));
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->set_workflow_for_task(*id, "a", "exec-a")));
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->update_plan_task_status(
      *id, "a", model::PlanTaskStatus::Running)));
  hook.install(co.path(), "pre-merge-commit", "true");

  std::optional<Result<StopPlanSummary>> stopped;
  bool completed = false;
  f.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto completing = f.orchestrator->on_task_workflow_completed(*id, "a", "exec-a");
          (void)co_await std::move(completing);
          completed = true;
        },
        asio::detached);
    if (!co_await hook_running([&] { return completed; })) co_return;
    auto stopping = f.orchestrator->stop_plan_execution_action(*id);
    stopped = co_await std::move(stopping);
  }());
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(*stopped) << stopped->error();
  hook.expect_gone();

  const model::PlanExecution plan = *f.run(f.orchestrator->plan_store->get_plan(*id));
  EXPECT_EQ(plan.tasks.at("a").status, model::PlanTaskStatus::Failed);
  // Nothing staged, no merge in progress; the work stays on its branch.
  EXPECT_EQ(co.repo.run_git({"diff", "--cached", "--quiet"}).status, 0);
  EXPECT_NE(co.repo.run_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status, 0);
  EXPECT_FALSE(fs::exists(co.path() / "work.txt"));
  EXPECT_EQ(co.rev("worktree/Plan/task_a"),
            trim_nl(co.repo.git({"-C", *made, "rev-parse", "HEAD"})));
  EXPECT_FALSE(fs::exists(co.path() / ".git" / "index.lock"));
}

}  // namespace
}  // namespace velkor::workflow
