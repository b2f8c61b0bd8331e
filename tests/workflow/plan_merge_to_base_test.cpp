#include "workflow/plan_merge_to_base.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/key_lock.h"
#include "app/commands/all_commands.h"
#include "base/command_registry.h"
#include "git/git_engine_fixture.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "orchestrator_fixture.h"
#include "proto/messages.h"
#include "silent_origin.h"
#include "support/temp_dir.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

constexpr const char* kTasksJson = R"({
  "title": "Checkout flow",
  "status": "completed",
  "phases": [{"tasks": [{"id": "a", "title": "A", "status": "completed"}]}]
})";

// What a merge started beside its test gives once it ends.
using MergeOutcome = std::shared_ptr<std::optional<Result<std::string>>>;

// The merge of plan `id` into its base, its result put into `outcome`.
boost::asio::awaitable<void> merge_into(WorkflowOrchestrator& orchestrator, std::string id,
                                        MergeOutcome outcome) {
  auto running = merge_plan_to_base_action(orchestrator, std::move(id));
  *outcome = co_await std::move(running);
}

// Starts that merge on this coroutine's executor and returns at once.
boost::asio::awaitable<MergeOutcome> start_merge(WorkflowOrchestrator& orchestrator,
                                                 const std::string& id) {
  auto outcome = std::make_shared<std::optional<Result<std::string>>>();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        merge_into(orchestrator, id, outcome), boost::asio::detached);
  co_return outcome;
}

// Waits on this coroutine's executor, looking again every `every`, until
// `done` holds.
boost::asio::awaitable<void> poll_until(const std::function<bool()>& done,
                                        std::chrono::milliseconds every) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!done()) {
    tick.expires_after(every);
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

// A main checkout with a bare "origin" holding main, and the plan branch
// "plan/checkout-flow" off main into which two task branches were merged
// (as the plan's task merges do). The user works on "feature" when the
// merge is asked for. The plan folder lies outside the checkout.
class PlanMergeToBase : public ::testing::Test {
 protected:
  void SetUp() override {
    add_bare_origin(co.repo, origin.path());
    main_before = co.head();
    co.repo.git({"branch", plan_branch});
    task_merge("task_a", "a.txt", "task a\n");
    task_merge("task_b", "b/c.txt", "task b\n");
    co.repo.git({"checkout", "-q", "-b", "feature", "main"});
    co.repo.write_file("feature.txt", "user's work\n");
    co.repo.commit("feature work");
    git::test_support::write_bytes(plan_dir.path() / "tasks.json", kTasksJson);
  }

  void task_merge(const std::string& task, const std::string& file, const std::string& content) {
    const std::string branch = "worktree/checkout-flow/" + task;
    co.repo.git({"checkout", "-q", "-b", branch, plan_branch});
    co.repo.write_file(file, content);
    co.repo.commit("work of " + task);
    co.repo.git({"checkout", "-q", plan_branch});
    co.repo.git({"merge", "-q", "--no-ff", "-m", "chore: merge worktree branch " + branch, branch});
  }

  // Registers a plan of this checkout; `status` as the plan store holds it.
  std::string add_plan(std::optional<std::string> plan = "plan/checkout-flow",
                       std::optional<std::string> base = "main",
                       model::ExecutionStatus status = model::ExecutionStatus::Completed) {
    const std::string id = "plan-exec-" + std::to_string(++plans);
    auto record = model::PlanExecution::create(id, (plan_dir.path() / "plan.md").string(),
                                               "Checkout flow", co.path().string());
    record.plan_branch = plan;
    record.base_branch = base;
    record.status = status;
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->create_plan(record)));
    return id;
  }

  Result<std::string> merge(const std::string& id) {
    return f.run(merge_plan_to_base_action(*f.orchestrator, id));
  }

  std::string branch() { return trim_nl(co.repo.git({"rev-parse", "--abbrev-ref", "HEAD"})); }
  bool has_branch(const std::string& name) {
    return co.repo.run_git({"rev-parse", "-q", "--verify", "refs/heads/" + name}).status == 0;
  }
  std::string tasks_json() { return bytes_of(plan_dir.path() / "tasks.json"); }
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& event : f.events()) out.push_back(event["type"].get<std::string>());
    return out;
  }

  EngineGitEnv env;
  OrchestratorFixture f;
  Checkout co;
  test::TempDir origin;
  test::TempDir plan_dir;
  const std::string plan_branch = "plan/checkout-flow";
  std::string main_before;
  int plans = 0;
};

TEST_F(PlanMergeToBase, SquashesThePlanIntoTheBasePushesAndReturnsToTheUsersBranch) {
  const std::string id = add_plan();
  f.events();
  auto merged = merge(id);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, "Merged successfully");

  // One squash commit on main holding both tasks' work, pushed to origin.
  const std::string main_now = co.rev("main");
  EXPECT_EQ(co.rev("main~1"), main_before);
  EXPECT_EQ(trim_nl(co.repo.git({"log", "-1", "--format=%s", "main"})),
            "feat: implement checkout-flow (squashed from plan branch)");
  EXPECT_EQ(co.repo.git({"show", "main:a.txt"}), "task a\n");
  EXPECT_EQ(co.repo.git({"show", "main:b/c.txt"}), "task b\n");
  EXPECT_EQ(trim_nl(co.repo.git({"--git-dir", origin.path().string(), "rev-parse", "main"})),
            main_now);

  EXPECT_FALSE(has_branch(plan_branch));
  EXPECT_EQ(branch(), "feature");
  EXPECT_EQ(co.status(), "");

  auto file = json::parse(tasks_json());
  EXPECT_EQ(file["status"], "merged");
  EXPECT_EQ(file["title"], "Checkout flow");
  EXPECT_EQ(file["phases"][0]["tasks"][0]["status"], "completed");

  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0],
      json({{"type", "PlanMergedToBase"},
            {"data",
             {{"plan_execution_id", id}, {"plan_branch", plan_branch}, {"base_branch", "main"}}}}));
}

TEST_F(PlanMergeToBase, RefusesBeforeTouchingTheCheckout) {
  struct Case {
    std::string name;
    std::optional<std::string> plan;
    std::optional<std::string> base;
    model::ExecutionStatus status;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"no plan branch", std::nullopt, std::nullopt, model::ExecutionStatus::Completed,
       "No plan branch (not a git repo?)"},
      {"no base branch", plan_branch, std::nullopt, model::ExecutionStatus::Completed,
       "No base branch recorded"},
      {"still running", plan_branch, "main", model::ExecutionStatus::Running, "is still running"},
      {"option as base", plan_branch, "--orphan", model::ExecutionStatus::Completed,
       "Invalid branch name '--orphan'"},
  };
  const std::string before = tasks_json();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_plan(c.plan, c.base, c.status);
    auto refused = merge(id);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(c.error_part), std::string::npos) << refused.error();
    // A running plan over this folder would refuse every later case.
    ASSERT_TRUE(
        f.run(f.orchestrator->plan_store->update_plan_status(id, model::ExecutionStatus::Failed)));
  }
  auto unknown = merge("plan-exec-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Plan not found");

  // Staged work of the user is never swept into the squash.
  co.repo.write_file("README.md", "user's staged edit\n");
  co.repo.git({"add", "README.md"});
  auto staged = merge(add_plan());
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().find("holds staged changes"), std::string::npos) << staged.error();
  EXPECT_EQ(co.repo.git({"show", ":README.md"}), "user's staged edit\n");

  EXPECT_EQ(branch(), "feature");
  EXPECT_EQ(co.rev("main"), main_before);
  EXPECT_TRUE(has_branch(plan_branch));
  EXPECT_EQ(tasks_json(), before);
  EXPECT_EQ(event_types(), std::vector<std::string>{});
}

// A second execution of the plan (a resume or rerun beside the paused
// original) is running: merging the older one would squash only part of
// the work and delete the branch the newer one merges into. Refused before
// anything is touched; so is a merge while another plan folder's execution
// runs on the same plan branch of this repository.
TEST_F(PlanMergeToBase, RefusedWhileAnotherExecutionOverThePlanRuns) {
  const std::string older = add_plan(plan_branch, "main", model::ExecutionStatus::Paused);
  const std::string newer = add_plan(plan_branch, "main", model::ExecutionStatus::Running);
  test::TempDir other_folder;
  auto other =
      model::PlanExecution::create("plan-exec-other", (other_folder.path() / "plan.md").string(),
                                   "Checkout flow", co.path().string());
  other.plan_branch = plan_branch;
  other.base_branch = "main";
  other.status = model::ExecutionStatus::Paused;
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->create_plan(other)));
  const std::string before = tasks_json();
  f.events();

  auto refused = merge(older);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Plan execution " + newer + " is still running: pause or stop it first");

  ASSERT_TRUE(
      f.run(f.orchestrator->plan_store->update_plan_status(newer, model::ExecutionStatus::Paused)));
  ASSERT_TRUE(f.run(
      f.orchestrator->plan_store->update_plan_status(other.id, model::ExecutionStatus::Running)));
  refused = merge(older);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Plan execution plan-exec-other is still running: pause or stop it first");

  EXPECT_TRUE(has_branch(plan_branch));
  EXPECT_EQ(co.rev("main"), main_before);
  EXPECT_EQ(branch(), "feature");
  EXPECT_EQ(tasks_json(), before);
  EXPECT_EQ(event_types(), std::vector<std::string>{});

  // Once nothing runs over it, the same merge goes through.
  ASSERT_TRUE(f.run(
      f.orchestrator->plan_store->update_plan_status(other.id, model::ExecutionStatus::Stopped)));
  auto merged = merge(older);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_FALSE(has_branch(plan_branch));
}

// origin accepts and never answers. Each network step (the fetch before
// the squash, the push after it) ends with an error instead of hanging, and
// while each of them waits, a task merge of the same repository gets the
// repository's merge lock. The squash itself lands; the push is reported
// rejected.
TEST_F(PlanMergeToBase, AnOriginThatNeverAnswersHoldsNothingUp) {
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "ssh is not installed";
  SilentOrigin silent;
  co.repo.git({"remote", "set-url", "origin", silent.url()});
  const std::string id = add_plan();
  f.events();
  LogCapture logs;

  auto scenario = [&]() -> boost::asio::awaitable<Result<std::string>> {
    const MergeOutcome result = co_await start_merge(*f.orchestrator, id);
    for (std::size_t step = 1; step <= 2; ++step) {
      SCOPED_TRACE(step == 1 ? "fetch" : "push");
      co_await poll_until([&] { return silent.accepted() >= step || *result; },
                          std::chrono::milliseconds(5));
      if (*result) {
        ADD_FAILURE() << "the merge ended before it reached origin";
        break;
      }
      // What a task merge of this repository does first.
      acp::KeyLock lock(f.orchestrator->merge_locks, merge_lock_key(co.path()));
      co_await lock.acquire();
      EXPECT_TRUE(lock.held());
      EXPECT_TRUE(silent.still_connected(step - 1))
          << "the merge lock came free only after the network step ended";
    }
    co_await poll_until([&] { return result->has_value(); }, std::chrono::milliseconds(20));
    co_return std::move(**result);
  };
  auto merged = f.run(scenario());
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, "Merged successfully");
  EXPECT_EQ(co.rev("main~1"), main_before);
  EXPECT_EQ(co.repo.git({"show", "main:a.txt"}), "task a\n");
  EXPECT_EQ(branch(), "feature");
  EXPECT_TRUE(logs.contains("git fetch origin failed: "));

  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "PlanMergedToBase");
  EXPECT_EQ(events[1]["type"], "PlanPushRejected");
  const std::string reason = events[1]["data"]["reason"];
  EXPECT_TRUE(reason.starts_with("Local merge succeeded but push failed: git push main "))
      << reason;
}

TEST_F(PlanMergeToBase, AFailedPushKeepsTheLocalMergeAndSaysWhy) {
  co.repo.git({"remote", "set-url", "origin", (origin.path() / "missing.git").string()});
  const std::string id = add_plan();
  f.events();
  LogCapture logs;
  auto merged = merge(id);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, "Merged successfully");
  EXPECT_EQ(co.rev("main~1"), main_before);
  EXPECT_EQ(json::parse(tasks_json())["status"], "merged");
  EXPECT_EQ(branch(), "feature");
  EXPECT_TRUE(
      logs.contains("push to origin failed (local merge already applied): git push main "
                    "failed: "));

  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "PlanMergedToBase");
  EXPECT_EQ(events[1]["type"], "PlanPushRejected");
  EXPECT_EQ(events[1]["data"]["plan_execution_id"], id);
  const std::string reason = events[1]["data"]["reason"];
  EXPECT_TRUE(reason.starts_with("Local merge succeeded but push failed: git push main failed: "))
      << reason;
}

TEST_F(PlanMergeToBase, ConflictsLeaveTheBaseAsItWasAndPointToAPullRequest) {
  co.repo.git({"checkout", "-q", "main"});
  co.repo.write_file("a.txt", "main's own a\n");
  co.repo.write_file("b/c.txt", "main's own c\n");
  const std::string main_head = co.repo.commit("main moves on");
  co.repo.git({"push", "-q", "origin", "main"});
  co.repo.git({"checkout", "-q", "feature"});
  const std::string before = tasks_json();
  const std::string id = add_plan();
  f.events();

  auto refused = merge(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Merge conflicts in: a.txt, b/c.txt. Create a PR instead.");
  EXPECT_EQ(co.rev("main"), main_head);
  EXPECT_EQ(branch(), "feature");
  EXPECT_EQ(co.status(), "");
  EXPECT_TRUE(has_branch(plan_branch));
  EXPECT_EQ(tasks_json(), before);

  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "PlanMergeConflict");
  EXPECT_EQ(events[0]["data"]["conflict_details"], "a.txt, b/c.txt");
}

TEST_F(PlanMergeToBase, APlanBranchWhoseWorkCancelsOutIsKept) {
  // The plan's net change is nothing: the squash makes no commit, and the
  // branch's commits are not in main, so deleting it would lose them.
  co.repo.git({"checkout", "-q", "-b", "plan/undo", "main"});
  co.repo.write_file("tmp.txt", "temporary\n");
  co.repo.commit("add tmp");
  co.repo.git({"rm", "-q", "tmp.txt"});
  co.repo.commit("remove tmp");
  co.repo.git({"checkout", "-q", "feature"});
  const std::string id = add_plan("plan/undo");
  LogCapture logs;
  auto merged = merge(id);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(co.rev("main"), main_before);
  EXPECT_TRUE(has_branch("plan/undo"));
  EXPECT_TRUE(logs.contains("plan branch plan/undo kept"));
  EXPECT_EQ(branch(), "feature");

  // A plan branch that main already contains loses nothing when deleted.
  co.repo.git({"branch", "plan/contained", "main"});
  auto contained = merge(add_plan("plan/contained"));
  ASSERT_TRUE(contained) << contained.error();
  EXPECT_FALSE(has_branch("plan/contained"));
}

TEST_F(PlanMergeToBase, AUserOnThePlanBranchIsLeftOnTheBaseOnceItIsGone) {
  co.repo.git({"checkout", "-q", plan_branch});
  auto merged = merge(add_plan());
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_FALSE(has_branch(plan_branch));
  EXPECT_EQ(branch(), "main");
  EXPECT_EQ(co.status(), "");
}

TEST_F(PlanMergeToBase, WaitsForTheRepositorysMergeLock) {
  // Another merge into this checkout (spelled through a symlink) holds the
  // lock and lands a third task on the plan branch before letting go: the
  // squash must come after it and carry its work.
  test::TempDir links;
  const fs::path alias = links.path() / "repo";
  fs::create_directory_symlink(co.path(), alias);
  const std::string id = add_plan();
  auto holder = [&]() -> boost::asio::awaitable<Result<std::string>> {
    std::optional<acp::KeyLock> lock;
    lock.emplace(f.orchestrator->merge_locks, merge_lock_key(alias));
    co_await lock->acquire();
    std::shared_ptr<AsyncMutex> entry;
    {
      std::lock_guard guard(f.orchestrator->merge_locks->mutex);
      entry = f.orchestrator->merge_locks->value.at(merge_lock_key(co.path()));
    }
    const long holders = entry.use_count();
    const MergeOutcome result = co_await start_merge(*f.orchestrator, id);
    // Wait until the merge has come to the lock (it takes the key's entry).
    co_await poll_until([&] { return entry.use_count() != holders || *result; },
                        std::chrono::milliseconds(5));
    EXPECT_FALSE(*result) << "the merge did not wait for the lock";
    task_merge("task_c", "c.txt", "task c\n");
    co.repo.git({"checkout", "-q", "feature"});
    lock.reset();
    co_await poll_until([&] { return result->has_value(); }, std::chrono::milliseconds(5));
    co_return std::move(**result);
  };
  auto merged = f.run(holder());
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(co.repo.git({"show", "main:c.txt"}), "task c\n");
  EXPECT_EQ(co.repo.git({"show", "main:a.txt"}), "task a\n");
  EXPECT_FALSE(has_branch(plan_branch));
}

TEST_F(PlanMergeToBase, TheDaemonServesTheSameBody) {
  auto registry = app::build_command_registry();
  handler::Services services{f.acp, f.sink, f.orchestrator, nullptr, {}};
  auto serve = registry.serve(handler::op_index<proto::ops::MergePlanToBaseCmd>);
  ASSERT_NE(serve, nullptr);

  proto::WsRequest unknown = proto::ops::MergePlanToBaseCmd{"plan-exec-unknown"};
  EXPECT_EQ(f.run(serve(services, std::move(unknown), {})),
            proto::WsResponse::error("Plan not found"));
  proto::WsRequest known = proto::ops::MergePlanToBaseCmd{add_plan()};
  EXPECT_EQ(f.run(serve(services, std::move(known), {})),
            proto::WsResponse::text("Merged successfully"));
  EXPECT_EQ(co.repo.git({"show", "main:a.txt"}), "task a\n");

  auto serve_pr = registry.serve(handler::op_index<proto::ops::PersistPlanPrStatus>);
  ASSERT_NE(serve_pr, nullptr);
  proto::WsRequest pr = proto::ops::PersistPlanPrStatus{plan_dir.path().string(), "https://x/pr/1"};
  EXPECT_EQ(f.run(serve_pr(services, std::move(pr), {})), proto::WsResponse::ok());
  EXPECT_EQ(json::parse(tasks_json())["pr_url"], "https://x/pr/1");
}

}  // namespace
}  // namespace velkor::workflow
