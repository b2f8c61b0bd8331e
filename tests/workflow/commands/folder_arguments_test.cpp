// A project, repository or plan folder named to a command by a relative
// path, or by one ending in "." or "..", is refused before the command
// acts: such a path would be taken once from wherever the app was started
// and once from the repository git runs in.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "support/scoped_cwd.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "workflow/commands/execution_commands.h"
#include "workflow/commands/repo_setup.h"
#include "workflow/window_fixture.h"

namespace velkor::workflow::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FolderArguments : public test_support::OrchestratorWindowTest {
 protected:
  FolderArguments() {
    register_execution_commands(h.registry());
    register_repo_setup_commands(h.registry());
  }

  git::test_support::EngineGitEnv identity;
  velkor::test::TempDir dir;
};

std::string refusal(const std::string& key, const std::string& command, const std::string& why,
                    const std::string& path) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why + ": " + path;
}

const std::string kRelative = "must be an absolute path";
const std::string kDotted = R"(must not end in "." or "..")";

// A plan over a repository named relative to the app's folder is not
// registered: its task worktrees would land inside the repository.
TEST_F(FolderArguments, APlanOverARelativeRepositoryIsNotRegistered) {
  velkor::test::TempGitRepo repo;
  repo.commit_file("a.txt", "a\n", "one");
  const fs::path plans = dir / "plans/Shop";
  fs::create_directories(plans);
  velkor::test::ScopedCwd app_folder(repo.path().parent_path());
  const std::string relative = repo.path().filename().string();
  const std::string dotted = (repo.path() / "sub/..").string();
  fs::create_directories(repo.path() / "sub");
  for (const auto& [cwd, why] : {std::pair{relative, kRelative}, std::pair{dotted, kDotted}}) {
    const json args = {{"planPath", (plans / "plan.md").string()},
                       {"tasks", json::parse(R"([{"id":"a","title":"A","agent":"developer"}])")},
                       {"cwd", cwd},
                       {"limits", {{"max_concurrent_tasks", 1}, {"task_timeout_secs", 60}}},
                       {"baseBranch", "main"}};
    EXPECT_EQ(text(h.run_ordered("create_plan_execution", args)),
              "error " + refusal("cwd", "create_plan_execution", why, cwd));
  }
  // Nothing of a plan anywhere: no tasks file, no plan branch, no worktree.
  EXPECT_FALSE(fs::exists(plans / "tasks.json"));
  EXPECT_EQ(repo.git({"branch", "--list"}), "* main\n");
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("worktree ", 1), std::string::npos);
  // A plan path relative to the app's folder is refused the same way.
  const json relative_plan = {
      {"planPath", "plans/Shop/plan.md"},
      {"tasks", json::parse(R"([{"id":"a","title":"A","agent":"developer"}])")},
      {"cwd", repo.path().string()},
      {"limits", {{"max_concurrent_tasks", 1}, {"task_timeout_secs", 60}}}};
  EXPECT_EQ(
      text(h.run_ordered("create_plan_execution", relative_plan)),
      "error " + refusal("planPath", "create_plan_execution", kRelative, "plans/Shop/plan.md"));
}

// git_init makes no repository in a folder no one named: the app folder's
// parent, a folder below the app's, or the parent of a named folder.
TEST_F(FolderArguments, InitMakesNoRepositoryWhereTheFolderWasNotNamed) {
  const fs::path app = dir / "app";
  fs::create_directories(app / "new");
  fs::create_directories(dir / "named");
  velkor::test::ScopedCwd app_folder(app);
  const std::pair<std::string, std::string> cases[] = {
      {"..", kRelative},
      {"new", kRelative},
      {".", kRelative},
      {(dir / "named/..").string(), kDotted},
      {(dir / "named/.").string(), kDotted},
  };
  for (const auto& [cwd, why] : cases) {
    EXPECT_EQ(text(h.run_ordered("git_init", {{"cwd", cwd}, {"initialBranch", nullptr}})),
              "error " + refusal("cwd", "git_init", why, cwd));
  }
  for (const fs::path& folder : {dir.path(), app, app / "new", dir / "named"}) {
    EXPECT_FALSE(fs::exists(folder / ".git")) << folder;
  }
  // The folder named by itself is made a repository.
  EXPECT_EQ(text(h.run_ordered("git_init",
                               {{"cwd", (app / "new").string()}, {"initialBranch", nullptr}})),
            R"(ok "main")");
}

}  // namespace
}  // namespace velkor::workflow::commands
