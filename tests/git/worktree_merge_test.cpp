/*
 * Runs worktree merges on temporary git repositories and pins the three outcomes: merged,
 * conflicts, or failed. The merge cases put work on a branch such as worktree/p1/task_a, call the
 * merge through a blocking helper, and then ask git and the file system what really changed.
 * Conflicts leave the merge open, to be finished by complete_merge or dropped by abort_merge.
 * Files of the user that stand in the way go to .velkordrom/recovery before a retry, so the cases
 * also compare saved bytes with the originals.
 */
#include "git/worktree_merge.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "git/work_door.h"
#include "git/work_on_branch.h"
#include "git/worktree_manager.h"
#include "git_engine_fixture.h"
#include "support/run_awaitable.h"

namespace velkor::git {
namespace {

using namespace test_support;

// Blocks until the merge coroutine is done. An empty target merges into whatever the checkout has
// at HEAD, while a named one is checked out first. The branch to merge comes from the last two
// parts of the worktree path: p1 and task_a give worktree/p1/task_a.
git::MergeResult merge(std::optional<std::string> target, const fs::path& checkout,
                       const fs::path& worktree) {
  return run_awaitable(git::merge_worktree(std::move(target), checkout, worktree));
}

// A missing directory gives an empty list, so a caller's size check fails cleanly instead of the
// iterator throwing. The order is whatever the file system yields, so index 0 is only meaningful
// once the size is known to be 1.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(WorktreeMerge, CleanBranchGivesAMergeCommitIntoTheTarget) {
  EngineGitEnv env;
  Checkout co;
  co.repo.branch("plan/p1");
  co.task_branch("p1", "task_a", [&] { co.repo.write_file("feature.txt", "feature\n"); });
  co.repo.branch("worktree/p1/task_b", "main");  // nothing new

  const std::string plan_before = co.rev("plan/p1");
  git::MergeResult result = merge("plan/p1", co.path(), co.worktree("p1", "task_a"));
  ASSERT_TRUE(result.is_merged()) << git::describe(result);

  // A merge commit even though a fast-forward was possible.
  EXPECT_EQ(co.rev("HEAD^1"), plan_before);
  // The second parent is the task's tip and the first is the old plan tip, so first-parent history
  // stays on the plan branch.
  EXPECT_EQ(co.rev("HEAD^2"), co.rev("worktree/p1/task_a"));
  EXPECT_EQ(test_support::trim_nl(co.repo.git({"log", "-1", "--format=%s"})),
            "chore: merge worktree branch worktree/p1/task_a");
  EXPECT_EQ(test_support::trim_nl(co.repo.git({"symbolic-ref", "--short", "HEAD"})), "plan/p1");

  // task_b points at main, which the plan branch already contains. That still counts as merged,
  // but HEAD must not move, so no empty merge commit is made.
  const std::string head = co.head();
  EXPECT_TRUE(merge("plan/p1", co.path(), co.worktree("p1", "task_b")).is_merged());
  EXPECT_EQ(co.head(), head);
  EXPECT_FALSE(fs::exists(co.path() / ".velkordrom"));
}

// A task commits in a submodule whose name is no UTF-8 and records it in
// its worktree: the work check keeps that commit in the main checkout's
// store of the submodule (.git/modules/<name>), so once the task is merged
// and its worktree gone, the main checkout's submodule checks the plan
// branch's gitlink out.
TEST(WorktreeMerge, ATasksSubmoduleCommitIsKeptInTheSubmodulesStoreWhateverItsName) {
  EngineGitEnv env;
  Checkout co;
  velkor::test::TempGitRepo lib_source;
  lib_source.commit_file("lib.txt", "lib\n", "lib");
  // The byte 0xff never occurs in valid UTF-8, so any step that decodes or re-encodes the path
  // would lose this submodule.
  const std::string name = "lib\xff";
  // Git refuses to clone submodules from local paths by default; the setting lifts that for this
  // one command.
  co.repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q",
               lib_source.path().string(), name});
  co.repo.git({"commit", "-q", "-m", "add lib"});
  co.repo.branch("plan/p");
  auto made = run_awaitable(git::create_worktree(co.path(), "t", "p", "plan/p"));
  ASSERT_TRUE(made) << made.error();
  const fs::path worktree = *made;
  // A new linked worktree starts with its submodules empty. Git clones them into a store belonging
  // to that worktree, which is why a commit made there is not in the main checkout's store by
  // itself.
  co.repo.git({"-C", worktree.string(), "-c", "protocol.file.allow=always", "submodule", "update",
               "--init", "-q"});
  const fs::path lib = worktree / name;
  write_bytes(lib / "lib.txt", "the task's work\n");
  co.repo.git({"-C", lib.string(), "commit", "-q", "-am", "task work"});
  const std::string commit = trim_nl(co.repo.git({"-C", lib.string(), "rev-parse", "HEAD"}));
  co.repo.git({"-C", worktree.string(), "commit", "-q", "-am", "use the task's lib"});

  // Has to come before the worktree is removed, since the new commit exists only in the worktree's
  // own submodule store until this check copies it over.
  auto checked = run_awaitable(git::check_work_committed(co.path(), worktree));
  ASSERT_TRUE(checked) << checked.error();
  const fs::path store = co.path() / ".git" / "modules" / name;
  EXPECT_EQ(co.repo.run_git({"--git-dir=" + store.string(), "cat-file", "-e", commit + "^{commit}"})
                .status,
            0);

  ASSERT_TRUE(merge("plan/p", co.path(), worktree).is_merged());
  auto removed = run_awaitable(git::door_remove_worktree(co.path(), worktree, {"a test"}));
  ASSERT_TRUE(removed) << removed.error().message;
  // The commit was never pushed to lib_source, so this update can only succeed from the main
  // checkout's own store.
  co.repo.git({"submodule", "update", "-q"});
  EXPECT_EQ(bytes_of(co.path() / name / "lib.txt"), "the task's work\n");
}

TEST(WorktreeMerge, TargetThatCannotBeCheckedOutFailsBeforeAnyMerge) {
  EngineGitEnv env;
  Checkout co;
  co.task_branch("p1", "task_a", [&] { co.repo.write_file("f.txt", "f\n"); });
  const std::string head = co.head();
  git::MergeResult result = merge("no-such-branch", co.path(), co.worktree("p1", "task_a"));
  ASSERT_TRUE(result.as_failed()) << git::describe(result);
  EXPECT_TRUE(result.as_failed()->message.starts_with("checkout no-such-branch failed: "))
      << result.as_failed()->message;
  EXPECT_EQ(co.head(), head);
}

// Every kind of conflict in one merge: the paths come back in git's order,
// unquoted, and the merge stays in progress for the caller to resolve.
class ConflictedMerge : public ::testing::Test {
 protected:
  // dé.txt is committed before the task branches off, so both sides change a shared base. The
  // task's edits come next, then the competing edits on the main side.
  void SetUp() override {
    co.repo.write_file("dé.txt", "base\n");
    co.repo.commit("accented");
    co.task_branch("p1", "task_a", [&] {
      co.repo.write_file("src/app.txt", "line 1\ntask 2\nline 3\n");        // modify/modify
      fs::remove(co.path() / "README.md");                                  // delete/modify
      co.repo.write_file("new.txt", "task\n");                              // add/add
      // The explicit length keeps the bytes after the NUL: 1 + 3 + 1 + 4 = 9. Without it both
      // sides would be cut to the same four bytes and there would be no conflict.
      write_bytes(co.path() / "img.bin", std::string("\x89PNG\0task", 9));  // binary
      co.repo.write_file("dé.txt", "task\n");
    });
    co.repo.write_file("src/app.txt", "line 1\nmain 2\nline 3\n");
    co.repo.write_file("README.md", "main readme\n");
    co.repo.write_file("new.txt", "main\n");
    write_bytes(co.path() / "img.bin", std::string("\x89PNG\0main", 9));
    co.repo.write_file("dé.txt", "main\n");
    co.repo.commit("main side");
  }

  // Declared before co, so it is set up before the repository exists and torn down after it.
  EngineGitEnv env;
  Checkout co;
};

TEST_F(ConflictedMerge, ReportsEveryConflictedPathAndLeavesTheMergeInProgress) {
  git::MergeResult result = merge(std::nullopt, co.path(), co.worktree("p1", "task_a"));
  ASSERT_TRUE(result.as_conflicts()) << git::describe(result);
  // Git sorts index paths by byte, so the capital R comes before the lower-case names. With its
  // default quoting it would print dé.txt as octal escapes inside quotes.
  EXPECT_EQ(result.as_conflicts()->paths,
            (std::vector<std::string>{"README.md", "dé.txt", "img.bin", "new.txt", "src/app.txt"}));
  // MERGE_HEAD exists only while a merge is open, so exit status 0 here means it was neither
  // committed nor aborted.
  EXPECT_EQ(co.repo.run_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status, 0);
  EXPECT_FALSE(fs::exists(co.path() / ".velkordrom"));

  // Asking again after a partial resolution shows what is left.
  co.repo.write_file("new.txt", "resolved\n");
  // Staging is what clears the unmerged index entries, so new.txt drops out of the next list while
  // the other four stay.
  co.repo.git({"add", "new.txt"});
  EXPECT_EQ(run_awaitable(git::get_conflicted_files(co.path())),
            (std::vector<std::string>{"README.md", "dé.txt", "img.bin", "src/app.txt"}));
}

// Git will not run a branch checkout while the index has unmerged entries, even for the current
// branch. The second call names a target and so ends there, leaving the first merge open.
TEST_F(ConflictedMerge, MergingAgainMidMergeStopsAtTheCheckout) {
  ASSERT_TRUE(merge(std::nullopt, co.path(), co.worktree("p1", "task_a")).as_conflicts());
  git::MergeResult again = merge("main", co.path(), co.worktree("p1", "task_a"));
  ASSERT_TRUE(again.as_failed()) << git::describe(again);
  EXPECT_TRUE(again.as_failed()->message.starts_with("checkout main failed: "))
      << again.as_failed()->message;
  EXPECT_EQ(co.repo.run_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status, 0);
}

// complete_merge has to stage the conflicted paths itself, including the deleted one. Staging the
// whole tree would be simpler but would pull notes.txt into the commit.
TEST_F(ConflictedMerge, CompleteMergeCommitsTheResolutionAndNothingElseOfTheCheckout) {
  const std::string before = co.head();
  ASSERT_TRUE(merge(std::nullopt, co.path(), co.worktree("p1", "task_a")).as_conflicts());

  // What a resolving agent leaves: files rewritten, one deletion accepted,
  // nothing staged. The user has an unrelated file of their own lying there.
  co.repo.write_file("src/app.txt", "line 1\nresolved 2\nline 3\n");
  co.repo.write_file("new.txt", "both\n");
  co.repo.write_file("dé.txt", "both\n");
  // Git leaves the main side's bytes in place for a binary conflict, so writing the task's bytes
  // picks the other side.
  write_bytes(co.path() / "img.bin", std::string("\x89PNG\0task", 9));
  fs::remove(co.path() / "README.md");
  co.repo.write_file("notes.txt", "my private notes\n");

  auto done = run_awaitable(git::complete_merge(co.path(), "chore: merge task t1 (resolved)"));
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(co.rev("HEAD^1"), before);
  EXPECT_EQ(co.rev("HEAD^2"), co.rev("worktree/p1/task_a"));
  EXPECT_EQ(co.repo.git({"show", "HEAD:src/app.txt"}), "line 1\nresolved 2\nline 3\n");
  EXPECT_EQ(co.repo.git({"show", "HEAD:dé.txt"}), "both\n");
  EXPECT_NE(co.repo.run_git({"cat-file", "-e", "HEAD:README.md"}).status, 0);
  EXPECT_NE(co.repo.run_git({"cat-file", "-e", "HEAD:notes.txt"}).status, 0);
  // Just the untracked file is left: the index and the tracked files match the new commit.
  EXPECT_EQ(co.status(), "?? notes.txt\n");
}

TEST_F(ConflictedMerge, AbortLeavesTheCheckoutAsItWas) {
  const std::string before = co.head();
  ASSERT_TRUE(merge(std::nullopt, co.path(), co.worktree("p1", "task_a")).as_conflicts());
  // Must exist before the abort, whose log line is checked below.
  LogCapture logs;
  run_awaitable(git::abort_merge(co.path()));
  EXPECT_EQ(co.head(), before);
  EXPECT_EQ(co.status(), "");
  EXPECT_TRUE(logs.contains("[Git] Aborted in-progress merge"));
}

// Four kinds of blocker at once: text, binary, a symlink and a settings file. Each is untracked in
// the checkout but tracked on the task branch, which makes git refuse the merge until they are
// moved.
TEST(WorktreeMerge, UntrackedFilesInTheWayAreMovedToRecoveryAndTheMergeRetried) {
  EngineGitEnv env;
  Checkout co;
  co.task_branch("p1", "task_a", [&] {
    co.repo.write_file("src/new.txt", "from task\n");
    co.repo.write_file("link", "from task\n");
    co.repo.write_file(".claude/settings.local.json", "{\"task\":1}\n");
    co.repo.write_file("deep/er/data.bin", "task data\n");
  });
  // The CRLF and the NUL below show up any line-ending conversion or text handling on the way to
  // recovery.
  const std::string user_text = "user's own\r\nwork\n";
  const std::string user_blob = std::string("\0\x01\xfe\xff", 4);
  co.repo.write_file("src/new.txt", user_text);
  write_bytes(co.path() / "deep/er/data.bin", user_blob);
  fs::create_symlink("README.md", co.path() / "link");
  co.repo.write_file(".claude/settings.local.json", "{\"mine\":1}\n");

  LogCapture logs;
  git::MergeResult result = merge(std::nullopt, co.path(), co.worktree("p1", "task_a"));
  ASSERT_TRUE(result.is_merged()) << git::describe(result);

  auto stamps = entries(co.path() / ".velkordrom" / "recovery");
  // One merge uses one timestamped folder for all the files it moves, with their relative paths
  // kept below it.
  ASSERT_EQ(stamps.size(), 1u);
  const fs::path saved = stamps[0];
  EXPECT_EQ(saved.filename().string().size(), 15u);  // YYYYmmdd-HHMMSS
  EXPECT_EQ(bytes_of(saved / "src/new.txt"), user_text);
  EXPECT_EQ(bytes_of(saved / "deep/er/data.bin"), user_blob);
  // The link itself is moved, not the file it points to; following it would have saved a copy of
  // README.md.
  ASSERT_TRUE(fs::is_symlink(saved / "link"));
  EXPECT_EQ(fs::read_symlink(saved / "link"), "README.md");
  // The user's machine-local settings file is kept aside like the rest.
  EXPECT_EQ(bytes_of(saved / ".claude/settings.local.json"), "{\"mine\":1}\n");
  EXPECT_EQ(bytes_of(co.path() / ".claude/settings.local.json"), "{\"task\":1}\n");
  EXPECT_EQ(bytes_of(co.path() / "src/new.txt"), "from task\n");
  EXPECT_TRUE(logs.contains("Untracked file 'src/new.txt' was blocking the merge"));
  EXPECT_TRUE(logs.contains("Untracked file '.claude/settings.local.json' was blocking the merge"));
}

class DirtyCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    co.task_branch("p1", "task_a", [&] {
      co.repo.write_file("src/app.txt", "line 1\nline 2\nline 3 from task\n");
      write_bytes(co.path() / "img.bin", std::string("\x89PNG\0task", 9));
    });
    co.repo.write_file("src/app.txt", user_text);
    write_bytes(co.path() / "img.bin", user_blob);
  }

  EngineGitEnv env;
  Checkout co;
  const std::string user_text = "line 1\nuser's line 2\nline 3\n";
  const std::string user_blob = std::string("\x89PNG\0user\xff", 10);
};

TEST_F(DirtyCheckout, ChangesInTheWayAreSavedAsAPatchThatRestoresThemThenTheMergeIsRetried) {
  const std::string before = co.head();
  git::MergeResult result = merge(std::nullopt, co.path(), co.worktree("p1", "task_a"));
  ASSERT_TRUE(result.is_merged()) << git::describe(result);

  auto saved = entries(co.path() / ".velkordrom" / "recovery");
  ASSERT_EQ(saved.size(), 1u);
  const std::string name = saved[0].filename().string();
  EXPECT_TRUE(name.starts_with("dirty-tree-") && name.ends_with(".patch")) << name;

  // The patch brings back the user's text and binary changes on the commit
  // they were made against.
  co.repo.git({"checkout", "-q", "--detach", before});
  // Applies only on the commit the patch was made against, hence the checkout above. Restoring
  // img.bin also needs the patch to carry the full binary data.
  co.repo.git({"apply", saved[0].string()});
  EXPECT_EQ(bytes_of(co.path() / "src/app.txt"), user_text);
  EXPECT_EQ(bytes_of(co.path() / "img.bin"), user_blob);
}

// Saving comes before discarding: when the patch cannot be written, the merge reports git's own
// refusal and leaves the edits, HEAD and merge state untouched.
TEST_F(DirtyCheckout, ChangesThatCannotBeSavedAreNotDiscarded) {
  // The recovery folder cannot be made: a file stands where it would go.
  co.repo.write_file(".velkordrom", "in the way\n");
  const std::string before = co.head();
  git::MergeResult result = merge(std::nullopt, co.path(), co.worktree("p1", "task_a"));
  ASSERT_TRUE(result.as_failed()) << git::describe(result);
  EXPECT_NE(result.as_failed()->message.find("Your local changes"), std::string::npos);
  EXPECT_EQ(co.head(), before);
  EXPECT_EQ(bytes_of(co.path() / "src/app.txt"), user_text);
  EXPECT_EQ(bytes_of(co.path() / "img.bin"), user_blob);
  EXPECT_NE(co.repo.run_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status, 0);
}

TEST(WorktreeMerge, HostileNamesAreRefusedBeforeGitTouchesTheCheckout) {
  EngineGitEnv env;
  Checkout co;
  // A real branch, so that a target which lost its NUL, turning ot\0her into other, would be
  // checked out and caught by the last check.
  co.repo.branch("other");
  co.task_branch("p1", "task_a", [&] { co.repo.write_file("f.txt", "f\n"); });
  const std::string head = co.head();
  // Two names that look like options, one that reads as a revision range, and one with an embedded
  // NUL, kept by the explicit length of 6.
  const std::string targets[] = {"-x", "--upload-pack=x", "a..b", std::string("ot\0her", 6)};
  for (const auto& target : targets) {
    git::MergeResult result = merge(target, co.path(), co.worktree("p1", "task_a"));
    ASSERT_TRUE(result.as_failed()) << target;
    EXPECT_TRUE(result.as_failed()->message.starts_with("Invalid branch name")) << target;
  }
  // A worktree path whose names do not make a valid branch.
  git::MergeResult bad =
      merge(std::nullopt, co.path(), co.path() / "worktrees" / "a..b" / "task_a");
  // The path would give worktree/a..b/task_a, and git does not allow two dots in a row in a ref
  // name. The derived name is thus checked like a given target.
  ASSERT_TRUE(bad.as_failed());
  EXPECT_TRUE(bad.as_failed()->message.starts_with("Invalid branch name"));
  EXPECT_EQ(co.head(), head);
  EXPECT_EQ(test_support::trim_nl(co.repo.git({"symbolic-ref", "--short", "HEAD"})), "main");
}

TEST(WorktreeMerge, UntrackedOverwriteListIsReadFromGitsMessage) {
  const std::string message =
      "error: The following untracked working tree files would be overwritten by merge:\n"
      "\tsrc/new.txt\r\n"
      "\tdir with space/x.txt\n"
      "\tMerge-notes.txt\n"
      "Please move or remove them before you merge.\n"
      "Aborting\n"
      "Merge with strategy ort failed.\n";
  // The trailing carriage return is dropped and spaces inside a path are kept.
  EXPECT_EQ(git::parse_untracked_overwrite_files(message),
            (std::vector<std::string>{"src/new.txt", "dir with space/x.txt"}));
  // The same tab layout under the local-changes heading gives nothing, so modified tracked files
  // are not mistaken for untracked ones to move.
  EXPECT_TRUE(
      git::parse_untracked_overwrite_files(
          "error: Your local changes to the following files would be overwritten by merge:\n"
          "\tsrc/app.txt\n")
          .empty());

  test::TempDir not_a_repo;
  // Outside a repository the answer is an empty list, not an error, so an empty result alone does
  // not prove that a merge is resolved.
  EXPECT_TRUE(run_awaitable(git::get_conflicted_files(not_a_repo.path())).empty());
}

}  // namespace
}  // namespace velkor::git
