// Work the system keeps must stay reachable, and the auto-commit works only
// in a task's own worktree: a relaunched task's earlier worktree and branch
// are put under backup refs before they are replaced (on the engine alone,
// through plan start, and end to end with real agents and a resume); a
// worktree a live task still uses is never taken; a commit in a folder that
// is no worktree of its own never reaches the user's checkout.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/worktree_manager.h"
#include "git/worktree_test_env.h"
#include "orchestrator_fixture.h"
#include "runner_fixture.h"
#include "support/git_trace.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "support/temp_git_repo.h"
#include "workflow/plan_commands.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;
using namespace git::test_env;

constexpr const char* kKeptIgnores =
    "worktrees/\n.claude/settings.local.json\n.velkordrom/\n*.log\n";

// A user's checkout on "main" with a committed file, and what the engine
// does to it.
class KeepingWork : public ::testing::Test {
 protected:
  KeepingWork() {
    repo.write_file(".gitignore", kKeptIgnores);
    repo.write_file("src/app.txt", "line 1\nline 2\n");
    repo.commit("init");
  }

  git::TaskWorktreeCreation create(const std::string& task, const std::string& plan,
                                   std::optional<std::string> start = std::nullopt) {
    return run_awaitable(git::create_task_worktree_keeping_work(repo.path(), task, plan,
                                                                std::move(start), fast_options()));
  }
  std::string rev(const std::string& ref) { return trim_nl(repo.git({"rev-parse", ref})); }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::istringstream in(repo.git({"for-each-ref", "--format=%(refname)", "refs/velkor-backup/"}));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool reaches(const std::string& ref, const std::string& commit) {
    return repo.run_git({"merge-base", "--is-ancestor", commit, ref}).status == 0;
  }
  void in_worktree(const fs::path& worktree, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-C", worktree.string()};
    full.insert(full.end(), args.begin(), args.end());
    repo.git(full);
  }

  git::test_env::GitIdentity identity;
  test::TempGitRepo repo;
};

// A failed run left a commit on the task branch and, in its worktree,
// changed, staged, untracked and ignored files. The relaunch starts afresh
// from main, and all of it but the ignored file is under one backup ref
// whose parent is that commit; the user's checkout, index and main are
// untouched. A second relaunch within the same second gets a ref of its
// own.
TEST_F(KeepingWork, RelaunchKeepsCommittedAndUncommittedWorkUnderABackupRef) {
  repo.write_file("user-notes.md", "the user's own\n");
  const auto picture = checkout_picture(repo.path());
  const std::string main_before = rev("main");

  git::TaskWorktreeCreation first = create("t", "p");
  ASSERT_TRUE(first.path) << first.path.error();
  EXPECT_TRUE(first.kept.empty());
  const fs::path worktree = *first.path;
  write_bytes(worktree / "done.txt", "done\n");
  in_worktree(worktree, {"add", "done.txt"});
  in_worktree(worktree, {"commit", "-q", "-m", "agent: done part"});
  const std::string committed = rev("worktree/p/task_t");
  write_bytes(worktree / "src" / "app.txt", "line 1\nchanged\n");
  write_bytes(worktree / "staged.txt", "staged\n");
  in_worktree(worktree, {"add", "staged.txt"});
  write_bytes(worktree / "staged.txt", "staged, then edited\n");
  write_bytes(worktree / "notes" / "half.txt", "half done\n");
  write_bytes(worktree / "build.log", "ignored\n");

  LogCapture logs;
  git::TaskWorktreeCreation again = create("t", "p");
  ASSERT_TRUE(again.path) << again.path.error();
  EXPECT_EQ(*again.path, worktree.string());
  ASSERT_EQ(again.kept.size(), 1u);
  const git::KeptWork& kept = again.kept[0];
  EXPECT_EQ(kept.branch, "worktree/p/task_t");
  EXPECT_THAT(kept.backup_ref, StartsWith("refs/velkor-backup/worktree/p/task_t/"));
  EXPECT_TRUE(kept.had_uncommitted);
  EXPECT_THAT(backups(), ElementsAre(kept.backup_ref));
  EXPECT_EQ(rev(kept.backup_ref), kept.commit);
  EXPECT_EQ(rev(kept.backup_ref + "^"), committed);
  EXPECT_EQ(repo.git({"show", kept.backup_ref + ":done.txt"}), "done\n");
  EXPECT_EQ(repo.git({"show", kept.backup_ref + ":src/app.txt"}), "line 1\nchanged\n");
  EXPECT_EQ(repo.git({"show", kept.backup_ref + ":staged.txt"}), "staged, then edited\n");
  EXPECT_EQ(repo.git({"show", kept.backup_ref + ":notes/half.txt"}), "half done\n");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s", kept.backup_ref}),
            "chore: uncommitted work of task t, kept before its worktree was replaced\n");
  EXPECT_TRUE(logs.contains("Kept the earlier work of task t"));
  EXPECT_TRUE(logs.contains(kept.backup_ref));

  // The new worktree starts from main.
  EXPECT_EQ(rev("worktree/p/task_t"), main_before);
  EXPECT_FALSE(fs::exists(worktree / "done.txt"));
  EXPECT_FALSE(fs::exists(worktree / "notes"));
  EXPECT_EQ(file_bytes(worktree / "src" / "app.txt"), "line 1\nline 2\n");
  // The user's checkout is as it was.
  EXPECT_EQ(checkout_picture(repo.path()), picture);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(rev("main"), main_before);

  // Once more, at once: a second backup, the first one unchanged.
  write_bytes(worktree / "second.txt", "second run\n");
  in_worktree(worktree, {"add", "second.txt"});
  in_worktree(worktree, {"commit", "-q", "-m", "agent: second run"});
  const std::string second_commit = rev("worktree/p/task_t");
  git::TaskWorktreeCreation third = create("t", "p");
  ASSERT_TRUE(third.path) << third.path.error();
  ASSERT_EQ(third.kept.size(), 1u);
  EXPECT_NE(third.kept[0].backup_ref, kept.backup_ref);
  EXPECT_FALSE(third.kept[0].had_uncommitted);
  EXPECT_EQ(rev(third.kept[0].backup_ref), second_commit);
  EXPECT_EQ(rev(kept.backup_ref), kept.commit);
  EXPECT_EQ(backups().size(), 2u);
}

// A relaunch over a worktree with changes snapshots them once: the keeping
// of the earlier work and the removal of the old worktree share one
// snapshot (one temporary tree written, seen in git's own trace). The
// backup holds the changes; an untracked file too large for git is moved
// into the recovery folder as before.
TEST_F(KeepingWork, RelaunchSnapshotsTheChangesOnce) {
  git::TaskWorktreeCreation first = create("t", "p");
  ASSERT_TRUE(first.path) << first.path.error();
  const fs::path worktree = *first.path;
  write_bytes(worktree / "src" / "app.txt", "line 1\nchanged\n");
  write_bytes(worktree / "new.txt", "new\n");
  { std::ofstream(worktree / "huge.bin").put('x'); }
  fs::resize_file(worktree / "huge.bin", 65ull * 1024 * 1024);

  const fs::path trace = repo.path().parent_path() / (repo.path().filename().string() + ".trace");
  git::TaskWorktreeCreation again;
  const int trees_written = test::count_git_runs(
      trace, [&] { again = create("t", "p"); },
      [](const std::string& line) { return test::git_run_has(line, {" write-tree"}); });
  ASSERT_TRUE(again.path) << again.path.error();
  EXPECT_EQ(trees_written, 1);

  ASSERT_EQ(again.kept.size(), 1u);
  const std::string ref = again.kept[0].backup_ref;
  EXPECT_TRUE(again.kept[0].had_uncommitted);
  EXPECT_THAT(backups(), ElementsAre(ref));
  EXPECT_EQ(repo.git({"show", ref + ":src/app.txt"}), "line 1\nchanged\n");
  EXPECT_EQ(repo.git({"show", ref + ":new.txt"}), "new\n");
  EXPECT_NE(repo.run_git({"cat-file", "-e", ref + ":huge.bin"}).status, 0);
  bool huge_aside = false;
  for (const auto& entry :
       fs::recursive_directory_iterator(repo.path() / ".velkordrom" / "recovery")) {
    if (entry.path().filename() == "huge.bin") {
      huge_aside = fs::file_size(entry.path()) == 65ull * 1024 * 1024;
    }
  }
  EXPECT_TRUE(huge_aside);
  EXPECT_FALSE(fs::exists(worktree / "huge.bin"));
  EXPECT_FALSE(fs::exists(worktree / "new.txt"));
}

// A creation asks for the task branch's tip only when the branch exists:
// a new one is made by the worktree's add itself; one that holds an earlier
// run's commit is asked once (and that commit kept, once).
TEST_F(KeepingWork, ACreationAsksForTheBranchTipOnlyWhenItExists) {
  const fs::path trace = repo.path().parent_path() / (repo.path().filename().string() + ".trace");
  auto tip_questions = [&](auto creating) {
    git::TaskWorktreeCreation created;
    const int asked = test::count_git_runs(
        trace, [&] { created = creating(); },
        [](const std::string& line) {
          return test::git_run_has(line, {" rev-parse", "refs/heads/worktree/p/task_t"});
        });
    EXPECT_TRUE(created.path) << created.path.error();
    return std::make_pair(created, asked);
  };
  auto [first, first_asked] = tip_questions([&] { return create("t", "p"); });
  EXPECT_EQ(first_asked, 0);
  ASSERT_TRUE(first.path);
  write_bytes(fs::path(*first.path) / "done.txt", "done\n");
  in_worktree(*first.path, {"add", "done.txt"});
  in_worktree(*first.path, {"commit", "-q", "-m", "agent: done"});
  const std::string committed = rev("worktree/p/task_t");

  auto [again, again_asked] = tip_questions([&] { return create("t", "p"); });
  EXPECT_EQ(again_asked, 1);
  ASSERT_EQ(again.kept.size(), 1u);
  EXPECT_EQ(rev(again.kept[0].backup_ref), committed);
  EXPECT_THAT(backups(), ElementsAre(again.kept[0].backup_ref));
  EXPECT_EQ(rev("worktree/p/task_t"), rev("main"));
}

// What needs no backup gets none: a clean worktree on the start, a branch
// whose commits the start already holds. A branch alone (its worktree put
// away after a failure) is kept by its tip.
TEST_F(KeepingWork, OnlyWorkTheStartLacksIsKept) {
  git::TaskWorktreeCreation first = create("t", "p");
  ASSERT_TRUE(first.path) << first.path.error();
  git::TaskWorktreeCreation clean = create("t", "p");
  ASSERT_TRUE(clean.path) << clean.path.error();
  EXPECT_TRUE(clean.kept.empty());

  // Work merged into main before the relaunch.
  write_bytes(fs::path(*clean.path) / "merged.txt", "merged\n");
  in_worktree(*clean.path, {"add", "merged.txt"});
  in_worktree(*clean.path, {"commit", "-q", "-m", "agent: merged"});
  repo.git({"merge", "-q", "--ff-only", "worktree/p/task_t"});
  git::TaskWorktreeCreation merged = create("t", "p");
  ASSERT_TRUE(merged.path) << merged.path.error();
  EXPECT_TRUE(merged.kept.empty());
  EXPECT_TRUE(backups().empty());

  // The worktree is gone, its branch kept with a commit of its own.
  write_bytes(fs::path(*merged.path) / "failed.txt", "failed run\n");
  in_worktree(*merged.path, {"add", "failed.txt"});
  in_worktree(*merged.path, {"commit", "-q", "-m", "agent: failed run"});
  const std::string tip = rev("worktree/p/task_t");
  auto removed = run_awaitable(
      git::remove_worktree_keep_branch(repo.path(), "t", *merged.path, fast_options()));
  ASSERT_TRUE(removed) << removed.error();
  git::TaskWorktreeCreation relaunched = create("t", "p", "main");
  ASSERT_TRUE(relaunched.path) << relaunched.path.error();
  ASSERT_EQ(relaunched.kept.size(), 1u);
  EXPECT_EQ(relaunched.kept[0].commit, tip);
  EXPECT_FALSE(relaunched.kept[0].had_uncommitted);
  EXPECT_TRUE(reaches(relaunched.kept[0].backup_ref, tip));
  EXPECT_EQ(rev("worktree/p/task_t"), rev("main"));
}

// When the work cannot be kept (here a ref in the way of every backup
// name), nothing is removed or reset: the creation fails and says why.
TEST_F(KeepingWork, WorkThatCannotBeKeptBlocksTheReplacement) {
  git::TaskWorktreeCreation first = create("t", "p");
  ASSERT_TRUE(first.path) << first.path.error();
  const fs::path worktree = *first.path;
  write_bytes(worktree / "done.txt", "done\n");
  in_worktree(worktree, {"add", "done.txt"});
  in_worktree(worktree, {"commit", "-q", "-m", "agent: done part"});
  const std::string tip = rev("worktree/p/task_t");
  write_bytes(worktree / "half.txt", "half done\n");
  repo.git({"update-ref", "refs/velkor-backup/worktree", "main"});

  git::TaskWorktreeCreation again = create("t", "p");
  ASSERT_FALSE(again.path);
  EXPECT_THAT(
      again.path.error(),
      HasSubstr("Could not keep the earlier work of task t before replacing " + worktree.string()));
  EXPECT_TRUE(again.kept.empty());
  EXPECT_EQ(file_bytes(worktree / "half.txt"), "half done\n");
  EXPECT_EQ(rev("worktree/p/task_t"), tip);
  EXPECT_THAT(repo.git({"worktree", "list", "--porcelain"}), HasSubstr(worktree.string()));
}

// The auto-commit runs only in a worktree of its own: a folder made again
// where a removed worktree was, a link to the user's checkout, or the
// checkout itself would let git walk up and commit the user's files (an
// untracked notes file, a deleted tasks.json) onto the branch the checkout
// is on. Each is refused and the checkout, its index and main stay as
// they were.
TEST_F(KeepingWork, AutoCommitRefusesEveryFolderThatIsNotItsOwnWorktree) {
  repo.write_file("tasks.json", "{}\n");
  repo.commit("plan");
  git::TaskWorktreeCreation created = create("b", "p");
  ASSERT_TRUE(created.path) << created.path.error();
  const fs::path gone = *created.path;
  repo.git({"worktree", "remove", "--force", gone.string()});
  write_bytes(gone / "agent.txt", "written after the removal\n");
  const fs::path link = repo.path() / "worktrees" / "p" / "task_link";
  fs::create_directory_symlink(repo.path(), link);
  repo.write_file("notes.md", "the user's notes\n");
  fs::remove(repo.path() / "tasks.json");
  const auto picture = checkout_picture(repo.path());
  const std::string main_before = rev("main");
  const std::string status_before = repo.git({"status", "--porcelain"});

  for (const fs::path& place : {gone, link, repo.path()}) {
    SCOPED_TRACE(place.string());
    auto committed = run_awaitable(git::commit_worktree_changes(place.string(), "b"));
    ASSERT_FALSE(committed);
    EXPECT_THAT(committed.error(),
                StartsWith("Worktree validation failed: Not committing for task b: "));
  }
  EXPECT_EQ(rev("main"), main_before);
  EXPECT_EQ(repo.git({"status", "--porcelain"}), status_before);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(checkout_picture(repo.path()), picture);
  EXPECT_EQ(repo.git({"log", "--format=%s", "--all"}).find("chore: agent changes"),
            std::string::npos);
}

// Plan start over a tasks.json whose tasks read "failed" and "running": the
// earlier branch of one and the kept worktree of the other are backed up
// before their new worktrees replace them, and TaskWorkKept names each
// backup ahead of the task's WorktreeCreated.
TEST_F(KeepingWork, PlanStartKeepsTheEarlierWorkOfFailedAndRunningTasks) {
  OrchestratorFixture f;
  test::TempDir plan_dir;
  // Task a: only its branch is left, one commit ahead of main.
  git::TaskWorktreeCreation b_worktree = create("b", "Plan");
  ASSERT_TRUE(b_worktree.path) << b_worktree.path.error();
  {
    git::TaskWorktreeCreation a_worktree = create("a", "Plan");
    ASSERT_TRUE(a_worktree.path) << a_worktree.path.error();
    write_bytes(fs::path(*a_worktree.path) / "a.txt", "a's first run\n");
    in_worktree(*a_worktree.path, {"add", "a.txt"});
    in_worktree(*a_worktree.path, {"commit", "-q", "-m", "agent: a"});
    auto removed = run_awaitable(
        git::remove_worktree_keep_branch(repo.path(), "a", *a_worktree.path, fast_options()));
    ASSERT_TRUE(removed) << removed.error();
  }
  const std::string a_tip = rev("worktree/Plan/task_a");
  // Task b: its worktree kept with uncommitted work.
  write_bytes(fs::path(*b_worktree.path) / "b.txt", "b's first run\n");
  write_bytes(plan_dir.path() / "tasks.json",
              R"({"phases": [{"tasks": [{"id": "a", "status": "failed"},
                                        {"id": "b", "status": "running"}]}]})");

  auto id = f.run(f.orchestrator->create_plan_execution(
      (plan_dir.path() / "plan.md").string(), "Plan", repo.path().string(),
      {plan_task_def("a", {}, "failed"), plan_task_def("b", {}, "running")}, std::string("main"),
      std::nullopt));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*id)));

  auto events = f.events();
  for (const std::string task : {"a", "b"}) {
    SCOPED_TRACE(task);
    std::vector<json> kept;
    std::size_t kept_at = events.size(), created_at = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i]["data"].value("task_id", "") != task) continue;
      if (events[i]["type"] == "TaskWorkKept") {
        kept.push_back(events[i]["data"]);
        kept_at = std::min(kept_at, i);
      }
      if (events[i]["type"] == "WorktreeCreated") created_at = std::min(created_at, i);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_LT(kept_at, created_at);
    EXPECT_EQ(kept[0]["plan_execution_id"], *id);
    EXPECT_EQ(kept[0]["branch"], "worktree/Plan/task_" + task);
    const std::string ref = kept[0]["backup_ref"];
    EXPECT_THAT(ref, StartsWith("refs/velkor-backup/worktree/Plan/task_" + task + "/"));
    EXPECT_EQ(repo.git({"show", ref + ":" + task + ".txt"}), task + "'s first run\n");
  }
  std::string a_ref;
  for (const json& e : OrchestratorFixture::of_type(events, "TaskWorkKept")) {
    if (e["data"]["task_id"] == "a") a_ref = e["data"]["backup_ref"];
  }
  EXPECT_EQ(rev(a_ref), a_tip);
}

// A worktree that a task of another running plan still works in is not
// taken by a task whose name comes out the same: the launch fails and the
// worktree stays as it is. Once that task has ended, the launch goes ahead
// (keeping what the worktree held).
TEST_F(KeepingWork, ALiveTasksWorktreeIsNeverTaken) {
  OrchestratorFixture f;
  // Two plan folders whose plans have the same title.
  test::TempDir first_dir, second_dir;
  auto register_plan = [&](const fs::path& dir) {
    write_bytes(dir / "tasks.json", R"({"phases": [{"tasks": [{"id": "a"}]}]})");
    const std::string plan_path = (dir / "plan.md").string();
    auto id = f.run(f.orchestrator->create_plan_execution(
        plan_path, "Plan", repo.path().string(), {plan_task_def("a")}, std::nullopt, std::nullopt));
    if (!id) throw std::runtime_error(id.error());
    auto begun = f.run(f.orchestrator->plan_store->begin_plan(*id));
    if (!begun) throw std::runtime_error(begun.error());
    return *id;
  };
  // The first plan's task "a" runs in its worktree.
  const std::string first = register_plan(first_dir.path());
  git::TaskWorktreeCreation made = create("a", "Plan");
  ASSERT_TRUE(made.path) << made.path.error();
  const fs::path worktree = *made.path;
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->set_task_worktree(first, "a", worktree.string())));
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->update_plan_task_status(
      first, "a", model::PlanTaskStatus::Running)));
  write_bytes(worktree / "in-progress.txt", "the agent is writing\n");

  const std::string second = register_plan(second_dir.path());
  f.events();
  auto refused = f.run(f.orchestrator->spawn_task_workflow(second, "a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The worktree " + worktree.string() +
                                 " is in use by task a of plan "
                                 "execution " +
                                 first + "; task a cannot start there");
  EXPECT_EQ(file_bytes(worktree / "in-progress.txt"), "the agent is writing\n");
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(OrchestratorFixture::of_type(f.events(), "WorktreeCreated").empty());

  ASSERT_TRUE(f.run(f.orchestrator->plan_store->update_plan_task_status(
      first, "a", model::PlanTaskStatus::Failed)));
  auto launched = f.run(f.orchestrator->spawn_task_workflow(second, "a"));
  ASSERT_TRUE(launched) << launched.error();
  auto events = f.events();
  EXPECT_EQ(OrchestratorFixture::of_type(events, "TaskWorkKept").size(), 1u);
  EXPECT_EQ(OrchestratorFixture::of_type(events, "WorktreeCreated").size(), 1u);
}

// End to end with real agents: the task's agent commits its work and
// leaves a file; the auto-commit of that file fails (a hook refuses it),
// so the task fails with its worktree kept. After a resume the task runs
// again and succeeds, and both the first run's commit and the content of
// the file it left are still reachable from a backup ref.
TEST(KeptWorkEndToEnd, ResumedTaskKeepsTheWorkOfItsFailedRun) {
  REQUIRE_NODE_AGENTS();
  git::test_support::EngineGitEnv git_env;
  test::RunnerStage s;
  test::TempGitRepo repo;
  repo.write_file("README.md", "app\n");
  repo.commit("initial");
  const fs::path hook = repo.path() / ".git" / "hooks" / "commit-msg";
  write_bytes(hook, "#!/bin/sh\ngrep -q '^chore: agent changes' \"$1\" && exit 1\nexit 0\n");
  ::chmod(hook.c_str(), 0755);
  const fs::path plan_dir = s.h.dir / "Fix";
  write_bytes(plan_dir / "tasks.json",
              R"({"title": "Fix", "phases": [{"name": "one", "tasks": [{"id": "t1",
                  "title": "Task t1", "description": "Write work.txt", "agent": "developer"}]}]})");
  const fs::path worktree = repo.path() / "worktrees" / "Fix" / "task_t1";
  s.add_worker("developer", "Developer", {{"WORK_AGENT_TOUCH", (worktree / "left.txt").string()}});
  s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
  auto orch = s.orch();

  std::vector<json> events;
  auto wait_for_end = [&](const std::string& plan_id) -> json {
    for (int i = 0; i < 18000; ++i) {
      for (auto& e : s.take_workflow_events()) events.push_back(e);
      for (const auto& e : events) {
        if (e["type"] == "PlanExecutionCompleted" && e["data"]["plan_execution_id"] == plan_id) {
          return e["data"];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "plan " << plan_id << " never ended";
    throw test::Hung{};
  };

  model::TaskDefinition task = plan_task_def("t1");
  task.title = "Task t1";
  task.description = "Write work.txt";
  auto id = s.h.await(orch->create_plan_execution((plan_dir / "plan.md").string(), "Fix",
                                                  repo.path().string(), {task}, std::string("main"),
                                                  std::nullopt));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(s.h.await(orch->start_plan_execution(*id)));
  EXPECT_EQ(wait_for_end(*id)["final_status"], "Failed");
  // The first run's commit, and its file with what it holds now.
  const std::string first_commit = trim_nl(repo.git({"rev-parse", "worktree/Fix/task_t1"}));
  EXPECT_EQ(trim_nl(repo.git({"log", "-1", "--format=%s", first_commit})),
            "Developer: edit work.txt");
  ASSERT_TRUE(fs::exists(worktree / "left.txt"));
  write_bytes(worktree / "left.txt", "what the first run left\n");

  fs::remove(hook);
  events.clear();
  auto resumed = s.h.await(resume_plan_execution_impl(*orch, *id));
  ASSERT_TRUE(resumed) << resumed.error();
  auto* continuing = std::get_if<ResumeContinuing>(&resumed->value);
  ASSERT_NE(continuing, nullptr);
  EXPECT_EQ(continuing->reset_failed, 1u);
  EXPECT_EQ(wait_for_end(continuing->plan_execution_id)["final_status"], "Completed");

  auto kept = OrchestratorFixture::of_type(events, "TaskWorkKept");
  ASSERT_EQ(kept.size(), 1u);
  const std::string ref = kept[0]["data"]["backup_ref"];
  EXPECT_THAT(ref, StartsWith("refs/velkor-backup/worktree/Fix/task_t1/"));
  EXPECT_EQ(repo.run_git({"merge-base", "--is-ancestor", first_commit, ref}).status, 0);
  EXPECT_EQ(repo.git({"show", ref + ":left.txt"}), "what the first run left\n");
  // The retried task merged; its branch is gone, the backup stays.
  EXPECT_NE(repo.run_git({"rev-parse", "--verify", "-q", "refs/heads/worktree/Fix/task_t1"}).status,
            0);
  EXPECT_EQ(repo.git({"show", "plan/Fix:work.txt"}), "Developer was here\n");
  EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname)", "refs/velkor-backup/"}), ref + "\n");
}

}  // namespace
}  // namespace velkor::workflow
