// Whole plans run under a user's own git: a ~/.gitconfig full of settings
// that change what git prints or how it merges, hooks of the user's
// (core.hooksPath) that fail or hang, a language other than English, and
// file names git quotes. The plan's end must say what is true of its branch,
// nothing may be lost, and a stop must answer.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "git/worktree_manager.h"
#include "hanging_hook.h"
#include "runner_fixture.h"
#include "shell_work_plan.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "workflow/plan_shutdown.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;
using ::testing::HasSubstr;

// A plan "Work" of one task "t" over a fresh repository, whose agent runs
// `script` in the task's worktree, with the user's ~/.gitconfig `gitconfig`
// (in which "@HOOKS@" names the user's hooks folder) in force for the
// system and for the agent alike.
class UserGitPlan {
 public:
  UserGitPlan(const std::string& script, const std::string& gitconfig) {
    std::string config = gitconfig;
    for (auto at = config.find("@HOOKS@"); at != std::string::npos; at = config.find("@HOOKS@"))
      config.replace(at, 7, hooks.string());
    for (auto at = config.find("@HOME@"); at != std::string::npos; at = config.find("@HOME@"))
      config.replace(at, 6, home.path().string());
    fs::create_directories(hooks);
    write_bytes(home.path() / ".gitconfig", config);
    env.set("GIT_CONFIG_GLOBAL", (home.path() / ".gitconfig").string());

    repo.write_file("old name.txt", "old\n");
    test::prepare_shell_work_plan(s, repo, plan_dir, script);
  }

  // A hook `name` of the user's with `body` (a shell script's lines).
  void hook(const std::string& name, const std::string& body) {
    const fs::path file = hooks / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    ::chmod(file.c_str(), 0755);
  }

  void start() {
    auto id = test::start_shell_work_plan(s, repo, plan_dir);
    ASSERT_TRUE(id) << id.error();
    plan_id = *id;
  }

  // Starts the plan and waits for its end, which must come, say Completed
  // and follow no failed task.
  void run_to_completion() {
    start();
    auto end = wait_for("PlanExecutionCompleted");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["data"]["final_status"], "Completed") << end->dump();
    if (auto failed = of_type("PlanTaskFailed")) ADD_FAILURE() << failed->dump();
  }

  // Waits for an event of `type`; every event seen so far is in `events`.
  std::optional<nlohmann::json> wait_for(const std::string& type) {
    for (int i = 0; i < 18000; ++i) {
      for (auto& e : s.take_workflow_events()) events.push_back(e);
      for (const auto& e : events) {
        if (e["type"] == type) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no " << type;
    return std::nullopt;
  }

  std::optional<nlohmann::json> of_type(const std::string& type) const {
    for (const auto& e : events) {
      if (e["type"] == type) return e;
    }
    return std::nullopt;
  }

  // The names of the files on `ref`, NUL-separated by git and split here.
  std::vector<std::string> files_on(const std::string& ref) {
    const std::string out = repo.git({"ls-tree", "-r", "-z", "--name-only", ref});
    std::vector<std::string> names;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find('\0', from)) != std::string::npos; from = at + 1)
      names.push_back(out.substr(from, at - from));
    return names;
  }

  EngineGitEnv git_env;
  test::TempDir home;
  fs::path hooks = home.path() / "hooks";
  test::ScopedEnv env;
  test::RunnerStage s;
  test::TempGitRepo repo;
  fs::path plan_dir = s.h.dir / "Work";
  std::string plan_id;
  std::vector<nlohmann::json> events;
};

// Every setting of the user's that changes git's output or its merges, in
// a French and German environment, with hooks that talk and a post-merge
// hook that fails: the task's work, in files whose names git quotes, is
// on the plan branch and the plan is Completed.
TEST(UserGitPlanTest, AUsersWholeGitconfigChangesNothingThePlanDoes) {
  REQUIRE_NODE_AGENTS();
  const std::string config =
      "[color]\n\tui = always\n\tdiff = always\n\tstatus = always\n\tbranch = always\n"
      "[status]\n\tshowUntrackedFiles = no\n\tshort = true\n\tbranch = true\n"
      "[diff]\n\tnoprefix = true\n\tmnemonicPrefix = true\n\texternal = @HOME@/extdiff\n"
      "\trenames = copies\n"
      "[merge]\n\tff = only\n\tconflictStyle = zdiff3\n"
      "[pull]\n\trebase = true\n"
      "[core]\n\tpager = sleep 1000\n\tquotePath = true\n\thooksPath = @HOOKS@\n"
      "[commit]\n\tverbose = true\n"
      "[init]\n\tdefaultBranch = trunk\n"
      "[log]\n\tshowSignature = true\n\tdecorate = full\n"
      "[format]\n\tpretty = oneline\n"
      "[branch]\n\tsort = -committerdate\n"
      "[advice]\n\tdetachedHead = true\n";
  UserGitPlan p(
      "printf 'spaced\\n' > 'with space.txt'\n"
      "printf 'nl\\n' > \"$(printf 'new\\nline.txt')\"\n"
      "printf 'umlaut\\n' > 'naïve-ü.txt'\n"
      "mkdir -p 'a dir' && printf 'deep\\n' > 'a dir/tab\tname.txt'\n"
      "printf 'changed\\n' > README.md\n"
      "git rm -q 'old name.txt'\n",
      config);
  std::ofstream(p.home.path() / "extdiff") << "#!/bin/sh\necho EXTERNAL DIFF\n";
  ::chmod((p.home.path() / "extdiff").c_str(), 0755);
  for (const char* name : {"post-checkout", "post-commit", "pre-commit", "post-merge"}) {
    p.hook(name, std::string("echo 'hook ") + name + " speaks'\necho 'to stderr' >&2\n" +
                     (std::string(name) == "post-merge" ? "exit 1\n" : "exit 0\n"));
  }
  test::ScopedEnv lang;
  lang.set("LANG", "de_DE.UTF-8");
  lang.set("LC_ALL", "fr_FR.UTF-8");
  lang.set("LANGUAGE", "de");
  ASSERT_NO_FATAL_FAILURE(p.run_to_completion());
  EXPECT_TRUE(p.of_type("PlanTaskCompleted"));
  const auto files = p.files_on("plan/Work");
  for (const std::string name :
       {"with space.txt", "new\nline.txt", "naïve-ü.txt", "a dir/tab\tname.txt", "README.md"}) {
    EXPECT_THAT(files, ::testing::Contains(name));
  }
  EXPECT_THAT(files, ::testing::Not(::testing::Contains("old name.txt")));
  EXPECT_EQ(p.repo.git({"show", "plan/Work:README.md"}), "changed\n");
}

// The agent's turn is running when the user stops the plan; saving the
// task's uncommitted work runs the user's clean filter, which hangs. The
// stop still answers once the save passed its limit, the work that could
// not be saved is left where it is, and the filter is ended.
TEST(UserGitPlanTest, AStopAnswersWhenSavingTheWorkRunsAFilterThatHangs) {
  REQUIRE_NODE_AGENTS();
  test::TempDir scratch;
  const fs::path started = scratch.path() / "started";
  const fs::path filter_pids = scratch.path() / "filter.pids";
  std::ofstream(scratch.path() / "slow-clean")
      << "#!/bin/sh\necho $$ >> '" << filter_pids.string() << "'\nexec sleep 1000\n";
  ::chmod((scratch.path() / "slow-clean").c_str(), 0755);
  UserGitPlan p(
      "printf 'data\\n' > x.dat\n"
      "echo '*.dat filter=slow' > \"$(git rev-parse --git-common-dir)/info/attributes\"\n"
      "touch '" +
          started.string() + "'\nexec sleep 1000\n",
      "[filter \"slow\"]\n\tclean = " + (scratch.path() / "slow-clean").string() + "\n");
  p.start();
  test::RunnerStage::wait_for_file(started);
  auto stopped = p.s.h.await(p.s.orch()->stop_plan_execution_action(p.plan_id));
  ASSERT_TRUE(stopped) << stopped.error();
  // The work is still in the worktree, and the filter that hung is gone.
  EXPECT_TRUE(fs::exists(p.repo.path() / "worktrees" / "Work" / "task_t" / "x.dat"));
  HangingHook::expect_all_listed_ended(filter_pids, "filter");
}

// The agent leaves a 100 MB untracked file and more work when the plan is
// stopped mid-turn: the stop answers, the large file is set aside (not
// copied into git) and the rest is kept under a backup ref, each told.
TEST(UserGitPlanTest, AStopKeepsALargeUntrackedFileAsideAndTellsWhere) {
  REQUIRE_NODE_AGENTS();
  test::TempDir scratch;
  const fs::path started = scratch.path() / "started";
  UserGitPlan p(
      "head -c 104857600 /dev/zero > 'big file.bin'\nprintf 'small\\n' > small.txt\n"
      "touch '" +
          started.string() + "'\nexec sleep 1000\n",
      "[status]\n\tshowUntrackedFiles = no\n[core]\n\thooksPath = @HOOKS@\n");
  p.hook("reference-transaction", "exit 0\n");
  p.start();
  test::RunnerStage::wait_for_file(started);
  auto stopped = p.s.h.await(p.s.orch()->stop_plan_execution_action(p.plan_id));
  ASSERT_TRUE(stopped) << stopped.error();
  for (auto& e : p.s.take_workflow_events()) p.events.push_back(e);
  const fs::path worktree = p.repo.path() / "worktrees" / "Work" / "task_t";
  // The big file is somewhere a user finds it: in the worktree still, or in
  // the recovery folder.
  bool big_found = fs::exists(worktree / "big file.bin");
  const fs::path recovery = p.repo.path() / ".velkordrom" / "recovery";
  if (fs::exists(recovery)) {
    for (const auto& entry : fs::recursive_directory_iterator(recovery)) {
      if (entry.path().filename() == "big file.bin" && fs::file_size(entry.path()) == 104857600u)
        big_found = true;
    }
  }
  EXPECT_TRUE(big_found);
  // The small file is kept: in the worktree, or on an announced backup ref.
  bool small_found = fs::exists(worktree / "small.txt");
  for (const auto& e : p.events) {
    if (e["type"] != "TaskWorkKept") continue;
    const std::string ref = e["data"]["backup_ref"];
    if (p.repo.run_git({"cat-file", "-e", ref + ":small.txt"}).status == 0) small_found = true;
  }
  EXPECT_TRUE(small_found);
}

// A user who set submodule.recurse (so that checkouts and resets of their
// own carry the submodules along) runs a plan in a repository with a
// submodule: the system's worktree, reset and merge steps behave as with
// git's default and the task's work reaches the plan branch.
TEST(UserGitPlanTest, SubmoduleRecurseOfTheUserChangesNoStepOfThePlan) {
  REQUIRE_NODE_AGENTS();
  test::TempGitRepo lib;
  lib.write_file("lib.txt", "lib\n");
  lib.commit("lib");
  UserGitPlan p("printf 'top\\n' > top.txt\n",
                "[submodule]\n\trecurse = true\n[protocol \"file\"]\n\tallow = always\n");
  p.repo.git(
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(), "lib"});
  p.repo.git({"commit", "-qm", "add lib"});
  ASSERT_NO_FATAL_FAILURE(p.run_to_completion());
  EXPECT_EQ(p.repo.git({"show", "plan/Work:top.txt"}), "top\n");
}

// The user's hooks start background jobs and return at once, as git
// expects of them; the jobs keep git's output open. Each of the plan's git
// steps (the worktree's checkout, the auto-commit, the merge) ends when
// git does: the plan is Completed with the work on its branch, and nothing
// a hook left behind outlives the step that ran it.
TEST(UserGitPlanTest, HookJobsLeftInTheBackgroundEndWithTheirStep) {
  REQUIRE_NODE_AGENTS();
  test::TempDir scratch;
  const fs::path jobs = scratch.path() / "jobs";
  UserGitPlan p("printf 'work\\n' > work.txt\n", "[core]\n\thooksPath = @HOOKS@\n");
  for (const char* name : {"post-checkout", "post-commit", "post-merge"})
    p.hook(name, "sleep 1000 &\necho $! >> '" + jobs.string() + "'\nexit 0\n");
  ASSERT_NO_FATAL_FAILURE(p.run_to_completion());
  EXPECT_EQ(p.repo.git({"show", "plan/Work:work.txt"}), "work\n");
  HangingHook::expect_all_listed_ended(jobs, "hook job");
}

// An agent's work in a submodule, with and without the user's
// diff.ignoreSubmodules=all: a new commit there reaches the plan branch's
// gitlink, and changes left uncommitted inside it fail the task naming the
// submodule (git stages nothing for them, so no commit is tried).
TEST(UserGitPlanTest, SubmoduleWorkEndsTheSameWhateverTheUsersIgnoreSetting) {
  REQUIRE_NODE_AGENTS();
  struct Case {
    std::string name;
    std::string work;  // run in the task's submodule
    bool completed;
  };
  const std::vector<Case> cases = {
      {"a new commit", "git commit -q --allow-empty -m more\n", true},
      {"an uncommitted file", "echo w > w.txt\n", false},
  };
  for (const std::string ignore : {"", "[diff]\n\tignoreSubmodules = all\n"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (ignore.empty() ? "" : ", submodules ignored"));
      test::TempGitRepo lib;
      lib.commit_file("lib.txt", "lib\n", "lib");
      UserGitPlan p(
          "git -c protocol.file.allow=always submodule update --init -q\ncd lib\n" + c.work,
          ignore);
      p.repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(),
                  "lib"});
      p.repo.git({"commit", "-qm", "add lib"});
      p.start();
      auto end = p.wait_for("PlanExecutionCompleted");
      ASSERT_TRUE(end);
      if (c.completed) {
        EXPECT_EQ((*end)["data"]["final_status"], "Completed") << end->dump();
        if (auto failed = p.of_type("PlanTaskFailed")) ADD_FAILURE() << failed->dump();
        EXPECT_NE(p.repo.git({"rev-parse", "plan/Work:lib"}), lib.git({"rev-parse", "HEAD"}));
      } else {
        auto failed = p.of_type("PlanTaskFailed");
        ASSERT_TRUE(failed);
        EXPECT_THAT(std::string((*failed)["data"]["error"]),
                    HasSubstr("Changes in the task's worktree are on no commit: lib"));
      }
    }
  }
}

}  // namespace
}  // namespace velkor::workflow
