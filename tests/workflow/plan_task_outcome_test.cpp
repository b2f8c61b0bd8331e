// What a plan task's end says is true of the plan branch, under the user's
// own git settings and hooks: real repositories, a real plan run through
// the plan engine, and an agent whose work is a shell script run in the
// task's worktree (tests/support/agents/shell_work_agent.mjs).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "git/worktree_manager.h"
#include "runner_fixture.h"
#include "shell_work_plan.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"

namespace velkor::workflow {
namespace {

using namespace git::test_support;
using ::testing::HasSubstr;

// One plan "Work" of one task "t" over a fresh repository, whose agent runs
// `script` in the task's worktree; `setup` prepares the repository first.
class PlanTaskOutcome {
 public:
  explicit PlanTaskOutcome(const std::string& script) {
    test::prepare_shell_work_plan(s, repo, plan_dir, script);
  }

  // Runs the plan to its end; its workflow events.
  std::vector<nlohmann::json> run() {
    auto id = test::start_shell_work_plan(s, repo, plan_dir);
    if (!id) {
      ADD_FAILURE() << id.error();
      throw test::Hung{};
    }
    plan_id = *id;
    std::vector<nlohmann::json> events;
    for (int i = 0; i < 18000; ++i) {
      for (auto& e : s.take_workflow_events()) events.push_back(e);
      for (const auto& e : events) {
        if (e["type"] == "PlanExecutionCompleted") return events;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the plan never ended";
    throw test::Hung{};
  }

  static std::optional<nlohmann::json> of_type(const std::vector<nlohmann::json>& events,
                                               const std::string& type) {
    for (const auto& e : events) {
      if (e["type"] == type) return e;
    }
    return std::nullopt;
  }

  bool has_ref(const std::string& ref) {
    return repo.run_git({"rev-parse", "--verify", "-q", ref}).status == 0;
  }

  EngineGitEnv git_env;
  test::RunnerStage s;
  test::TempGitRepo repo;
  fs::path plan_dir = s.h.dir / "Work";
  std::string plan_id;
};

// With status.showUntrackedFiles=no the task's new files are still
// committed and merged: the task is Completed only with them on the plan
// branch.
TEST(PlanTaskOutcomeTest, NewFilesReachThePlanBranchWhateverTheStatusSettings) {
  REQUIRE_NODE_AGENTS();
  PlanTaskOutcome p("mkdir -p docs && echo new > docs/new.txt && echo top > top.txt\n");
  p.repo.git({"config", "status.showUntrackedFiles", "no"});
  auto events = p.run();

  auto end = PlanTaskOutcome::of_type(events, "PlanExecutionCompleted");
  EXPECT_EQ((*end)["data"]["final_status"], "Completed");
  EXPECT_TRUE(PlanTaskOutcome::of_type(events, "PlanTaskCompleted"));
  EXPECT_EQ(p.repo.git({"show", "plan/Work:docs/new.txt"}), "new\n");
  EXPECT_EQ(p.repo.git({"show", "plan/Work:top.txt"}), "top\n");
}

// A failure after the agent's turn reaches the page with the step that
// failed and git's own words, and the task's work stays in its worktree.
TEST(PlanTaskOutcomeTest, FailureAfterTheTurnCarriesTheStepAndGitsWords) {
  REQUIRE_NODE_AGENTS();
  struct Case {
    std::string name;
    std::string script;  // run by the agent in the task's worktree
    std::string step;
    std::string words;
    bool unknown_identity = false;
  };
  const std::string hooks = "hooks=$(git rev-parse --git-common-dir)/hooks\n";
  const std::vector<Case> cases = {
      {"signature refused",
       "git config commit.gpgsign true && git config gpg.program false\necho w > w.txt\n",
       "Auto-commit of the task's changes failed", "gpg failed to sign"},
      {"pre-commit hook",
       hooks + "printf '#!/bin/sh\\necho pre-commit says no >&2\\nexit 1\\n' > $hooks/pre-commit\n"
               "chmod +x $hooks/pre-commit\necho w > w.txt\n",
       "Auto-commit of the task's changes failed", "pre-commit says no"},
      {"commit-msg hook",
       hooks + "printf '#!/bin/sh\\necho commit-msg says no >&2\\nexit 1\\n' > $hooks/commit-msg\n"
               "chmod +x $hooks/commit-msg\necho w > w.txt\n",
       "Auto-commit of the task's changes failed", "commit-msg says no"},
      {"pre-merge-commit hook",
       hooks +
           "printf '#!/bin/sh\\necho pre-merge says no >&2\\nexit 1\\n' > $hooks/pre-merge-commit\n"
           "chmod +x $hooks/pre-merge-commit\necho w > w.txt\n",
       "Merge of the task's work into plan/Work failed", "pre-merge says no"},
      {"required filter missing",
       "echo '*.dat filter=vault' > \"$(git rev-parse --git-common-dir)/info/attributes\"\n"
       "git config filter.vault.required true && git config filter.vault.clean false\n"
       "echo w > w.dat\n",
       "Auto-commit of the task's changes failed", "clean filter 'vault' failed"},
      {"unknown identity", "git config user.useConfigOnly true\necho w > w.txt\n",
       "Auto-commit of the task's changes failed", "user.email", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanTaskOutcome p(c.script);
    std::optional<test::ScopedEnv> anonymous;
    if (c.unknown_identity) {
      anonymous.emplace();
      for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                               "GIT_COMMITTER_EMAIL", "EMAIL"}) {
        anonymous->set(name, std::nullopt);
      }
    }
    auto events = p.run();
    anonymous.reset();

    auto failed = PlanTaskOutcome::of_type(events, "PlanTaskFailed");
    ASSERT_TRUE(failed);
    const std::string error = (*failed)["data"]["error"];
    EXPECT_THAT(error, HasSubstr(c.step));
    EXPECT_THAT(error, HasSubstr(c.words));
    EXPECT_FALSE(PlanTaskOutcome::of_type(events, "PlanTaskCompleted"));
    // The work is kept where the task left it.
    const fs::path worktree = p.repo.path() / "worktrees" / "Work" / "task_t";
    EXPECT_TRUE(fs::exists(worktree / (c.name == "required filter missing" ? "w.dat" : "w.txt")));
  }
}

// An agent that commits inside a submodule and inside the submodule nested
// in it, and records the new gitlinks: once the task is Completed and its
// worktree gone, the submodule commits the plan branch names, at both
// levels, are still there, in the main checkout's stores of those
// submodules.
TEST(PlanTaskOutcomeTest, SubmoduleCommitsOfTheTaskOutliveItsWorktree) {
  REQUIRE_NODE_AGENTS();
  test::TempGitRepo inner;
  inner.commit_file("inner.txt", "inner\n", "inner");
  test::TempGitRepo lib;
  lib.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(),
           "inner"});
  lib.commit_file("lib.txt", "lib\n", "lib");
  PlanTaskOutcome p(
      "git -c protocol.file.allow=always submodule update --init --recursive -q\n"
      "cd lib/inner && git checkout -q -b work && echo more >> inner.txt\n"
      "git commit -qam 'inner work' && git checkout -q --detach && git branch -q -D work\n"
      "cd .. && git checkout -q -b work && echo more >> lib.txt && git add inner lib.txt\n"
      "git commit -qm 'lib work' && git checkout -q --detach && git branch -q -D work && cd ..\n"
      "git add lib && git commit -qm 'use lib work'\n");
  p.repo.git(
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(), "lib"});
  p.repo.git(
      {"-c", "protocol.file.allow=always", "submodule", "update", "--init", "--recursive", "-q"});
  p.repo.git({"commit", "-qm", "add lib"});
  auto events = p.run();

  auto end = PlanTaskOutcome::of_type(events, "PlanExecutionCompleted");
  EXPECT_EQ((*end)["data"]["final_status"], "Completed");
  EXPECT_FALSE(fs::exists(p.repo.path() / "worktrees" / "Work" / "task_t"));
  const std::string link = p.repo.git({"rev-parse", "plan/Work:lib"});
  const std::string commit = link.substr(0, link.find('\n'));
  ASSERT_NE(commit, lib.git({"rev-parse", "HEAD"}).substr(0, 40));
  // The main checkout's submodules can check the commits out.
  const fs::path main_lib = p.repo.path() / "lib";
  p.repo.git({"-C", main_lib.string(), "cat-file", "-e", commit + "^{commit}"});
  EXPECT_EQ(p.repo.git({"-C", main_lib.string(), "show", commit + ":lib.txt"}), "lib\nmore\n");
  const std::string inner_link =
      p.repo.git({"-C", main_lib.string(), "rev-parse", commit + ":inner"});
  const std::string inner_commit = inner_link.substr(0, inner_link.find('\n'));
  ASSERT_NE(inner_commit, inner.git({"rev-parse", "HEAD"}).substr(0, 40));
  const fs::path main_inner = main_lib / "inner";
  EXPECT_EQ(p.repo.git({"-C", main_inner.string(), "show", inner_commit + ":inner.txt"}),
            "inner\nmore\n");
}

// A task whose agent leaves its work on a detached HEAD and then dies: the
// put-away of the failed task's worktree keeps that commit under a backup
// ref and announces the ref as every save is announced.
TEST(PlanTaskOutcomeTest, PutAwayOfAFailedTasksWorktreeAnnouncesItsSave) {
  REQUIRE_NODE_AGENTS();
  PlanTaskOutcome p(
      "git checkout -q --detach && echo d > d.txt && git add d.txt && git commit -qm detached\n"
      "kill -9 $PPID\n");
  auto events = p.run();

  EXPECT_TRUE(PlanTaskOutcome::of_type(events, "PlanTaskFailed"));
  EXPECT_FALSE(fs::exists(p.repo.path() / "worktrees" / "Work" / "task_t"));
  auto kept = PlanTaskOutcome::of_type(events, "TaskWorkKept");
  ASSERT_TRUE(kept) << "no TaskWorkKept among the plan's events";
  EXPECT_EQ((*kept)["data"]["plan_execution_id"], p.plan_id);
  EXPECT_EQ((*kept)["data"]["task_id"], "t");
  const std::string ref = (*kept)["data"]["backup_ref"];
  EXPECT_THAT(ref, ::testing::StartsWith("refs/velkor-backup/worktree/Work/task_t/"));
  EXPECT_EQ(p.repo.git({"show", ref + ":d.txt"}), "d\n");
}

// Something the task left running writes into its worktree after the check
// that the plan branch holds the task's work (here the user's post-merge
// hook, which runs between that check and the worktree's removal): the
// removal keeps it on an announced backup ref, and the task is not
// Completed, since the plan branch lacks it.
TEST(PlanTaskOutcomeTest, WorkWrittenAfterTheCheckFailsTheTaskAndIsKept) {
  REQUIRE_NODE_AGENTS();
  PlanTaskOutcome p("echo w > w.txt\n");
  const fs::path hook = p.repo.path() / ".git" / "hooks" / "post-merge";
  std::ofstream(hook) << "#!/bin/sh\necho late > worktrees/Work/task_t/late.txt\n";
  fs::permissions(hook, fs::perms::owner_all);
  auto events = p.run();

  auto failed = PlanTaskOutcome::of_type(events, "PlanTaskFailed");
  ASSERT_TRUE(failed) << "the task read Completed with work that is on no plan branch";
  EXPECT_FALSE(PlanTaskOutcome::of_type(events, "PlanTaskCompleted"));
  auto kept = PlanTaskOutcome::of_type(events, "TaskWorkKept");
  ASSERT_TRUE(kept) << "no TaskWorkKept among the plan's events";
  const std::string ref = (*kept)["data"]["backup_ref"];
  EXPECT_THAT(std::string((*failed)["data"]["error"]), HasSubstr(ref));
  EXPECT_EQ(p.repo.git({"show", ref + ":late.txt"}), "late\n");
  EXPECT_EQ(p.repo.git({"show", "plan/Work:w.txt"}), "w\n");
}

// Work that appears in the task's worktree after the check that the plan
// branch holds the task's work (the user's post-merge hook writes it,
// between that check and the worktree's removal), in the forms the removal
// treats apart: the task is never Completed, and the failure names where
// the work is now.
TEST(PlanTaskOutcomeTest, LateWorkOfEveryFormFailsTheTaskAndSaysWhereItIs) {
  REQUIRE_NODE_AGENTS();
  struct Case {
    std::string name;
    std::string hook;  // run in the main checkout, after the task's merge
    // Where the failure says the work is: a file that holds it there.
    std::string file;
    std::string content;
  };
  const std::string in_worktree =
      "unset GIT_DIR GIT_INDEX_FILE GIT_WORK_TREE\ncd worktrees/Work/task_t || exit 0\n";
  const std::vector<Case> cases = {
      {"untracked file, untracked files hidden from status", in_worktree + "echo late > late.txt\n",
       "late.txt", "late\n"},
      {"commit on the task branch",
       in_worktree + "echo late > late.txt && git add late.txt && git commit -qm late\n",
       "late.txt", "late\n"},
      {"untracked file too large for git", in_worktree + "truncate -s 65M big.bin\n", "big.bin",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanTaskOutcome p("echo w > w.txt\n");
    p.repo.git({"config", "status.showUntrackedFiles", "no"});
    const fs::path hook = p.repo.path() / ".git" / "hooks" / "post-merge";
    std::ofstream(hook) << "#!/bin/sh\n" << c.hook;
    fs::permissions(hook, fs::perms::owner_all);
    auto events = p.run();

    EXPECT_FALSE(PlanTaskOutcome::of_type(events, "PlanTaskCompleted"))
        << "the task read Completed without its late work on the plan branch";
    auto failed = PlanTaskOutcome::of_type(events, "PlanTaskFailed");
    ASSERT_TRUE(failed);
    const std::string error = (*failed)["data"]["error"];
    EXPECT_EQ(p.repo.git({"show", "plan/Work:w.txt"}), "w\n");
    if (c.content.empty()) {
      // Set aside as a file: the failure names it.
      const std::size_t at = error.find("/" + c.file);
      ASSERT_NE(at, std::string::npos) << error;
      const std::size_t from = error.rfind(' ', at) + 1;
      const fs::path aside = error.substr(from, at + 1 + c.file.size() - from);
      EXPECT_EQ(fs::file_size(aside), 65u * 1024 * 1024) << aside;
      auto announced = PlanTaskOutcome::of_type(events, "TaskFolderMovedAside");
      ASSERT_TRUE(announced) << "the file set aside was not announced";
      EXPECT_EQ((*announced)["data"]["moved_to"], aside.string());
    } else {
      auto kept = PlanTaskOutcome::of_type(events, "TaskWorkKept");
      ASSERT_TRUE(kept) << "no TaskWorkKept among the plan's events";
      const std::string ref = (*kept)["data"]["backup_ref"];
      EXPECT_THAT(error, HasSubstr(ref));
      EXPECT_EQ(p.repo.git({"show", ref + ":" + c.file}), c.content);
    }
  }
}

// Complete runs whose worktree the removal finds in a shape of the agent's
// or the user's choosing, with nothing written after the check: the task
// reads Completed with its work on the plan branch, and nothing is kept.
TEST(PlanTaskOutcomeTest, CompleteRunsInTheAgentsOwnShapesReadCompleted) {
  REQUIRE_NODE_AGENTS();
  struct Case {
    std::string name;
    std::string script;
    bool node_modules = false;
  };
  const std::vector<Case> cases = {
      {"detached HEAD",
       "echo w > w.txt && git add w.txt && git commit -qm w && git checkout -q --detach\n"},
      {"a branch of the agent's own",
       "git checkout -q -b mine && echo w > w.txt && git add w.txt && git commit -qm w\n"},
      {"linked node_modules", "echo w > w.txt\n", true},
      {"files git reads as text with CRLF endings",
       "printf '*.txt text eol=crlf\\n' > .gitattributes\nprintf 'w\\r\\n' > w.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanTaskOutcome p(c.script);
    if (c.node_modules) {
      p.repo.write_file("package.json", "{}\n");
      p.repo.write_file("node_modules/dep/index.js", "module.exports = 1;\n");
      std::ofstream(p.repo.path() / ".git" / "info" / "exclude", std::ios::app)
          << "node_modules/\n";
      p.repo.git({"add", "package.json"});
      p.repo.git({"commit", "-qm", "package"});
    }
    auto events = p.run();

    auto end = PlanTaskOutcome::of_type(events, "PlanExecutionCompleted");
    EXPECT_EQ((*end)["data"]["final_status"], "Completed");
    EXPECT_TRUE(PlanTaskOutcome::of_type(events, "PlanTaskCompleted"));
    EXPECT_FALSE(PlanTaskOutcome::of_type(events, "TaskWorkKept"));
    EXPECT_FALSE(fs::exists(p.repo.path() / "worktrees" / "Work" / "task_t"));
    EXPECT_THAT(p.repo.git({"show", "plan/Work:w.txt"}), ::testing::StartsWith("w"));
    EXPECT_EQ(p.repo.git({"for-each-ref", "refs/velkor-backup/"}), "");
  }
}

// The project tracks node_modules as a link and the agent points it
// elsewhere: that change is work like any other, committed and on the plan
// branch once the task is Completed (only the untracked link the worktree's
// creation makes is left out).
TEST(PlanTaskOutcomeTest, ATrackedNodeModulesLinkTheAgentRepointsReachesThePlanBranch) {
  REQUIRE_NODE_AGENTS();
  PlanTaskOutcome p("ln -sfn vendor/b node_modules\n");
  p.repo.write_file("package.json", "{}\n");
  p.repo.write_file("vendor/a/index.js", "a\n");
  p.repo.write_file("vendor/b/index.js", "b\n");
  fs::create_directory_symlink("vendor/a", p.repo.path() / "node_modules");
  p.repo.git({"add", "package.json", "vendor", "node_modules"});
  p.repo.git({"commit", "-qm", "linked modules"});
  auto events = p.run();

  EXPECT_TRUE(PlanTaskOutcome::of_type(events, "PlanTaskCompleted"));
  EXPECT_EQ(p.repo.git({"cat-file", "blob", "plan/Work:node_modules"}), "vendor/b");
}

// A plan over a folder that is no repository: its task runs in that
// folder itself (no worktree, no plan branch), the work is where the agent
// left it, and tasks.json records the run's id and the task's end.
TEST(PlanTaskOutcomeTest, TaskOfAPlanOutsideARepositoryRunsInThePlanFolder) {
  REQUIRE_NODE_AGENTS();
  PlanTaskOutcome p("echo w > w.txt\n");
  test::TempDir folder;
  model::TaskDefinition task;
  task.id = "t";
  task.title = "Task t";
  task.description = "Do the work";
  task.agents = {model::AgentType::developer()};
  auto id = p.s.h.await(p.s.orch()->create_plan_execution((p.plan_dir / "plan.md").string(), "Work",
                                                          folder.path().string(), {task},
                                                          std::nullopt, std::nullopt));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(p.s.h.await(p.s.orch()->start_plan_execution(*id)));
  std::vector<nlohmann::json> events;
  for (int i = 0; i < 18000 && !PlanTaskOutcome::of_type(events, "PlanExecutionCompleted"); ++i) {
    for (auto& e : p.s.take_workflow_events()) events.push_back(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto end = PlanTaskOutcome::of_type(events, "PlanExecutionCompleted");
  ASSERT_TRUE(end) << "the plan never ended";
  EXPECT_EQ((*end)["data"]["final_status"], "Completed");
  auto started = PlanTaskOutcome::of_type(events, "PlanTaskStarted");
  ASSERT_TRUE(started);
  EXPECT_FALSE(PlanTaskOutcome::of_type(events, "WorktreeCreated"));
  std::string text;
  std::ifstream(folder.path() / "w.txt") >> text;
  EXPECT_EQ(text, "w");
  EXPECT_FALSE(fs::exists(folder.path() / "worktrees"));
  nlohmann::json tasks;
  std::ifstream(p.plan_dir / "tasks.json") >> tasks;
  const nlohmann::json& entry = tasks["phases"][0]["tasks"][0];
  EXPECT_EQ(entry["status"], "completed");
  EXPECT_EQ(entry["workflow_execution_id"], (*started)["data"]["workflow_execution_id"]);
}

// A file written into a submodule of the task's worktree after the check:
// the plan branch lacks it, so the task is not Completed, and the save the
// removal makes of it is announced.
TEST(PlanTaskOutcomeTest, LateWorkInASubmoduleFailsTheTaskAndIsAnnounced) {
  REQUIRE_NODE_AGENTS();
  test::TempGitRepo lib;
  lib.commit_file("lib.txt", "lib\n", "lib");
  PlanTaskOutcome p(
      "git -c protocol.file.allow=always submodule update --init -q\necho w > w.txt\n");
  p.repo.git(
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(), "lib"});
  p.repo.git({"commit", "-qm", "add lib"});
  const fs::path hook = p.repo.path() / ".git" / "hooks" / "post-merge";
  std::ofstream(hook) << "#!/bin/sh\necho late > worktrees/Work/task_t/lib/late.txt\n";
  fs::permissions(hook, fs::perms::owner_all);
  auto events = p.run();

  EXPECT_FALSE(PlanTaskOutcome::of_type(events, "PlanTaskCompleted"))
      << "the task read Completed without its late work on the plan branch";
  EXPECT_TRUE(PlanTaskOutcome::of_type(events, "PlanTaskFailed"));
  auto kept = PlanTaskOutcome::of_type(events, "TaskWorkKept");
  ASSERT_TRUE(kept) << "the save was not announced";
  EXPECT_EQ((*kept)["data"]["branch"], "submodule lib");
  const std::string ref = (*kept)["data"]["backup_ref"];
  EXPECT_EQ(p.repo.git({"--git-dir", (p.repo.path() / ".git" / "modules" / "lib").string(), "show",
                        ref + ":late.txt"}),
            "late\n");
}

// A post-checkout hook that fails makes the worktree's creation fail after
// git made it: the task fails, and neither its worktree nor its branch is
// left behind.
TEST(PlanTaskOutcomeTest, FailedWorktreeCreationLeavesNothingBehind) {
  REQUIRE_NODE_AGENTS();
  PlanTaskOutcome p("echo w > w.txt\n");
  const fs::path hook = p.repo.path() / ".git" / "hooks" / "post-checkout";
  std::ofstream(hook) << "#!/bin/sh\ncase \"$PWD\" in */worktrees/*) "
                         "echo post-checkout says no >&2; exit 1;; esac\nexit 0\n";
  fs::permissions(hook, fs::perms::owner_all);
  auto events = p.run();

  auto failed = PlanTaskOutcome::of_type(events, "PlanTaskFailed");
  ASSERT_TRUE(failed);
  const std::string error = (*failed)["data"]["error"];
  EXPECT_THAT(error, HasSubstr("Could not create the worktree of task t"));
  // The hook's words are the cause, not a later try's refusal.
  EXPECT_THAT(error, HasSubstr("post-checkout says no"));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("already checked out")));
  EXPECT_FALSE(fs::exists(p.repo.path() / "worktrees" / "Work" / "task_t"));
  EXPECT_FALSE(p.has_ref("refs/heads/worktree/Work/task_t"));
  EXPECT_THAT(p.repo.git({"worktree", "list", "--porcelain"}), ::testing::Not(HasSubstr("task_t")));
  EXPECT_TRUE(p.s.h.await(p.s.orch()->cleanup_plan_artifacts_action(p.plan_id)));
}

}  // namespace
}  // namespace velkor::workflow
