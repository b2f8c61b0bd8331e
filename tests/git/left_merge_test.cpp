// A task's merge into the user's checkout that a crash left, found by its
// marker (written as an earlier build writes it, with no process holding
// it) after the user went on working: staged work of their own, an edit
// outside the merge, and an edit to a file the merge wrote. The back out
// takes out only what the merge wrote; the user's content on the merge's
// path goes back with it, kept in the backup and named as the user's.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "git/checkout_merge.h"
#include "git_engine_fixture.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace velkor::git {
namespace {

using namespace test_support;

// A checkout on main with a task branch whose merge changes src/app.txt,
// adds task.txt and deletes img.bin; main has moved on since it forked.
struct LeftScene {
  explicit LeftScene(bool in_progress) : in_progress(in_progress) {
    co.task_branch("p", "A", [&] {
      co.repo.write_file("src/app.txt", "line 1\ntask A\nline 3\n");
      co.repo.write_file("task.txt", "task A's file\n");
      fs::remove(co.path() / "img.bin");
    });
    source = co.rev("worktree/p/A");
    co.repo.write_file("other.txt", "main moved on\n");
    before = co.repo.commit("main moves on");
  }

  // The merge as a crash left it: in progress (MERGE_HEAD), or staged with
  // git's merge state not yet written (a hook held it).
  void leave_merge(const std::string& marked_source) {
    co.repo.git({"merge", "-q", "--no-ff", "--no-commit", source});
    if (!in_progress) {
      for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE"}) {
        fs::remove(co.path() / ".git" / name);
      }
    }
    write_bytes(co.path() / ".git" / "velkor-drom-merge",
                "{\"plan_execution_id\": \"p1\", \"task_id\": \"A\", \"branch\": \"main\", "
                "\"before\": \"" +
                    before + "\", \"source\": \"" + marked_source + "\"}\n");
  }

  // The user's own work after the crash.
  void users_work() {
    co.repo.write_file("own.txt", "the user's new file\n");
    co.repo.write_file("other.txt", "the user's staged edit\n");
    co.repo.git({"add", "own.txt", "other.txt"});
    co.repo.write_file("README.md", "the user's unstaged edit\n");
  }

  std::string staged() { return co.repo.git({"diff", "--cached", "--name-only"}); }

  bool in_progress;
  Checkout co;
  std::string source, before;
};

class LeftMerge : public ::testing::Test {
 protected:
  EngineGitEnv env;
};

TEST_F(LeftMerge, OnlyWhatTheMergeWroteIsBackedOut) {
  for (bool in_progress : {true, false}) {
    SCOPED_TRACE(in_progress ? "a merge in progress" : "a merge staged, held by a hook");
    LeftScene scene(in_progress);
    Checkout& co = scene.co;
    scene.leave_merge(scene.source);
    scene.users_work();
    co.repo.write_file("task.txt", "the user's edit of the task's file\n");

    LogCapture logs;
    auto backing_out = run_awaitable(back_out_left_merge(co.path()));
    ASSERT_TRUE(backing_out) << backing_out.error();
    ASSERT_TRUE(backing_out->backed_out.has_value());
    const git::LeftMerge& left = *backing_out->backed_out;
    EXPECT_EQ(left.users, std::vector<std::string>{"task.txt"});
    EXPECT_FALSE(left.whole);
    EXPECT_TRUE(logs.contains("task.txt held the user's own changes")) << "named as the user's";

    // The user's own work, staged or not, is where it was.
    EXPECT_EQ(scene.staged(), "other.txt\nown.txt\n");
    EXPECT_EQ(bytes_of(co.path() / "own.txt"), "the user's new file\n");
    EXPECT_EQ(bytes_of(co.path() / "other.txt"), "the user's staged edit\n");
    EXPECT_EQ(bytes_of(co.path() / "README.md"), "the user's unstaged edit\n");
    // Nothing of the merge is.
    EXPECT_EQ(bytes_of(co.path() / "src" / "app.txt"), "line 1\nline 2\nline 3\n");
    EXPECT_TRUE(fs::exists(co.path() / "img.bin"));
    EXPECT_FALSE(fs::exists(co.path() / "task.txt"));
    EXPECT_EQ(co.status(), " M README.md\nM  other.txt\nA  own.txt\n");
    EXPECT_EQ(co.repo.run_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status, 1);
    EXPECT_EQ(co.head(), scene.before);
    EXPECT_FALSE(fs::exists(co.path() / ".git" / "velkor-drom-merge"));
    // The user's edit of the merge's file is kept.
    ASSERT_EQ(left.report.kept.size(), 1u);
    EXPECT_EQ(co.repo.git({"show", left.report.kept[0].backup_ref + ":task.txt"}),
              "the user's edit of the task's file\n");
  }
}

// The commit the marker names is gone: what the merge wrote cannot be told
// from the user's work, so everything staged is backed out as before, and
// the log says the backup may hold the user's changes too.
TEST_F(LeftMerge, AMergeThatCannotBeToldApartIsBackedOutWhole) {
  LeftScene scene(false);
  Checkout& co = scene.co;
  scene.leave_merge(std::string(40, 'e'));
  scene.users_work();

  LogCapture logs;
  auto backing_out = run_awaitable(back_out_left_merge(co.path()));
  ASSERT_TRUE(backing_out) << backing_out.error();
  ASSERT_TRUE(backing_out->backed_out.has_value());
  EXPECT_TRUE(backing_out->backed_out->whole);
  EXPECT_TRUE(logs.contains("the backup may hold the user's changes too"));
  EXPECT_EQ(scene.staged(), "");
  ASSERT_EQ(backing_out->backed_out->report.kept.size(), 1u);
  const std::string kept = backing_out->backed_out->report.kept[0].backup_ref;
  EXPECT_EQ(co.repo.git({"show", kept + ":own.txt"}), "the user's new file\n");
  EXPECT_EQ(co.repo.git({"show", kept + ":task.txt"}), "task A's file\n");
}

// The look before a merge reads the checkout's git folder and where the
// branch stands in one git run, and a merge in progress from that folder:
// a linked worktree's own, where git keeps its MERGE_HEAD. A merge the
// user has in progress there is left alone.
TEST_F(LeftMerge, TheLookReadsTheCheckoutsOwnFolderAndLeavesTheUsersMergeAlone) {
  Checkout co;
  co.task_branch("p", "A", [&] { co.repo.write_file("task.txt", "task A's file\n"); });
  velkor::test::TempDir outside;
  const fs::path linked = outside.path() / "linked";
  co.repo.git({"worktree", "add", "-q", "-b", "side", linked.string(), "main"});
  for (const auto& [checkout, branch] :
       {std::pair{co.path(), std::string("main")}, std::pair{linked, std::string("side")}}) {
    SCOPED_TRACE(checkout.string());
    const std::vector<std::string> in{"-C", checkout.string()};
    auto git_in = [&](std::vector<std::string> args) {
      args.insert(args.begin(), in.begin(), in.end());
      return trim_nl(co.repo.git(args));
    };
    auto looking = run_awaitable(back_out_left_merge(checkout, branch));
    ASSERT_TRUE(looking) << looking.error();
    ASSERT_FALSE(looking->busy.has_value()) << *looking->busy;
    ASSERT_TRUE(looking->place.has_value());
    EXPECT_EQ(looking->place->git_dir, fs::path(git_in({"rev-parse", "--absolute-git-dir"})));
    EXPECT_EQ(looking->place->commit, co.rev(branch));
    // A branch that is not there is no error: the merge says so itself.
    auto missing = run_awaitable(back_out_left_merge(checkout, std::string("no-such")));
    ASSERT_TRUE(missing) << missing.error();
    ASSERT_TRUE(missing->place.has_value());
    EXPECT_FALSE(missing->place->commit.has_value());

    git_in({"merge", "-q", "--no-ff", "--no-commit", "worktree/p/A"});
    const std::string index = git_in({"ls-files", "-s"});
    auto again = run_awaitable(back_out_left_merge(checkout, branch));
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again->busy.has_value()) << "the user's merge was not found";
    EXPECT_NE(again->busy->find("did not start"), std::string::npos) << *again->busy;
    EXPECT_EQ(git_in({"rev-parse", "MERGE_HEAD"}), co.rev("worktree/p/A"));
    EXPECT_EQ(git_in({"ls-files", "-s"}), index);
    git_in({"merge", "--abort"});
  }
}

}  // namespace
}  // namespace velkor::git
