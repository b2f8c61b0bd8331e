// Every step that can drop work goes through one door: on real repositories,
// whatever an agent or the user left in a task worktree (commits on the task
// branch, on a detached HEAD, on a branch of its own, uncommitted and
// untracked files, a folder that is no worktree any more) is still reachable
// from a ref or on disk after the system completes, fails, stops, relaunches
// or cleans up the task; a task is never Completed without its work. The
// door drops nothing when its save fails or the caller's check refuses; a
// task merge in the user's checkout keeps the user's edit whatever their git
// output settings say; a plan never starts on a detached HEAD without a base
// branch.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/git_passthrough.h"
#include "git/git_engine_fixture.h"
#include "git/plan_branch.h"
#include "git/recovery_files.h"
#include "git/task_worktree_fixture.h"
#include "git/work_door.h"
#include "git/worktree_manager.h"
#include "git/worktree_merge.h"
#include "support/git_trace.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workflow/orchestrator_fixture.h"
#include "workflow/plan_shutdown.h"

namespace velkor::git {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using namespace workflow::test_support;

// What an agent or the user left in the task worktree.
enum class Left { task_branch, detached, own_branch, lost_link, own_repo, nested_clone };
// What the system does next.
enum class Next { completion, failure, stop, relaunch, cleanup };

const char* name_of(Left left) {
  switch (left) {
    case Left::task_branch:
      return "commits on the task branch, uncommitted and untracked files";
    case Left::detached:
      return "a commit on a detached HEAD";
    case Left::own_branch:
      return "a commit on a branch of the agent's own";
    case Left::lost_link:
      return "a folder that lost its .git link";
    case Left::own_repo:
      return "a folder holding a repository of its own";
    case Left::nested_clone:
      return "a clone in vendor/lib with commits and an edit of the agent's";
  }
  return "";
}

const char* name_of(Next next) {
  switch (next) {
    case Next::completion:
      return "completion";
    case Next::failure:
      return "failure";
    case Next::stop:
      return "stop";
    case Next::relaunch:
      return "relaunch";
    case Next::cleanup:
      return "clean-up";
  }
  return "";
}

// One plan "Plan" on a checkout of main with the plan branch "plan/Plan",
// its one task "a" running in a worktree off the plan branch.
class DoorScene {
 public:
  DoorScene() {
    co.repo.branch("plan/Plan");
    json root = json::object();
    root["phases"] = json::array({json{{"tasks", json::array({json{{"id", "a"}}})}}});
    write_bytes(plan_dir.path() / "tasks.json", root.dump());
    auto made = f.run(f.orchestrator->create_plan_execution(
        (plan_dir.path() / "plan.md").string(), "Plan", co.path().string(), {plan_task_def("a")},
        std::nullopt, std::nullopt));
    EXPECT_TRUE(made);
    id = *made;
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->begin_plan(id)));
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->set_plan_branch(id, "plan/Plan", "main")));
    auto worktree_made = f.run(git::create_worktree(co.path(), "a", "Plan", "plan/Plan"));
    EXPECT_TRUE(worktree_made) << worktree_made.error();
    worktree = *worktree_made;
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->set_task_worktree(id, "a", worktree.string())));
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->set_workflow_for_task(id, "a", "exec-a")));
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->update_plan_task_status(
        id, "a", model::PlanTaskStatus::Running)));
  }

  std::string in_worktree(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-C", worktree.string()};
    full.insert(full.end(), args.begin(), args.end());
    return co.repo.git(full);
  }
  // A commit of `file` holding `text` in the worktree; remembers both.
  void commit_work(const std::string& file, const std::string& text) {
    write_file(file, text);
    in_worktree({"add", "--", file});
    in_worktree({"commit", "-q", "-m", "agent: " + file});
    commits.push_back(trim_nl(in_worktree({"rev-parse", "HEAD"})));
  }
  // A file left in the worktree, remembered by its content.
  void write_file(const std::string& file, const std::string& text) {
    write_bytes(worktree / file, text);
    contents.push_back(text);
  }

  void leave(Left left) {
    switch (left) {
      case Left::task_branch:
        commit_work("branch.txt", "committed on the task branch\n");
        write_file("README.md", "readme, edited and not committed\n");
        write_file("notes/untracked.txt", "untracked notes\n");
        break;
      case Left::detached:
        in_worktree({"checkout", "-q", "--detach"});
        commit_work("detached.txt", "committed on a detached HEAD\n");
        write_file("scratch.txt", "untracked beside the detached commit\n");
        break;
      case Left::own_branch:
        in_worktree({"checkout", "-q", "-b", "agent-own"});
        commit_work("own.txt", "committed on the agent's own branch\n");
        break;
      case Left::lost_link:
        commit_work("before.txt", "committed before the link was lost\n");
        fs::remove(worktree / ".git");
        write_file("after.txt", "written once the folder was no worktree\n");
        break;
      case Left::own_repo:
        fs::remove(worktree / ".git");
        co.repo.git({"init", "-q", worktree.string()});
        write_file("inner.txt", "committed in the agent's own repository\n");
        co.repo.git({"-C", worktree.string(), "add", "inner.txt"});
        co.repo.git({"-C", worktree.string(), "commit", "-q", "-m", "inner"});
        break;
      case Left::nested_clone: {
        // A dependency cloned into the worktree, not added as a submodule.
        const fs::path lib = worktree / "vendor" / "lib";
        const std::vector<std::string> in_lib{"-C", lib.string()};
        auto lib_git = [&](std::vector<std::string> args) {
          args.insert(args.begin(), in_lib.begin(), in_lib.end());
          return co.repo.git(args);
        };
        co.repo.git({"clone", "-q", co.path().string(), lib.string()});
        write_file("vendor/lib/patch.txt", "committed in the cloned dependency\n");
        lib_git({"add", "patch.txt"});
        lib_git({"commit", "-q", "-m", "patch"});
        nested_commits.push_back(trim_nl(lib_git({"rev-parse", "HEAD"})));
        lib_git({"checkout", "-q", "-b", "agent-fix"});
        write_bytes(lib / "fix.txt", "committed on a branch of the clone\n");
        lib_git({"add", "fix.txt"});
        lib_git({"commit", "-q", "-m", "fix"});
        nested_commits.push_back(trim_nl(lib_git({"rev-parse", "HEAD"})));
        lib_git({"checkout", "-q", "main"});
        write_file("vendor/lib/README.md", "the clone's readme, edited and not committed\n");
        break;
      }
    }
  }

  void act(Next next) {
    switch (next) {
      case Next::completion:
        EXPECT_TRUE(f.run(f.orchestrator->on_task_workflow_completed(id, "a", "exec-a")));
        break;
      case Next::failure: {
        // A failed task's put-away: its leftovers committed, its worktree
        // removed with its branch kept; a failed commit keeps the worktree.
        auto committed = f.run(git::commit_worktree_changes(worktree.string(), "a"));
        if (committed) (void)f.run(git::remove_worktree_keep_branch(co.path(), "a", worktree));
        break;
      }
      case Next::stop:
        EXPECT_TRUE(f.run(f.orchestrator->stop_plan_execution_action(id)));
        break;
      case Next::relaunch:
        EXPECT_TRUE(f.run(f.orchestrator->plan_store->update_plan_task_status(
            id, "a", model::PlanTaskStatus::Ready)));
        (void)f.run(f.orchestrator->spawn_task_workflow(id, "a"));
        break;
      case Next::cleanup:
        EXPECT_TRUE(f.run(
            f.orchestrator->plan_store->update_plan_status(id, model::ExecutionStatus::Failed)));
        (void)f.run(f.orchestrator->cleanup_plan_artifacts_action(id));
        break;
    }
  }

  bool reachable(const std::string& commit) {
    return !co.repo.git({"for-each-ref", "--contains", commit}).empty();
  }
  // A commit of the clone in vendor/lib: on a ref of the repository, or of
  // the clone while it is still there.
  bool nested_reachable(const std::string& commit) {
    const fs::path lib = worktree / "vendor" / "lib";
    for (const fs::path& where : {co.path(), lib}) {
      if (!fs::exists(where / ".git")) continue;
      auto run = co.repo.run_git({"-C", where.string(), "for-each-ref", "--contains", commit});
      if (run.status == 0 && !run.out.empty()) return true;
    }
    return false;
  }
  // `text` is the content of a file on disk under the checkout (nested
  // repositories' own git folders aside) or of a file in a ref's tree.
  bool kept_somewhere(const std::string& text) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(co.path(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && bytes_of(it->path()) == text) {
        return true;
      }
    }
    std::istringstream refs(co.repo.git({"for-each-ref", "--format=%(refname)"}));
    for (std::string ref; std::getline(refs, ref);) {
      std::string first_line = text.substr(0, text.find('\n'));
      if (co.repo.run_git({"grep", "-q", "-F", "-e", first_line, ref}).status == 0) return true;
    }
    return false;
  }

  EngineGitEnv git_env;
  OrchestratorFixture f;
  Checkout co;
  velkor::test::TempDir plan_dir;
  std::string id;
  fs::path worktree;
  std::vector<std::string> commits;
  std::vector<std::string> nested_commits;
  std::vector<std::string> contents;
};

TEST(WorkDoor, WhatWasLeftBehindStaysReachableWhateverTheSystemDoesNext) {
  for (Left left : {Left::task_branch, Left::detached, Left::own_branch, Left::lost_link,
                    Left::own_repo, Left::nested_clone}) {
    for (Next next : {Next::completion, Next::failure, Next::stop, Next::relaunch, Next::cleanup}) {
      SCOPED_TRACE(std::string(name_of(left)) + ", then " + name_of(next));
      DoorScene scene;
      scene.leave(left);
      scene.act(next);

      for (const std::string& commit : scene.commits) {
        EXPECT_TRUE(scene.reachable(commit)) << "commit " << commit << " is on no ref";
      }
      for (const std::string& commit : scene.nested_commits) {
        EXPECT_TRUE(scene.nested_reachable(commit)) << "commit " << commit << " is on no ref";
      }
      for (const std::string& text : scene.contents) {
        EXPECT_TRUE(scene.kept_somewhere(text)) << "lost: " << text;
      }
      const auto plan = scene.f.run(scene.f.orchestrator->plan_store->get_plan(scene.id));
      ASSERT_TRUE(plan);
      if (left == Left::nested_clone) {
        // The plan branch could hold the clone only as a bare gitlink.
        EXPECT_NE(plan->tasks.at("a").status, model::PlanTaskStatus::Completed);
        if (next != Next::failure && !fs::exists(scene.worktree / "vendor" / "lib")) {
          // Its work went with the worktree: the events name the backups
          // that hold each of its commits.
          std::vector<std::string> refs;
          for (const auto& kept : OrchestratorFixture::of_type(scene.f.events(), "TaskWorkKept")) {
            if (kept["data"]["branch"].get<std::string>().starts_with("repository vendor/lib")) {
              refs.push_back(kept["data"]["backup_ref"].get<std::string>());
            }
          }
          for (const std::string& commit : scene.nested_commits) {
            EXPECT_TRUE(std::any_of(
                refs.begin(), refs.end(),
                [&](const std::string& ref) {
                  return scene.co.repo.run_git({"merge-base", "--is-ancestor", commit, ref})
                             .status == 0;
                }))
                << "no event names a backup of " << commit;
          }
        }
      }
      if (plan->tasks.at("a").status == model::PlanTaskStatus::Completed) {
        // Completed means the work is on the plan branch.
        for (const std::string& commit : scene.commits) {
          EXPECT_EQ(
              scene.co.repo.run_git({"merge-base", "--is-ancestor", commit, "plan/Plan"}).status, 0)
              << "Completed without commit " << commit;
        }
      }
      if (next == Next::relaunch && (left == Left::lost_link || left == Left::own_repo)) {
        // The folder git could not save was moved aside, and an event says
        // where.
        auto moved = OrchestratorFixture::of_type(scene.f.events(), "TaskFolderMovedAside");
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0]["data"]["folder"], scene.worktree.string());
        EXPECT_TRUE(fs::exists(fs::path(moved[0]["data"]["moved_to"].get<std::string>())));
      }
    }
  }
}

// A checkout on main with a task worktree "t" of plan "p" holding an
// uncommitted edit.
class DoorRefusals : public TaskWorktreeTest {
 protected:
  DoorRefusals() {
    write_bytes(worktree / "README.md", "edited\n");
    co.repo.branch("side");
    co.repo.git({"-C", worktree.string(), "commit", "-q", "-am", "task work"});
    write_bytes(worktree / "README.md", "edited again\n");
  }
  std::string backups() {
    return co.repo.git({"for-each-ref", "--format=%(refname)", "refs/velkor-backup/"});
  }
  // Whether a backup ref reaches `commit`, and whether one holds `text` as
  // `file`.
  std::pair<bool, bool> backups_hold(const std::string& commit, const std::string& file,
                                     const std::string& text) {
    std::pair<bool, bool> held{false, false};
    std::istringstream refs(backups());
    for (std::string ref; std::getline(refs, ref);) {
      if (co.repo.run_git({"merge-base", "--is-ancestor", commit, ref}).status == 0) {
        held.first = true;
      }
      if (co.repo.run_git({"show", ref + ":" + file}).out == text) held.second = true;
    }
    return held;
  }
  // The backup refs, sorted.
  std::vector<std::string> sorted_backups() {
    std::vector<std::string> left;
    std::istringstream in(backups());
    for (std::string line; std::getline(in, line);) left.push_back(line);
    std::sort(left.begin(), left.end());
    return left;
  }
  // The newest twenty of the backups `made`, sorted.
  static std::vector<std::string> newest_twenty(const std::vector<std::string>& made) {
    std::vector<std::string> newest(made.end() - 20, made.end());
    std::sort(newest.begin(), newest.end());
    return newest;
  }
};

// When the caller's check refuses (after the save) or the save fails (a ref
// blocks every backup name), the step drops nothing: the worktree keeps its
// edit, the branch its tip, the folder its place.
TEST_F(DoorRefusals, NothingIsDroppedWhenTheCheckRefusesOrTheSaveFails) {
  const std::string tip = co.rev("worktree/p/task_t");
  git::DropCheck refuse = []() -> boost::asio::awaitable<VoidResult> {
    co_return Err("owned by a newer execution");
  };
  struct Attempt {
    std::string name;
    std::function<git::DoorResult<git::DoorReport>(git::DropStep)> step;
  };
  const std::vector<Attempt> attempts = {
      {"reset",
       [&](git::DropStep s) {
         return run_awaitable(git::door_discard_changes(worktree, true, s));
       }},
      {"delete branch",
       [&](git::DropStep s) {
         return run_awaitable(git::door_delete_branch(co.path(), "worktree/p/task_t", s));
       }},
      {"move branch",
       [&](git::DropStep s) {
         return run_awaitable(git::door_move_branch(co.path(), "worktree/p/task_t", "main", s));
       }},
      {"remove worktree",
       [&](git::DropStep s) {
         return run_awaitable(git::door_remove_worktree(co.path(), worktree, s));
       }},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    auto refused = attempt.step(git::DropStep{"a test", refuse});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, git::DoorError::Kind::refused);
    EXPECT_EQ(refused.error().message, "owned by a newer execution");
    EXPECT_EQ(bytes_of(worktree / "README.md"), "edited again\n");
    EXPECT_EQ(co.rev("worktree/p/task_t"), tip);
  }
  // The saves made before the refusals keep the work too.
  EXPECT_THAT(backups(), HasSubstr("refs/velkor-backup/worktree/p/task_t/"));

  // New work, not saved yet, and (the earlier backups dropped by hand) a
  // ref in the way of every backup name.
  co.repo.git({"-C", worktree.string(), "commit", "-q", "-am", "more task work"});
  const std::string new_tip = co.rev("worktree/p/task_t");
  write_bytes(worktree / "README.md", "edited a third time\n");
  std::istringstream saved(backups());
  for (std::string ref; std::getline(saved, ref);) co.repo.git({"update-ref", "-d", ref});
  co.repo.git({"update-ref", "refs/velkor-backup/worktree", "main"});
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.name + " with no backup name free");
    auto failed = attempt.step(git::DropStep{"a test", {}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, git::DoorError::Kind::save_failed) << failed.error().message;
    EXPECT_EQ(bytes_of(worktree / "README.md"), "edited a third time\n");
    EXPECT_EQ(co.rev("worktree/p/task_t"), new_tip);
  }
}

// A large untracked file (over 64 MiB) is not copied into the object
// store: the removal moves it into the repository's recovery folder and
// says so, whatever bytes its name holds; the rest of the worktree's
// changes are under a backup ref, and the caller is told of that ref. The
// user's `status.showUntrackedFiles=no` changes none of it.
TEST_F(DoorRefusals, LargeUntrackedFilesAreSetAsideAndEveryBackupIsTold) {
  co.repo.git({"config", "status.showUntrackedFiles", "no"});
  write_bytes(worktree / "notes.txt", "a small new file\n");
  // The second name is no UTF-8.
  const std::vector<std::string> huge = {"huge.bin", "huge\xff.bin"};
  for (const std::string& name : huge) {
    { std::ofstream(worktree / name).put('x'); }
    fs::resize_file(worktree / name, 65ull * 1024 * 1024);
  }
  std::vector<std::string> told;
  auto removed = remove_worktree(told);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(worktree));
  std::vector<std::string> aside_names;
  for (const fs::path& aside : removed->files_aside) {
    aside_names.push_back(aside.filename().string());
    EXPECT_EQ(fs::file_size(aside), 65ull * 1024 * 1024);
    EXPECT_THAT(aside.string(), HasSubstr((co.path() / ".velkordrom" / "recovery").string()));
  }
  EXPECT_THAT(aside_names, ::testing::UnorderedElementsAreArray(huge));
  EXPECT_THAT(
      removed->describe(),
      HasSubstr("large file moved aside to " +
                (removed->files_aside.empty() ? std::string("?")
                                              : removed->files_aside[0].parent_path().string())));

  ASSERT_EQ(removed->kept.size(), 1u);
  EXPECT_EQ(told, std::vector<std::string>{removed->kept[0].backup_ref});
  const std::string ref = removed->kept[0].backup_ref;
  EXPECT_EQ(co.repo.git({"show", ref + ":notes.txt"}), "a small new file\n");
  EXPECT_EQ(co.repo.git({"show", ref + ":README.md"}), "edited again\n");
  for (const std::string& name : huge) {
    EXPECT_NE(co.repo.run_git({"cat-file", "-e", ref + ":" + name}).status, 0) << name;
  }
}

// A worktree with nothing uncommitted goes without a snapshot: git's own
// check in `worktree remove` is the save check, and no status of the
// system's runs. A commit on a detached HEAD that nothing else reaches is
// still saved first.
TEST_F(DoorRefusals, ACleanWorktreeGoesWithoutASnapshot) {
  co.repo.git({"-C", worktree.string(), "commit", "-q", "-am", "the rest"});
  const fs::path trace = worktree.parent_path().parent_path().parent_path() / "door.trace";
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "a detached commit" : "on the task branch");
    if (detached) {
      auto made = run_awaitable(git::create_worktree(co.path(), "t", "p", std::nullopt));
      ASSERT_TRUE(made) << made.error();
      co.repo.git({"-C", worktree.string(), "checkout", "-q", "--detach"});
      write_bytes(worktree / "detached.txt", "detached work\n");
      co.repo.git({"-C", worktree.string(), "add", "detached.txt"});
      co.repo.git({"-C", worktree.string(), "commit", "-q", "-m", "detached work"});
    }
    const std::string head = trim_nl(co.repo.git({"-C", worktree.string(), "rev-parse", "HEAD"}));
    git::DoorResult<git::DoorReport> removed = git::DoorReport{};
    const int snapshots = velkor::test::count_git_runs(
        trace,
        [&] {
          removed = run_awaitable(git::door_remove_worktree(co.path(), worktree, {"a test"}));
        },
        [](const std::string& line) {
          return velkor::test::git_run_has(line, {" status", "--untracked-files=all"});
        });
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_EQ(snapshots, 0);
    if (detached) {
      ASSERT_EQ(removed->kept.size(), 1u);
      EXPECT_EQ(co.rev(removed->kept[0].backup_ref), head);
    } else {
      EXPECT_TRUE(removed->kept.empty()) << removed->describe();
    }
  }
}

// A submodule checked out in a task worktree keeps its commits in the
// worktree's own part of the repository, and a clone the agent added as a
// gitlink keeps them in its own .git folder: both go with the worktree. The
// agent's commit there and its edit are still reachable afterwards, whatever
// bytes the submodule's name holds, and whatever protocol version the user
// set (version 0 refuses a fetch of the edit's commit, which no ref names).
TEST_F(DoorRefusals, ASubmodulesWorkOutlivesTheWorktree) {
  struct Case {
    std::string name;
    std::string path;
    bool embedded;
    bool protocol_0 = false;
  };
  const std::vector<Case> cases = {
      {"a submodule", "lib", false},
      {"a clone added as a gitlink", "lib", true},
      {"a submodule whose name is no UTF-8", "lib\xff", false},
      {"a submodule, the user's protocol.version=0", "lib", false, true},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velkor::test::TempDir settings;
    write_bytes(settings.path() / "gitconfig", "[protocol]\n\tversion = 0\n");
    velkor::test::ScopedEnv protocol;
    if (c.protocol_0) protocol.set("GIT_CONFIG_GLOBAL", (settings.path() / "gitconfig").string());
    if (!first) {
      auto made = run_awaitable(git::create_worktree(co.path(), "t", "p", std::nullopt));
      ASSERT_TRUE(made) << made.error();
    }
    first = false;
    if (c.embedded) {
      co.repo.git({"clone", "-q", co.path().string(), (worktree / c.path).string()});
      co.repo.git({"-C", worktree.string(), "add", c.path});
    } else {
      co.repo.git({"-C", worktree.string(), "-c", "protocol.file.allow=always", "submodule", "add",
                   "-q", co.path().string(), c.path});
    }
    co.repo.git({"-C", worktree.string(), "commit", "-q", "-m", "add lib"});
    const fs::path lib = worktree / c.path;
    write_bytes(lib / "lib.txt", "the agent's commit\n");
    co.repo.git({"-C", lib.string(), "add", "lib.txt"});
    co.repo.git({"-C", lib.string(), "commit", "-q", "-m", "in the submodule"});
    const std::string commit = trim_nl(co.repo.git({"-C", lib.string(), "rev-parse", "HEAD"}));
    if (c.protocol_0) {
      // The gitlink staged at the agent's commit, which the submodule's
      // next commit leaves at no ref's tip: only a fetch by id reaches it.
      co.repo.git({"-C", worktree.string(), "add", c.path});
      co.repo.git({"-C", lib.string(), "commit", "-q", "--allow-empty", "-m", "next"});
    }
    const std::string edit = "the agent's edit in " + c.name + "\n";
    write_bytes(lib / "lib.txt", edit);

    auto removed = run_awaitable(git::door_remove_worktree(co.path(), worktree, {"a test"}));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(fs::exists(worktree));
    const auto [commit_kept, edit_kept] = backups_hold(commit, "lib.txt", edit);
    EXPECT_TRUE(commit_kept) << backups();
    EXPECT_TRUE(edit_kept) << backups();
  }
}

// A submodule inside a submodule: the agent's commit and edit in the inner
// one are kept (before the outer one's snapshot records where it is), and
// the untracked files too large for git in either are moved into the
// recovery folder and named in the answer, not dropped with the worktree.
TEST_F(DoorRefusals, NestedSubmoduleWorkAndLargeFilesOutliveTheWorktree) {
  velkor::test::TempGitRepo inner_source;
  inner_source.commit_file("inner.txt", "inner\n", "inner");
  velkor::test::TempGitRepo outer_source;
  outer_source.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                    inner_source.path().string(), "inner"});
  outer_source.commit_file("outer.txt", "outer\n", "outer");
  co.repo.git({"-C", worktree.string(), "-c", "protocol.file.allow=always", "submodule", "add",
               "-q", outer_source.path().string(), "lib"});
  co.repo.git({"-C", worktree.string(), "-c", "protocol.file.allow=always", "submodule", "update",
               "--init", "--recursive", "-q"});
  co.repo.git({"-C", worktree.string(), "commit", "-q", "-m", "add lib"});
  const fs::path inner = worktree / "lib" / "inner";
  write_bytes(inner / "inner.txt", "the agent's commit\n");
  co.repo.git({"-C", inner.string(), "commit", "-q", "-am", "in the inner submodule"});
  const std::string commit = trim_nl(co.repo.git({"-C", inner.string(), "rev-parse", "HEAD"}));
  write_bytes(inner / "inner.txt", "the agent's edit\n");
  // Sparse: large to git, nothing on disk.
  const std::uintmax_t large = 65ull * 1024 * 1024;
  for (const char* file : {"lib/large.bin", "lib/inner/large.bin"}) {
    std::ofstream(worktree / file).close();
    fs::resize_file(worktree / file, large);
  }

  auto removed = run_awaitable(git::door_remove_worktree(co.path(), worktree, {"a test"}));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(worktree));
  const auto [commit_kept, edit_kept] = backups_hold(commit, "inner.txt", "the agent's edit\n");
  EXPECT_TRUE(commit_kept) << backups();
  EXPECT_TRUE(edit_kept) << backups();
  std::vector<std::string> aside;
  for (const fs::path& file : removed->files_aside) {
    aside.push_back(file.parent_path().filename().string() + "/" + file.filename().string());
    EXPECT_EQ(fs::file_size(file), large) << file;
    EXPECT_TRUE(file.string().starts_with(recovery_root(co.path()).string())) << file;
  }
  EXPECT_THAT(aside, ::testing::UnorderedElementsAre("lib/large.bin", "inner/large.bin"));
  EXPECT_THAT(removed->describe(), HasSubstr("large.bin"));
}

// The user's reference-transaction hook in a submodule's store hangs while
// a removal keeps the submodule's commit there: a stop of the step ends the
// hook, the removal fails naming the step, and nothing is dropped.
TEST_F(DoorRefusals, AStopEndsAHungKeepOfSubmoduleWork) {
  velkor::test::TempGitRepo lib_source;
  lib_source.commit_file("lib.txt", "lib\n", "lib");
  co.repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q",
               lib_source.path().string(), "lib"});
  co.repo.git({"commit", "-q", "-m", "add lib"});
  auto made = run_awaitable(git::create_worktree(co.path(), "u", "p", std::nullopt));
  ASSERT_TRUE(made) << made.error();
  const fs::path task = *made;
  co.repo.git({"-C", task.string(), "-c", "protocol.file.allow=always", "submodule", "update",
               "--init", "-q"});
  write_bytes(task / "lib" / "lib.txt", "the agent's commit\n");
  co.repo.git({"-C", (task / "lib").string(), "commit", "-q", "-am", "in the submodule"});
  const std::string commit =
      trim_nl(co.repo.git({"-C", (task / "lib").string(), "rev-parse", "HEAD"}));

  velkor::test::TempDir gates;
  const fs::path entered = gates.path() / "entered";
  const fs::path hook = co.path() / ".git" / "modules" / "lib" / "hooks" / "reference-transaction";
  write_bytes(hook,
              "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\n"
              "grep -q refs/velkor-backup/submodules/ || exit 0\n"
              ": > '" +
                  entered.string() +
                  "'\n"
                  "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nexit 0\n");
  fs::permissions(hook, fs::perms::owner_all);

  CancelSource stop;
  std::jthread stopper([&] {
    for (int i = 0; i < 6000 && !fs::exists(entered); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.cancel();
  });
  auto removed = run_awaitable(
      git::door_remove_worktree(co.path(), task, git::DropStep("a test", {}, {}, stop.token())));
  stopper.join();
  EXPECT_TRUE(fs::exists(entered));
  ASSERT_FALSE(removed) << "the removal went on past the stop";
  EXPECT_EQ(removed.error().kind, git::DoorError::Kind::save_failed);
  EXPECT_THAT(removed.error().message, HasSubstr("git fetch of submodule commit " + commit));
  EXPECT_THAT(removed.error().message, HasSubstr("was stopped"));
  EXPECT_THAT(removed.error().message, HasSubstr("reference-transaction"));
  EXPECT_EQ(bytes_of(task / "lib" / "lib.txt"), "the agent's commit\n");
  EXPECT_EQ(trim_nl(co.repo.git({"-C", (task / "lib").string(), "rev-parse", "HEAD"})), commit);
}

// A step that passes its limit fails naming it, once: the add of a
// creation or the branch deletion of a clean-up, where the user's
// reference-transaction hook hangs on the task branch, and the removal of
// a worktree whose look for changes runs the user's clean filter, which
// hangs. None is tried again or followed by a save that would hang the same
// way, and the hook or filter is entered once.
TEST_F(DoorRefusals, AStepItsLimitEndedIsNotTriedAgain) {
  velkor::test::TempDir gates;
  const fs::path entered = gates.path() / "entered";
  const std::string record = "echo entered >> '" + entered.string() + "'\nexec sleep 600\n";
  const fs::path hook = co.path() / ".git" / "hooks" / "reference-transaction";
  const fs::path filter = gates.path() / "slow-clean";
  write_bytes(filter, "#!/bin/sh\n" + record);
  fs::permissions(filter, fs::perms::owner_all);
  co.repo.commit_file("x.dat", "data\n", "data");
  git::WorktreeManagerOptions options;
  // Room for the steps that do not hang (a worktree removal) on a loaded
  // machine, where one can take more than a second.
  options.git_limit = std::chrono::seconds(3);
  options.branch_delete_pause = std::chrono::milliseconds(10);
  auto entries = [&] {
    std::ifstream in(entered);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  enum class Step { add, branch_deletion, removal };
  for (const Step step : {Step::add, Step::branch_deletion, Step::removal}) {
    SCOPED_TRACE(step == Step::add               ? "the add of a creation"
                 : step == Step::branch_deletion ? "the branch deletion of a clean-up"
                                                 : "the removal of a worktree");
    fs::remove(entered);
    fs::path task = co.path() / "worktrees" / "p" / "task_u";
    if (step != Step::add) {
      auto made = run_awaitable(git::create_worktree(co.path(), "u", "p", std::nullopt));
      ASSERT_TRUE(made) << made.error();
      task = *made;
    }
    if (step == Step::removal) {
      write_bytes(co.path() / ".git" / "info" / "attributes", "*.dat filter=slow\n");
      co.repo.git({"config", "filter.slow.clean", filter.string()});
      // New stat data, the same content: git's look must read it through the
      // filter.
      fs::last_write_time(task / "x.dat",
                          fs::last_write_time(task / "x.dat") + std::chrono::seconds(5));
    } else {
      write_bytes(hook,
                  "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\n"
                  "grep -q refs/heads/worktree/p/task_u || exit 0\n" +
                      record);
      fs::permissions(hook, fs::perms::owner_all);
    }
    std::string error;
    if (step == Step::add) {
      auto made = run_awaitable(git::create_worktree(co.path(), "u", "p", std::nullopt, options));
      ASSERT_FALSE(made);
      error = made.error();
    } else {
      auto removed = run_awaitable(git::remove_worktree(co.path(), "u", task, options));
      ASSERT_FALSE(removed);
      error = removed.error();
    }
    EXPECT_THAT(error, HasSubstr("passed its limit"));
    if (step != Step::removal) {
      EXPECT_THAT(error, HasSubstr("reference-transaction"));
    }
    EXPECT_EQ(entries(), 1) << error;
    if (step == Step::removal) {
      EXPECT_EQ(bytes_of(task / "x.dat"), "data\n");
    }
    fs::remove(hook);
    fs::remove(co.path() / ".git" / "info" / "attributes");
    fs::remove_all(task);
    co.repo.git({"worktree", "prune"});
    co.repo.run_git({"branch", "-D", "worktree/p/task_u"});
  }
}

// Fifty saves of one branch leave its newest twenty backups, not fifty.
TEST_F(DoorRefusals, OnlyTheNewestBackupsOfABranchAreKept) {
  std::vector<std::string> made;
  for (int i = 0; i < 25; ++i) {
    auto kept = run_awaitable(
        git::keep_backup_ref(co.path(), "worktree/p/task_t", co.rev("main"), "a test"));
    ASSERT_TRUE(kept) << kept.error();
    made.push_back(*kept);
  }
  EXPECT_EQ(sorted_backups(), newest_twenty(made));
}

// A task worktree the user locked (`git worktree lock`) is theirs to keep:
// its removal leaves it whole, with its record, names the lock and saves
// nothing; once unlocked it goes like any other.
TEST_F(DoorRefusals, AWorktreeTheUserLockedIsLeftAsItIs) {
  write_bytes(worktree / "notes.txt", "untracked\n");
  co.repo.git({"worktree", "lock", "--reason", "on a stick", worktree.string()});
  std::vector<std::string> kept;
  git::DropStep step{
      "a test", {}, [&](const git::KeptWork& work) { kept.push_back(work.backup_ref); }};
  auto removed = run_awaitable(git::door_remove_worktree(co.path(), worktree, step));
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().message, HasSubstr("is locked (git worktree lock: on a stick)"));
  EXPECT_EQ(bytes_of(worktree / "README.md"), "edited again\n");
  EXPECT_EQ(bytes_of(worktree / "notes.txt"), "untracked\n");
  EXPECT_THAT(co.repo.git({"worktree", "list", "--porcelain"}), HasSubstr("locked on a stick"));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(backups(), "");

  co.repo.git({"worktree", "unlock", worktree.string()});
  auto again = run_awaitable(git::door_remove_worktree(co.path(), worktree, {"a test"}));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(fs::exists(worktree));
}

// Backups age by the order they were made, not by the clock in their
// names: twenty stops of the task while the clock ran a day ahead, then one
// at the real time. The backup of the last stop is kept (its ref holds that
// stop's work), and so are the newest twenty made; the first one went.
TEST_F(DoorRefusals, BackupsAgeByTheOrderTheyWereMadeNotTheClock) {
  struct ClockShift {
    ~ClockShift() { git::set_recovery_clock_shift({}); }
  } restore;
  std::vector<std::string> made;
  for (int stop = 0; stop < 21; ++stop) {
    git::set_recovery_clock_shift(stop < 20 ? std::chrono::hours(24) : std::chrono::hours(0));
    const std::string text = "work of stop " + std::to_string(stop) + "\n";
    write_bytes(worktree / "README.md", text);
    std::vector<std::string> kept;
    git::DropStep step{"the stop of plan p", {}, [&](const git::KeptWork& work) {
                         kept.push_back(work.backup_ref);
                       }};
    auto stopped = run_awaitable(git::door_discard_changes(worktree, true, step));
    ASSERT_TRUE(stopped) << stopped.error().message;
    ASSERT_EQ(kept.size(), 1u) << stop;
    // The ref the notice names is there, holding this stop's work.
    EXPECT_EQ(co.repo.run_git({"show", kept[0] + ":README.md"}).out, text) << kept[0];
    made.push_back(kept[0]);
  }
  EXPECT_EQ(sorted_backups(), newest_twenty(made));
}

// Backups made by releases that number none sit beside the numbered ones
// (the user went back to such a release, then forward again): each is
// placed by its own date. Before the first numbered backup, one of a
// commit from long ago; after the nineteenth, a stop under the older
// release keeping the task's live work, and a backup it made of an old
// commit while the repository logged every ref (its reflog dates it).
// The next stop then prunes the three oldest: the one from long ago and
// the first two numbered ones; the two newer backups of the older release
// stay with what they hold.
TEST_F(DoorRefusals, BackupsTheListDoesNotNameArePlacedByTheirOwnDate) {
  const std::string name = "worktree/p/task_t";
  // A ref as a release without the list makes it: the timestamp label, a
  // "-n" when it is taken; no number. `env` is added to git's.
  auto older_release_backup = [&](const std::string& commit,
                                  const std::map<std::string, std::string>& env) {
    const std::string base = "refs/velkor-backup/" + name + "/" + git::recovery_timestamp();
    for (int n = 0; n < 100; ++n) {
      const std::string ref = n == 0 ? base : base + "-" + std::to_string(n);
      if (velkor::test::run_process({"git", "-C", co.path().string(), "update-ref", "-m",
                                     "the stop of plan p", ref, commit, ""},
                                    env)
              .status == 0) {
        return ref;
      }
    }
    ADD_FAILURE() << "no free backup name under " << base;
    return std::string();
  };
  // The worktree's live work committed from an index of its own, dated by
  // the clock (the committer date the test repository sets is left out).
  velkor::test::TempDir scratch;
  auto live_work_commit = [&](const std::string& text) {
    write_bytes(worktree / "README.md", text);
    const std::map<std::string, std::string> index{
        {"GIT_INDEX_FILE", (scratch.path() / "index").string()}};
    auto in_worktree = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"git", "-C", worktree.string()});
      velkor::test::BinaryRun run = velkor::test::run_process(args, index);
      EXPECT_EQ(run.status, 0) << run.err;
      return trim_nl(run.out);
    };
    in_worktree({"read-tree", "HEAD"});
    in_worktree({"add", "-A"});
    const std::string tree = in_worktree({"write-tree"});
    return in_worktree({"commit-tree", tree, "-p", "HEAD", "-m", "live work"});
  };
  std::vector<std::string> numbered;
  auto stop = [&](const std::string& text) {
    write_bytes(worktree / "README.md", text);
    std::vector<std::string> kept;
    git::DropStep step{"the stop of plan p", {}, [&](const git::KeptWork& work) {
                         kept.push_back(work.backup_ref);
                       }};
    auto stopped = run_awaitable(git::door_discard_changes(worktree, true, step));
    ASSERT_TRUE(stopped) << stopped.error().message;
    ASSERT_EQ(kept.size(), 1u) << text;
    numbered.push_back(kept[0]);
  };

  // From long ago: the test repository dates its commits in 2024.
  const std::string long_ago = older_release_backup(co.rev("main"), {});
  for (int i = 0; i < 19; ++i) stop("work of stop " + std::to_string(i) + "\n");
  const std::string went_back =
      older_release_backup(live_work_commit("work under the older release\n"), {});
  const std::string logged =
      older_release_backup(co.rev("main"), {{"GIT_CONFIG_COUNT", "1"},
                                            {"GIT_CONFIG_KEY_0", "core.logAllRefUpdates"},
                                            {"GIT_CONFIG_VALUE_0", "always"}});
  ASSERT_EQ(co.repo.run_git({"reflog", "exists", logged}).status, 0);
  stop("work of the last stop\n");

  std::vector<std::string> expected(numbered.begin() + 2, numbered.end());
  expected.push_back(went_back);
  expected.push_back(logged);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_backups(), expected) << "the oldest, from long ago, is " << long_ago;
  EXPECT_EQ(co.repo.run_git({"show", went_back + ":README.md"}).out,
            "work under the older release\n");
}

// Two makers of backups of one branch at once (as two processes of the
// user would): every backup is numbered once, in the order list beside the
// repository's refs, which names exactly the backups left; the newest
// twenty are kept, the last of each maker among them.
TEST_F(DoorRefusals, BackupsMadeAtOnceAreEachNumberedOnce) {
  const std::string commit = co.rev("main");
  std::vector<std::string> made[2];
  std::vector<std::string> errors[2];
  std::vector<std::thread> makers;
  for (int m = 0; m < 2; ++m) {
    makers.emplace_back([&, m] {
      for (int i = 0; i < 15; ++i) {
        auto kept =
            run_awaitable(git::keep_backup_ref(co.path(), "worktree/p/task_t", commit, "a test"));
        if (kept) {
          made[m].push_back(*kept);
        } else {
          errors[m].push_back(kept.error());
        }
      }
    });
  }
  for (std::thread& maker : makers) maker.join();
  EXPECT_TRUE(errors[0].empty() && errors[1].empty()) << errors[0].size() + errors[1].size();
  ASSERT_EQ(made[0].size() + made[1].size(), 30u);

  std::set<std::string> left;
  std::istringstream in(backups());
  for (std::string line; std::getline(in, line);) left.insert(line);
  EXPECT_EQ(left.size(), 20u);
  EXPECT_TRUE(left.contains(made[0].back()));
  EXPECT_TRUE(left.contains(made[1].back()));
  std::set<std::string> listed;
  std::set<std::string> numbers;
  std::istringstream list(bytes_of(co.path() / ".git" / "velkor-drom-backups"));
  for (std::string line; std::getline(list, line);) {
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_TRUE(numbers.insert(line.substr(0, space)).second) << line;
    listed.insert(line.substr(space + 1));
  }
  EXPECT_EQ(listed, left);
}

// A node_modules link the project tracks is work like any file: when the
// agent repoints it, a removal keeps the new link on a backup ref. The
// untracked link a creation makes is never taken.
TEST(WorkDoor, ATrackedNodeModulesLinkIsKeptWhenRepointed) {
  EngineGitEnv git_env;
  Checkout co;
  fs::create_symlink("vendor/modules", co.path() / "node_modules");
  co.repo.commit("modules link");
  auto made = run_awaitable(git::create_worktree(co.path(), "t", "p", std::nullopt));
  ASSERT_TRUE(made) << made.error();
  const fs::path worktree = *made;
  fs::remove(worktree / "node_modules");
  fs::create_symlink("elsewhere/modules", worktree / "node_modules");

  auto removed = run_awaitable(git::door_remove_worktree(co.path(), worktree, {"a test"}));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(worktree)));
  ASSERT_EQ(removed->kept.size(), 1u) << removed->describe();
  EXPECT_EQ(co.repo.git({"show", removed->kept[0].backup_ref + ":node_modules"}),
            "elsewhere/modules");
}

// The user's git prints diffs through an external program and in colour. A
// task merge that must first set aside the user's uncommitted edit of a
// file the task also changed saves a plain patch that applies to the
// checkout's HEAD, and the edit is kept under a backup ref too.
TEST(UserOutputSettings, TaskMergeKeepsTheUsersEdit) {
  EngineGitEnv git_env;
  Checkout co;
  velkor::test::TempDir tools;
  const fs::path external = tools.path() / "external-diff";
  write_bytes(external, "#!/bin/sh\necho 'a difference, shown the external way'\n");
  fs::permissions(external, fs::perms::owner_all);
  co.repo.git({"config", "diff.external", external.string()});
  co.repo.git({"config", "color.ui", "always"});

  auto made = run_awaitable(git::create_worktree(co.path(), "t", "p", std::nullopt));
  ASSERT_TRUE(made) << made.error();
  write_bytes(fs::path(*made) / "src" / "app.txt", "line 1\nfrom the task\nline 3\n");
  co.repo.git({"-C", *made, "commit", "-q", "-am", "task"});
  const std::string head = co.head();
  write_bytes(co.path() / "src" / "app.txt", "line 1\nline 2\nthe user's edit\n");

  git::MergeResult merged = run_awaitable(git::merge_worktree(std::nullopt, co.path(), *made));
  ASSERT_TRUE(merged.is_merged()) << git::describe(merged);

  // The patch in the recovery folder gives the edit back on the old HEAD.
  std::vector<fs::path> patches;
  for (const auto& entry : fs::directory_iterator(git::recovery_root(co.path()))) {
    patches.push_back(entry.path());
  }
  ASSERT_EQ(patches.size(), 1u);
  co.repo.git({"worktree", "add", "-q", "--detach", (tools.path() / "old").string(), head});
  co.repo.git({"-C", (tools.path() / "old").string(), "apply", patches[0].string()});
  EXPECT_EQ(bytes_of(tools.path() / "old" / "src" / "app.txt"),
            "line 1\nline 2\nthe user's edit\n");
  // And a backup ref holds it.
  const std::string backup =
      trim_nl(co.repo.git({"for-each-ref", "--format=%(refname)", "refs/velkor-backup/main/"}));
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(co.repo.git({"show", backup + ":src/app.txt"}), "line 1\nline 2\nthe user's edit\n");
}

// git passed through from the page prints plain output too.
TEST(UserOutputSettings, PassedThroughGitPrintsAPlainDiff) {
  EngineGitEnv git_env;
  Checkout co;
  co.repo.git({"config", "diff.external", "/bin/false"});
  co.repo.git({"config", "color.ui", "always"});
  write_bytes(co.path() / "README.md", "changed\n");
  boost::asio::io_context io;
  auto diff =
      run_awaitable(io, base::run_git_impl(io.get_executor(), {"diff"}, co.path().string()));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_THAT(*diff, HasSubstr("-readme\n+changed\n"));
  EXPECT_EQ(diff->find('\x1b'), std::string::npos);
}

// On a detached HEAD with no base branch a plan has no branch to merge
// into: its start is refused and no plan branch is made; a squash onto a
// base that is no branch fails instead of reporting a merge.
TEST(DetachedHead, PlanStartWithoutABaseBranchIsRefused) {
  EngineGitEnv git_env;
  OrchestratorFixture f;
  Checkout co;
  velkor::test::TempDir plan_dir;
  write_bytes(plan_dir.path() / "tasks.json", R"({"phases":[{"tasks":[{"id":"a"}]}]})");
  co.repo.git({"checkout", "-q", "--detach"});
  auto id = f.run(f.orchestrator->create_plan_execution(
      (plan_dir.path() / "plan.md").string(), "Plan", co.path().string(), {plan_task_def("a")},
      std::nullopt, std::nullopt));
  ASSERT_TRUE(id) << id.error();
  auto started = f.run(f.orchestrator->start_plan_execution(*id));
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), HasSubstr("Check out a branch or give a base branch"));
  EXPECT_NE(co.repo.run_git({"rev-parse", "-q", "--verify", "refs/heads/plan/Plan"}).status, 0);

  co.repo.git({"branch", "plan/Other"});
  co.repo.git({"-C", co.path().string(), "commit", "-q", "--allow-empty", "-m", "other"});
  co.repo.git({"branch", "-f", "plan/Other", "HEAD"});
  const std::string detached = trim_nl(co.repo.git({"rev-parse", "--short", "HEAD~1"}));
  git::MergeResult squashed =
      run_awaitable(git::squash_plan_into_base(co.path(), "plan/Other", detached));
  ASSERT_NE(squashed.as_failed(), nullptr) << git::describe(squashed);
  EXPECT_THAT(squashed.as_failed()->message, HasSubstr("Check out a branch or give a base branch"));
  EXPECT_EQ(co.repo.run_git({"rev-parse", "-q", "--verify", "refs/heads/plan/Other"}).status, 0);
}

}  // namespace
}  // namespace velkor::git
