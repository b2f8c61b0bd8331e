// merge_plan_branches on a real checkout with a bare origin: the squash
// pushed and the checkout returned, conflicts backed out with nothing left
// half-done, a push that origin refuses reported after the local steps, a
// repository without origin, refused branch names, and the command through
// the real daemon beside its local answer.
#include "workflow/commands/plan_branch_merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/key_lock.h"
#include "handler/services.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/pr_fixture.h"
#include "workflow/session.h"
#include "workflow/silent_origin.h"
#include "workflow/window_fixture.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

const std::string kSquash = "feat: implement add-login (squashed from plan branch)";

class PlanBranchMerge : public OrchestratorWindowTest {
 protected:
  PlanBranchMerge() {
    register_plan_branch_merge_command(h.registry());
    write_bytes(tasks_file, R"({"status":"completed","phases":[]})");
  }

  json args(const std::string& plan_branch = "plan/add-login",
            const std::string& base = "main") const {
    return {{"cwd", plan->path().string()},
            {"planBranch", plan_branch},
            {"baseBranch", base},
            {"planFolder", folder.string()}};
  }

  Result<nlohmann::ordered_json> merge(const json& a, const std::string& window = "main") {
    return h.run_ordered("merge_plan_branches", a, window);
  }

  // Everything a merge could have changed, for comparing two runs; a
  // backup ref without its time stamp.
  std::string picture() {
    auto& r = plan->repo;
    std::istringstream refs(r.git({"for-each-ref", "--format=%(refname) %(subject)"}));
    std::string listed;
    for (std::string line; std::getline(refs, line);) {
      if (line.starts_with("refs/velkor-backup/")) {
        const std::size_t space = line.find(' ');
        line.erase(line.rfind('/', space), space - line.rfind('/', space));
      }
      listed += line + "\n";
    }
    return listed + "|" + r.git({"status", "--porcelain=v1", "-uall"}) + "|" + plan->current() +
           "|" + plan->in_origin({"log", "--format=%s", "main"}) + "|" +
           (fs::exists(tasks_file) ? bytes_of(tasks_file) : "<none>");
  }

  git::test_support::EngineGitEnv git_env;
  velkor::test::TempDir dir;
  std::unique_ptr<test_support::PlanRepo> plan =
      std::make_unique<test_support::PlanRepo>(dir.path() / "origin.git");
  fs::path folder = dir.path() / "plans" / "add-login";
  fs::path tasks_file = folder / "tasks.json";
};

TEST_F(PlanBranchMerge, SquashesPushesDeletesAndRecords) {
  plan->repo.git({"checkout", "-q", "-b", "feature"});
  EXPECT_EQ(text(merge(args())), "ok \"Merged successfully\"");
  // One squash commit on main, pushed; the plan branch gone; the user back
  // on the branch they were on; tasks.json says merged.
  EXPECT_EQ(trim_nl(plan->repo.git({"log", "-1", "--format=%s", "main"})), kSquash);
  EXPECT_EQ(plan->in_origin({"rev-parse", "refs/heads/main"}), plan->rev("main"));
  EXPECT_EQ(plan->rev("refs/heads/plan/add-login"), "");
  EXPECT_EQ(plan->current(), "feature");
  EXPECT_EQ(json::parse(bytes_of(tasks_file))["status"], "merged");
  EXPECT_EQ(plan->repo.git({"status", "--porcelain"}), "");
}

// A double click: two merges of one checkout at once. One merges, the
// other finds the plan branch gone; the squash lands on main (and origin)
// only, and the user is back on their own branch. Several rounds, since
// the overlap depends on timing.
TEST_F(PlanBranchMerge, TwoMergesAtOnceRunOneAfterTheOther) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    plan.reset();
    fs::remove_all(dir.path() / "origin.git");
    plan = std::make_unique<test_support::PlanRepo>(dir.path() / "origin.git");
    write_bytes(tasks_file, R"({"status":"completed","phases":[]})");
    plan->repo.git({"checkout", "-q", "-b", "work"});
    const std::string work_before = plan->rev("work");

    auto first = h.call("merge_plan_branches", args());
    auto second = h.call("merge_plan_branches", args());
    const std::string answers[] = {text(first.get_ordered()), text(second.get_ordered())};
    const int merged = (answers[0] == "ok \"Merged successfully\"" ? 1 : 0) +
                       (answers[1] == "ok \"Merged successfully\"" ? 1 : 0);
    EXPECT_EQ(merged, 1) << answers[0] << "\n" << answers[1];
    // The other one says what happened, not git's message.
    const std::string& other = answers[0] == "ok \"Merged successfully\"" ? answers[1] : answers[0];
    EXPECT_EQ(other, "error plan/add-login was already merged");

    EXPECT_EQ(plan->current(), "work");
    EXPECT_EQ(plan->rev("work"), work_before);
    EXPECT_EQ(trim_nl(plan->repo.git({"log", "-1", "--format=%s", "main"})), kSquash);
    EXPECT_EQ(plan->repo.git({"log", "--format=%s", "main"}).find(kSquash),
              plan->repo.git({"log", "--format=%s", "main"}).rfind(kSquash));
    EXPECT_EQ(plan->in_origin({"rev-parse", "refs/heads/main"}), plan->rev("main"));
    EXPECT_EQ(plan->rev("refs/heads/plan/add-login"), "");
    EXPECT_EQ(plan->repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(plan->path() / ".git" / "index.lock"));
  }
}

// While an execution over the plan branch runs, its task merges still go
// into that branch: the merge is refused and changes nothing. Once the
// execution is paused the same merge goes through.
TEST_F(PlanBranchMerge, RefusedWhileAnExecutionOverThePlanBranchRuns) {
  velkor::test::TempDir elsewhere;
  struct Case {
    std::string id;
    fs::path plan_path;
    std::optional<std::string> plan_branch;
  };
  // One over the same plan branch from another folder, one over the same
  // plan folder that has not recorded its branch yet.
  const std::vector<Case> cases = {
      {"plan-exec-branch", elsewhere.path() / "plan.md", "plan/add-login"},
      {"plan-exec-folder", folder / "plan.md", std::nullopt}};
  const std::string before = picture();
  for (const Case& c : cases) {
    auto running = model::PlanExecution::create(c.id, c.plan_path.string(), "Add login",
                                                plan->path().string());
    running.plan_branch = c.plan_branch;
    running.status = model::ExecutionStatus::Running;
    ASSERT_TRUE(h.await(orchestrator->plan_store->create_plan(running)));
    EXPECT_EQ(text(merge(args())),
              "error Plan execution " + c.id + " is still running: pause or stop it first");
    EXPECT_EQ(picture(), before);
    ASSERT_TRUE(h.await(
        orchestrator->plan_store->update_plan_status(c.id, model::ExecutionStatus::Paused)));
  }
  EXPECT_EQ(text(merge(args())), "ok \"Merged successfully\"");
  EXPECT_EQ(trim_nl(plan->repo.git({"log", "-1", "--format=%s", "main"})), kSquash);
}

// origin is fetched before the merge lock is taken: while the fetch waits
// on an origin that never answers, a task merge of the same checkout can
// take the lock. The squash goes on from the local base once the fetch
// fails.
TEST_F(PlanBranchMerge, FetchesBeforeTakingTheMergeLock) {
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "ssh is not installed";
  auto silent = std::make_unique<test_support::SilentOrigin>();
  plan->repo.git({"remote", "set-url", "origin", silent->url()});
  auto pending = h.call("merge_plan_branches", args());
  while (silent->accepted() == 0 &&
         pending.reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  ASSERT_EQ(silent->accepted(), 1u) << text(pending.get_ordered());
  const bool free_during_fetch = h.await([&]() -> boost::asio::awaitable<bool> {
    acp::KeyLock lock(orchestrator->merge_locks, merge_lock_key(plan->path()));
    co_return lock.try_acquire();
  }());
  EXPECT_TRUE(free_during_fetch) << "the merge lock is held across the fetch";
  // origin goes away: the fetch ends at once, and so does the push.
  silent.reset();
  EXPECT_THAT(text(pending.get_ordered()),
              StartsWith("error Local merge succeeded but push failed: git push main failed: "));
  EXPECT_EQ(trim_nl(plan->repo.git({"log", "-1", "--format=%s", "main"})), kSquash);
  EXPECT_EQ(plan->rev("refs/heads/plan/add-login"), "");
}

TEST_F(PlanBranchMerge, ConflictsAreBackedOutAndTheCheckoutReturned) {
  plan->repo.git({"checkout", "-q", "plan/add-login"});
  plan->repo.write_file("docs/b.md", "# B from plan\n");
  plan->repo.commit("plan docs");
  plan->repo.git({"checkout", "-q", "main"});
  plan->repo.write_file("a.txt", "one\nTWO\n");
  plan->repo.write_file("docs/b.md", "# B from main\n");
  plan->repo.commit("main edits");
  plan->repo.git({"checkout", "-q", "-b", "feature"});
  const std::string main_before = plan->rev("main");
  const std::string plan_before = plan->rev("plan/add-login");
  const std::string tasks_before = bytes_of(tasks_file);

  EXPECT_EQ(text(merge(args())),
            "error Merge conflicts in: a.txt, docs/b.md. Create a PR instead.");
  EXPECT_EQ(plan->rev("main"), main_before);
  EXPECT_EQ(plan->rev("plan/add-login"), plan_before);
  EXPECT_EQ(bytes_of(tasks_file), tasks_before);
  EXPECT_EQ(plan->current(), "feature");
  EXPECT_EQ(plan->repo.git({"status", "--porcelain", "-uall"}), "");
  EXPECT_EQ(plan->repo.run_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status, 1);
  EXPECT_FALSE(fs::exists(plan->path() / ".git" / "SQUASH_MSG"));
  EXPECT_NE(plan->in_origin({"log", "-1", "--format=%s", "main"}), kSquash);
}

TEST_F(PlanBranchMerge, APushOriginRefusesIsReported) {
  const fs::path hook = plan->origin / "hooks" / "pre-receive";
  std::ofstream(hook) << "#!/bin/sh\necho 'main is protected' >&2\nexit 1\n";
  ::chmod(hook.c_str(), 0755);
  const std::string origin_main = plan->in_origin({"rev-parse", "refs/heads/main"});

  auto reply = merge(args());
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(),
              StartsWith("Local merge succeeded but push failed: git push main failed: "));
  EXPECT_THAT(reply.error(), ::testing::HasSubstr("main is protected"));
  // The local steps are done; origin is as it was.
  EXPECT_EQ(trim_nl(plan->repo.git({"log", "-1", "--format=%s", "main"})), kSquash);
  EXPECT_EQ(plan->in_origin({"rev-parse", "refs/heads/main"}), origin_main);
  EXPECT_EQ(plan->rev("refs/heads/plan/add-login"), "");
  EXPECT_EQ(json::parse(bytes_of(tasks_file))["status"], "merged");
}

TEST_F(PlanBranchMerge, WithoutOriginTheMergeStaysLocal) {
  plan->repo.git({"remote", "remove", "origin"});
  plan->repo.git({"checkout", "-q", "plan/add-login"});
  json no_folder = args();
  no_folder["planFolder"] = nullptr;
  EXPECT_EQ(text(merge(no_folder)), "ok \"Merged successfully\"");
  EXPECT_EQ(trim_nl(plan->repo.git({"log", "-1", "--format=%s", "main"})), kSquash);
  // The plan branch was checked out: main is left checked out, the plan
  // branch deleted, tasks.json untouched.
  EXPECT_EQ(plan->current(), "main");
  EXPECT_EQ(plan->rev("refs/heads/plan/add-login"), "");
  EXPECT_EQ(json::parse(bytes_of(tasks_file))["status"], "completed");
  // A plan branch already contained in main merges to nothing new.
  plan->repo.git({"branch", "plan/again", "main"});
  const std::string main_now = plan->rev("main");
  fs::remove_all(folder);
  EXPECT_EQ(text(merge(args("plan/again"))), "ok \"Merged successfully\"");
  EXPECT_EQ(plan->rev("main"), main_now);
  EXPECT_FALSE(fs::exists(tasks_file));
}

TEST_F(PlanBranchMerge, RefusedBranchNamesTouchNothing) {
  const std::string before = picture();
  for (const std::string& name :
       {std::string("-b"), std::string("--orphan=x"), std::string("a..b"), std::string(""),
        std::string("plan add"), std::string("ma\0in", 5)}) {
    for (const json& a : {args(name, "main"), args("plan/add-login", name)}) {
      auto reply = merge(a);
      ASSERT_FALSE(reply) << a.dump();
      EXPECT_THAT(reply.error(), StartsWith("Invalid branch name")) << a.dump();
    }
  }
  EXPECT_EQ(picture(), before);
  // A folder that is no repository fails in the squash's checkout.
  json elsewhere = args();
  elsewhere["cwd"] = dir.path().string();
  EXPECT_THAT(text(merge(elsewhere)), StartsWith("error checkout main failed: "));
}

TEST_F(PlanBranchMerge, ThroughTheDaemonAsLocally) {
  velkor::test::DaemonProcess daemon({{},
                                      {{"GIT_AUTHOR_NAME", "Engine Test"},
                                       {"GIT_AUTHOR_EMAIL", "engine@velkor.invalid"},
                                       {"GIT_COMMITTER_NAME", "Engine Test"},
                                       {"GIT_COMMITTER_EMAIL", "engine@velkor.invalid"},
                                       {"GIT_CONFIG_NOSYSTEM", "1"},
                                       {"GIT_CONFIG_GLOBAL", "/dev/null"}}});
  velkor::test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};
  projects->set_remote("remote", {dir.path().string(), dir.path().string()});

  // Each scenario from a fresh repository on each side.
  const std::function<void()> conflicting = [&] {
    plan->repo.write_file("a.txt", "one\nTWO\n");
    plan->repo.commit("main edit");
  };
  const std::function<void()> nothing = [] {};
  struct Scenario {
    std::function<void()> prepare;
    json args;
  };
  const Scenario scenarios[] = {
      {nothing, args()},
      {conflicting, args()},
      {nothing, args("--force")},
      {nothing, args("plan/missing")},
  };
  for (const auto& s : scenarios) {
    std::string pictures[2];
    std::string answers[2];
    for (int side = 0; side < 2; ++side) {
      plan.reset();
      fs::remove_all(dir.path() / "origin.git");
      plan = std::make_unique<test_support::PlanRepo>(dir.path() / "origin.git");
      write_bytes(tasks_file, R"({"status":"completed","phases":[]})");
      s.prepare();
      json a = s.args;
      a["cwd"] = plan->path().string();
      answers[side] = text(merge(a, side == 0 ? "local" : "remote"));
      pictures[side] = picture();
    }
    EXPECT_EQ(answers[0], answers[1]) << s.args.dump();
    EXPECT_EQ(pictures[0], pictures[1]) << s.args.dump();
  }
}

}  // namespace
}  // namespace velkor::workflow
