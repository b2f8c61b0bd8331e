#include "git/worktree_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "git/work_on_branch.h"
#include "git/worktree_merge.h"
#include "git/worktree_paths.h"
#include "support/child_process.h"
#include "support/git_trace.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "util/cancel.h"
#include "worktree_test_env.h"

namespace velkor::git {
namespace {

using namespace test_support;
using namespace test_env;

constexpr const char* kIgnored = "worktrees/\n.claude/settings.local.json\n.velkordrom/\n";

// A repository with a few committed files, as a user's main checkout.
class Engine : public ::testing::Test {
 protected:
  Engine() {
    repo.write_file(".gitignore", std::string(kIgnored) + "*.log\n");
    repo.write_file("src/app.txt", "line 1\nline 2\n");
    repo.write_file("data.bin", std::string("\x00\x01\xff", 3));
    repo.commit("init");
  }

  Result<std::string> create(const std::string& task, const std::string& plan,
                             std::optional<std::string> start = std::nullopt) {
    return run_awaitable(
        git::create_worktree(repo.path(), task, plan, std::move(start), fast_options()));
  }
  VoidResult remove(const std::string& task, const fs::path& worktree) {
    return run_awaitable(git::remove_worktree(repo.path(), task, worktree, fast_options()));
  }
  bool has_branch(const std::string& branch) {
    return repo.run_git({"rev-parse", "--verify", "-q", "refs/heads/" + branch}).status == 0;
  }
  fs::path lock_file() const { return repo.path() / ".velkordrom" / "git-worktree.lock"; }

  test_env::GitIdentity identity;
  test::TempGitRepo repo;
};

TEST(ResourceTracker, RegistersOncePerPathAndHandsOutOneCleanupLockPerPath) {
  git::ResourceTracker tracker;
  const UtcTime now = now_utc();
  git::TrackedWorktree first{"p", "t1", "/r/worktrees/p/task_t1",     "worktree/p/task_t1",
                             now, now,  git::WorktreeStatus::Creating};
  git::TrackedWorktree second = first;
  second.task_id = "t2";
  ASSERT_TRUE(tracker.register_worktree(first));
  auto again = tracker.register_worktree(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "Concurrent worktree operation conflict: Worktree already registered: "
            "/r/worktrees/p/task_t1");
  EXPECT_EQ(tracker.find(first.path)->task_id, "t1");

  ASSERT_TRUE(tracker.update_status(first.path, git::WorktreeStatus::Active));
  EXPECT_EQ(tracker.find(first.path)->status, git::WorktreeStatus::Active);
  auto missing = tracker.update_status("/elsewhere", git::WorktreeStatus::Cleanup);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Worktree not found: /elsewhere");

  EXPECT_EQ(tracker.unregister_worktree(first.path)->task_id, "t1");
  EXPECT_FALSE(tracker.unregister_worktree(first.path));

  git::ResourceTracker other;
  EXPECT_EQ(tracker.get_cleanup_lock("/a"), tracker.get_cleanup_lock("/a"));
  EXPECT_NE(tracker.get_cleanup_lock("/a"), tracker.get_cleanup_lock("/b"));
  EXPECT_NE(tracker.get_cleanup_lock("/a"), other.get_cleanup_lock("/a"));
}

TEST(EnsureGitignore, AppendsOnlyTheMissingEntries) {
  struct Case {
    std::optional<std::string> before;  // nullopt: no .gitignore
    std::string after;
  } cases[] = {
      {std::nullopt, kIgnored},
      {"*.log", std::string("*.log\n") + kIgnored},
      {"  worktrees/  \r\n.velkordrom/\n",
       "  worktrees/  \r\n.velkordrom/\n"
       ".claude/settings.local.json\n"},
      {"worktrees\n", std::string("worktrees\n") + kIgnored},
      {kIgnored, kIgnored},
      // Not UTF-8: never rewritten.
      {std::string("\xff\xfe*.o\n"), std::string("\xff\xfe*.o\n")},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.before) test::write_text_file(dir / ".gitignore", *c.before);
    git::WorktreeManager(dir.path()).ensure_gitignore();
    EXPECT_EQ(file_bytes(dir / ".gitignore"), c.after) << c.before.value_or("(none)");
  }
}

// A .gitignore that is a link (to the user's shell start-up file, in a
// cloned repository) is left alone: nothing is appended where it leads.
TEST(EnsureGitignore, ALinkIsNotFollowed) {
  for (const bool dangling : {false, true}) {
    test::TempDir dir;
    test::TempDir outside;
    const fs::path target = outside / "bashrc";
    if (!dangling) test::write_text_file(target, "echo hi\n");
    fs::create_symlink(target, dir / ".gitignore");
    git::WorktreeManager(dir.path()).ensure_gitignore();
    EXPECT_TRUE(fs::is_symlink(dir / ".gitignore"));
    if (dangling) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(file_bytes(target), "echo hi\n");
    }
  }
}

TEST_F(Engine, CreateCommitAndRemoveLeaveTheUsersCheckoutAsItWas) {
  // The user's uncommitted work: a change, a staged change, untracked files.
  repo.write_file("src/app.txt", "line 1\nchanged by the user\n");
  repo.write_file("staged.txt", "staged\n");
  repo.git({"add", "staged.txt"});
  repo.write_file("notes/todo.md", "untracked\n");
  repo.write_file("data.bin", std::string("\x00\x02\xfe", 3));
  repo.write_file("package.json", "{}\n");
  repo.git({"add", "package.json"});
  repo.git({"commit", "-q", "-m", "package"});
  fs::create_directories(repo.path() / "node_modules" / "dep");
  const auto before = checkout_picture(repo.path());
  const std::string index_before = repo.git({"diff", "--cached", "--binary"});
  const std::string head_before = repo.git({"rev-parse", "HEAD"});

  auto created = create("Add login #12", "plan-1");
  ASSERT_TRUE(created) << created.error();
  const fs::path worktree = repo.path() / "worktrees" / "plan-1" / "task_Add-login--12";
  EXPECT_EQ(*created, worktree.string());
  EXPECT_EQ(file_bytes(worktree / "src" / "app.txt"), "line 1\nline 2\n");
  EXPECT_TRUE(has_branch("worktree/plan-1/task_Add-login--12"));
  ASSERT_TRUE(fs::is_symlink(worktree / "node_modules"));
  EXPECT_EQ(fs::read_symlink(worktree / "node_modules"), repo.path() / "node_modules");
  EXPECT_FALSE(fs::exists(lock_file()));

  // The agent's leftovers are committed; the node_modules link is not.
  test::write_text_file(worktree / "feature.txt", "done\n");
  auto committed = run_awaitable(git::commit_worktree_changes(worktree.string(), "Add login #12"));
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_TRUE(*committed);
  const std::string files =
      repo.git({"ls-tree", "-r", "--name-only", "worktree/plan-1/task_Add-login--12"});
  EXPECT_NE(files.find("feature.txt"), std::string::npos);
  EXPECT_EQ(files.find("node_modules"), std::string::npos);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s", "worktree/plan-1/task_Add-login--12"}),
            "chore: agent changes for task Add login #12\n");
  auto nothing = run_awaitable(git::commit_worktree_changes(worktree.string(), "Add login #12"));
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(*nothing);

  ASSERT_TRUE(remove("Add login #12", worktree));
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_FALSE(fs::exists(repo.path() / "worktrees"));
  EXPECT_FALSE(has_branch("worktree/plan-1/task_Add-login--12"));
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("task_"), std::string::npos);

  EXPECT_EQ(checkout_picture(repo.path()), before);
  EXPECT_EQ(repo.git({"diff", "--cached", "--binary"}), index_before);
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head_before);
  EXPECT_TRUE(fs::exists(repo.path() / "node_modules" / "dep"));
}

// A finished task whose worktree holds nothing uncommitted is looked at
// once: the auto-commit's status is the work check's, and the check and
// the merge take HEAD from it. Changes left behind are committed first,
// and the check then looks again. Either way the merge holds the work.
TEST_F(Engine, AFinishedTaskIsLookedAtOnceWhenItLeftNothing) {
  const fs::path trace = repo.path().parent_path() / (repo.path().filename().string() + ".trace");
  for (const bool left : {false, true}) {
    SCOPED_TRACE(left ? "changes left behind" : "all committed");
    const std::string task = left ? "left" : "clean";
    auto created = create(task, "p");
    ASSERT_TRUE(created) << created.error();
    const fs::path worktree = *created;
    test::write_text_file(worktree / (task + ".txt"), "work\n");
    if (!left) {
      repo.git({"-C", worktree.string(), "add", task + ".txt"});
      repo.git({"-C", worktree.string(), "commit", "-q", "-m", "agent: work"});
    }
    Result<WorktreeCommit> committed = Err(std::string("not run"));
    Result<std::string> head = Err(std::string("not run"));
    std::optional<MergeResult> merged;
    auto finish = [&] {
      committed = run_awaitable(commit_task_worktree_changes(worktree.string(), task));
      if (!committed) return;
      std::optional<std::string> clean_commit;
      if (committed->clean_at) clean_commit = committed->clean_at->commit;
      head = run_awaitable(
          check_work_committed(repo.path(), worktree, CancelToken::never(), clean_commit));
      merged = run_awaitable(merge_worktree(std::nullopt, repo.path(), worktree, {}, {},
                                            CancelToken::never(), committed->clean_at));
    };
    const int statuses = test::count_git_runs(trace, finish, [](const std::string& line) {
      return test::git_run_has(line, {"built-in: git status"});
    });
    ASSERT_TRUE(committed) << committed.error();
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(committed->committed, left);
    EXPECT_EQ(committed->clean_at.has_value(), !left);
    EXPECT_EQ(statuses, left ? 2 : 1);
    ASSERT_TRUE(merged && merged->is_merged()) << (merged ? describe(*merged) : "no merge");
    EXPECT_EQ(repo.git({"rev-parse", "worktree/p/task_" + task}), *head + "\n");
    EXPECT_EQ(repo.git({"show", "HEAD:" + task + ".txt"}), "work\n");
  }
}

TEST_F(Engine, CommitOfAMissingWorktreeIsAnError) {
  auto committed = run_awaitable(git::commit_worktree_changes(
      (repo.path() / "worktrees" / "p" / "task_gone").string(), "gone"));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "Worktree validation failed: Not committing for task gone: " +
                                   (repo.path() / "worktrees" / "p" / "task_gone").string() +
                                   " is not a directory");
}

TEST_F(Engine, LeftoversAtTheWorktreePlaceAreReplacedAndItsBranchReset) {
  const std::string first_commit = repo.git({"rev-parse", "HEAD"});
  repo.write_file("later.txt", "later\n");
  repo.commit("later");
  auto created = create("t", "p");
  ASSERT_TRUE(created) << created.error();
  test::write_text_file(fs::path(*created) / "half-done.txt", "junk\n");

  auto again = create("t", "p", first_commit.substr(0, 40));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *created);
  EXPECT_FALSE(fs::exists(fs::path(*again) / "half-done.txt"));
  EXPECT_FALSE(fs::exists(fs::path(*again) / "later.txt"));
  EXPECT_EQ(repo.git({"rev-parse", "worktree/p/task_t"}), first_commit);
  // What was there is kept: the later commit and the leftover file.
  const std::string backup =
      repo.git({"for-each-ref", "--format=%(refname)", "refs/velkor-backup/worktree/p/task_t/"});
  ASSERT_FALSE(backup.empty());
  const std::string ref = backup.substr(0, backup.find('\n'));
  EXPECT_EQ(repo.git({"show", ref + ":half-done.txt"}), "junk\n");
  EXPECT_EQ(repo.git({"show", ref + ":later.txt"}), "later\n");
}

TEST_F(Engine, HostileIdsStayInsideTheWorktreesFolder) {
  // Where "../../x" and "a/../b" would lead without sanitising.
  const fs::path outside = repo.path().parent_path() / "x" / "task_a-..-b";
  test::write_text_file(outside / "keep.txt", "user data\n");

  auto created = create("a/../b", "../../x");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, (repo.path() / "worktrees" / "------x" / "task_a----b").string());
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "worktree/------x/task_a----b"}),
            "worktree/------x/task_a----b\n");
  ASSERT_TRUE(remove("a/../b", *created));
  EXPECT_EQ(test::read_text_file(outside / "keep.txt"), "user data\n");
  fs::remove_all(repo.path().parent_path() / "x");

  EXPECT_EQ(create(std::string("t\0x", 3), "p").error(), "Task id contains a NUL byte");
  EXPECT_EQ(create("t", "").error(), "Plan id is empty");
}

TEST_F(Engine, PlantedLinksNeverLeadTheCleanUpIntoAUsersFolder) {
  // The user's own second checkout of the repository, with uncommitted work.
  test::TempDir user;
  repo.git({"worktree", "add", "-q", (user / "task_t").string(), "-b", "user-branch"});
  test::write_text_file(user / "task_t" / "precious.txt", "mine\n");

  // A link at the worktree's own place: the link goes, its target stays.
  fs::create_directories(repo.path() / "worktrees" / "p");
  fs::create_directory_symlink(user / "task_t", repo.path() / "worktrees" / "p" / "task_t");
  auto created = create("t", "p");
  ASSERT_TRUE(created) << created.error();
  EXPECT_FALSE(fs::is_symlink(*created));
  EXPECT_EQ(test::read_text_file(user / "task_t" / "precious.txt"), "mine\n");
  ASSERT_TRUE(remove("t", *created));

  // A link in place of the plan folder: nothing through it is deleted.
  fs::create_directories(repo.path() / "worktrees");
  fs::create_directory_symlink(user.path(), repo.path() / "worktrees" / "q");
  auto refused = create("t", "q");
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::read_text_file(user / "task_t" / "precious.txt"), "mine\n");
  (void)remove("t", repo.path() / "worktrees" / "q" / "task_t");
  EXPECT_EQ(test::read_text_file(user / "task_t" / "precious.txt"), "mine\n");
}

// A repository that commits a link named "worktrees" (into a folder of the
// user's): no task worktree is made through it, whether or not something
// stands at the place behind it, nothing there is removed, and the error
// says why.
TEST_F(Engine, ACommittedWorktreesLinkLeadsNothingOutOfTheRepository) {
  test::TempDir user;
  fs::create_directories(user / "p" / "task_t");
  test::write_text_file(user / "p" / "task_t" / "precious.txt", "mine\n");
  fs::create_directory_symlink(user.path(), repo.path() / "worktrees");
  repo.git({"add", "-f", "worktrees"});
  repo.git({"commit", "-q", "-m", "a link"});

  for (const std::string plan : {"p", "q"}) {
    SCOPED_TRACE(plan);
    auto refused = create("t", plan);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("the path leads through a symbolic link"), std::string::npos)
        << refused.error();
  }
  auto removed = remove("t", repo.path() / "worktrees" / "p" / "task_t");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().find("the path leads through a symbolic link"), std::string::npos)
      << removed.error();
  EXPECT_EQ(test::read_text_file(user / "p" / "task_t" / "precious.txt"), "mine\n");
  std::set<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(user.path())) {
    entries.insert(entry.path());
  }
  EXPECT_EQ(entries, (std::set<fs::path>{user / "p", user / "p" / "task_t",
                                         user / "p" / "task_t" / "precious.txt"}));
  EXPECT_FALSE(has_branch("worktree/q/task_t"));
}

// The most memory this process has held since the last `reset_peak_memory`,
// in bytes, from /proc; 0 when unreadable.
std::int64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The user's post-checkout hook prints 300 MB while a task's worktree is
// made: the worktree is made, what git passed on past the budget of its
// messages is dropped with one notice naming the step, and this process
// never holds it.
TEST_F(Engine, AHooksFloodIsDroppedWithOneNotice) {
  const fs::path hook = repo.path() / ".git" / "hooks" / "post-checkout";
  std::ofstream(hook) << "#!/bin/sh\nyes | head -c 300000000\n";
  fs::permissions(hook, fs::perms::owner_all);
  LogCapture log;
  reset_peak_memory();
  const std::int64_t before = peak_memory();
  auto made = create("t", "p");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::exists(fs::path(*made) / "src" / "app.txt"));
  ASSERT_GT(before, 0);
  EXPECT_LT(peak_memory() - before, std::int64_t{100} << 20);
  EXPECT_TRUE(log.contains("git worktree add printed "));
  EXPECT_TRUE(
      log.contains(" bytes past its budget of 65536 bytes on standard error; they were dropped"));
}

TEST_F(Engine, FailedAddAndRefusedStartPoints) {
  auto failed = create("t", "p", "no-such-branch");
  ASSERT_FALSE(failed);
  const fs::path worktree = repo.path() / "worktrees" / "p" / "task_t";
  // The step, then git's own words.
  const std::string step =
      "Worktree creation failed: Failed to create worktree: Git operation failed: git "
      "worktree add " +
      worktree.string() + " -B worktree/p/task_t no-such-branch: ";
  EXPECT_TRUE(failed.error().starts_with(step)) << failed.error();
  EXPECT_GT(failed.error().size(), step.size()) << failed.error();
  EXPECT_FALSE(fs::exists(lock_file()));

  const std::vector<std::string> starts{"-b", "a..b", "HEAD~1", std::string("main\0x", 6)};
  for (const auto& start : starts) {
    auto refused = create("t", "p", start);
    ASSERT_FALSE(refused) << start;
    EXPECT_TRUE(refused.error().starts_with("Invalid start point: Invalid branch name")) << start;
  }
  EXPECT_FALSE(has_branch("worktree/p/task_t"));
}

TEST_F(Engine, RemovalOfAWorktreeDeletedByHand) {
  auto created = create("t", "p");
  ASSERT_TRUE(created) << created.error();
  auto sibling = create("u", "p");
  ASSERT_TRUE(sibling) << sibling.error();
  fs::remove_all(*created);

  ASSERT_TRUE(remove("t", *created));
  EXPECT_FALSE(has_branch("worktree/p/task_t"));
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("task_t"), std::string::npos);
  // Another task's worktree keeps the plan folder and the worktrees root.
  EXPECT_TRUE(fs::exists(*sibling));
}

TEST_F(Engine, BranchThatCannotBeDeletedGivesTheNestedMessage) {
  auto created = create("t", "p");
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(remove("t", *created));
  // Worktree and branch already gone: counted as removed, not retried.
  ASSERT_TRUE(remove("t", *created));
  fs::create_directories(repo.path() / "worktrees" / "p");
  // A branch git refuses to delete: it is checked out in the main checkout.
  repo.git({"checkout", "-q", "-b", "worktree/p/task_t"});

  auto again = remove("t", *created);
  ASSERT_FALSE(again);
  // The step, then git's own words.
  EXPECT_TRUE(again.error().starts_with(
      "Centralized cleanup failed: Worktree cleanup failed: Failed to delete branch "
      "worktree/p/task_t after retries: Git operation failed: git branch -D "
      "worktree/p/task_t: "))
      << again.error();
  EXPECT_NE(again.error().find("Cannot delete branch"), std::string::npos) << again.error();
  EXPECT_TRUE(fs::exists(repo.path() / "worktrees" / "p"));  // left for a later try
}

TEST_F(Engine, GrandparentNotNamedWorktreesIsNeverTouched) {
  test::TempDir other;
  fs::create_directories(other / "plan" / "task_x");
  const fs::path path = other / "plan" / "task_x";
  fs::remove(path);
  git::WorktreeManager manager(repo.path());
  run_awaitable(manager.cleanup_parent_directories(path));
  EXPECT_FALSE(fs::exists(other / "plan"));
  EXPECT_TRUE(fs::exists(other.path()));
}

// The lock, or the error text of a failed acquisition.
struct Acquired {
  std::optional<git::RepoMutationLock> lock;
  std::string error;
};

// Options that look again every 5 ms and give up after `max_wait`.
git::RepoLockOptions quick_lock_options(std::chrono::milliseconds max_wait) {
  git::RepoLockOptions options;
  options.poll_interval = std::chrono::milliseconds(5);
  options.max_wait = max_wait;
  return options;
}

boost::asio::awaitable<Acquired> acquire(fs::path repo, git::RepoLockOptions options) {
  auto lock = co_await git::acquire_repo_mutation_lock_with_options(std::move(repo), options);
  if (!lock) co_return Acquired{std::nullopt, lock.error()};
  co_return Acquired{std::move(*lock), {}};
}

// Run as a second process by the test below: takes the repository lock of
// the repository it is given and holds it until it is killed.
TEST(DISABLED_RepoLockPeerProcess, HoldsTheLock) {
  const char* repo = std::getenv("VELKOR_TEST_PEER_REPO");
  ASSERT_NE(repo, nullptr);
  auto held = run_awaitable(acquire(repo, git::RepoLockOptions{}));
  ASSERT_TRUE(held.lock) << held.error;
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// The lock is the kernel's: a file its holder left behind is no lock, a
// live holder in another process is waited for (and named once), the wait
// ends with a stop or its bound, and a holder killed outright frees the
// lock at once.
TEST(RepoLock, OnlyALiveHolderIsWaitedForAndTheWaitIsNamedBoundedAndStoppable) {
  test::TempDir repo;
  const fs::path lock = repo / ".velkordrom" / "git-worktree.lock";
  git::RepoLockOptions options = quick_lock_options(std::chrono::milliseconds(200));

  // What a holder killed in the middle of a creation leaves: its file,
  // naming it, fresh.
  test::write_text_file(lock, "pid=1 time=0\n");
  {
    auto taken = run_awaitable(acquire(repo.path(), options));
    ASSERT_TRUE(taken.lock) << taken.error;
    EXPECT_EQ(test::read_text_file(lock), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(lock));

  // Held in another process: the wait is announced once with its id, and
  // ends with its bound or with a stop.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto peer = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{self, "--gtest_also_run_disabled_tests",
                               "--gtest_filter=DISABLED_RepoLockPeerProcess.*"},
      std::map<std::string, std::string>{{"VELKOR_TEST_PEER_REPO", repo.path().string()}});
  for (;;) {
    auto line = peer->read_stdout_line();
    ASSERT_TRUE(line) << "the peer process ended before it held the lock";
    if (*line == "held") break;
  }
  std::atomic<int> waits{0};
  std::atomic<pid_t> named{0};
  options.on_wait = [&](const fs::path& file, pid_t holder) {
    EXPECT_EQ(file, lock);
    named = holder;
    ++waits;
  };
  auto waited = run_awaitable(acquire(repo.path(), options));
  ASSERT_FALSE(waited.lock);
  EXPECT_EQ(waited.error, "Timed out after 200 ms waiting for the repository lock " +
                              lock.string() + ": another worktree creation holds it (process " +
                              std::to_string(peer->pid()) + ")");
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(named, peer->pid());

  options.max_wait = std::chrono::minutes(10);
  CancelSource stop;
  boost::asio::thread_pool pool(1);
  auto waiter = boost::asio::co_spawn(
      pool,
      [&]() -> boost::asio::awaitable<Acquired> {
        auto lock = co_await git::acquire_repo_mutation_lock_with_options(repo.path(), options,
                                                                          stop.token());
        if (!lock) co_return Acquired{std::nullopt, lock.error()};
        co_return Acquired{std::move(*lock), {}};
      },
      boost::asio::use_future);
  while (waits < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.cancel();
  auto stopped = test::wait_for(waiter);
  ASSERT_FALSE(stopped.lock);
  EXPECT_EQ(stopped.error, "Stopped while waiting for the repository lock " + lock.string());

  // Killed outright while holding it: the next creation takes it at once,
  // though the file still names the dead holder.
  peer->signal(SIGKILL);
  peer->wait();
  peer.reset();
  EXPECT_EQ(test::read_text_file(lock), std::to_string(named.load()) + "\n");
  options.on_wait = nullptr;
  options.max_wait = std::chrono::milliseconds(200);
  {
    auto taken = run_awaitable(acquire(repo.path(), options));
    ASSERT_TRUE(taken.lock) << taken.error;
  }

  // Held in this process: taken as soon as its holder lets go.
  options.max_wait = std::chrono::minutes(1);
  auto holder = run_awaitable(acquire(repo.path(), options));
  ASSERT_TRUE(holder.lock);
  auto second = boost::asio::co_spawn(pool, acquire(repo.path(), options), boost::asio::use_future);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  holder.lock.reset();
  auto taken = test::wait_for(second);
  EXPECT_TRUE(taken.lock) << taken.error;
}

boost::asio::awaitable<Acquired> share(fs::path repo, git::RepoLockOptions options) {
  auto lock = co_await git::share_repo_mutation_lock(std::move(repo), options);
  if (!lock) co_return Acquired{std::nullopt, lock.error()};
  co_return Acquired{std::move(*lock), {}};
}

// This process's creations share one hold of the lock: a second one gets it
// at once, while a taker of the file itself (as another process is) waits
// until the last of them lets go, and only then is the file gone.
TEST(RepoLock, ThisProcesssCreationsShareOneHoldThatOthersWaitFor) {
  test::TempDir repo;
  const fs::path lock = repo / ".velkordrom" / "git-worktree.lock";
  git::RepoLockOptions options = quick_lock_options(std::chrono::milliseconds(100));

  Acquired first = run_awaitable(share(repo.path(), options));
  ASSERT_TRUE(first.lock) << first.error;
  // Spelled another way, the same repository's hold, without a wait.
  git::RepoLockOptions no_wait = options;
  no_wait.max_wait = std::chrono::milliseconds(0);
  Acquired second = run_awaitable(share(repo.path() / "." / ".velkordrom" / "..", no_wait));
  ASSERT_TRUE(second.lock) << second.error;

  Acquired apart = run_awaitable(acquire(repo.path(), options));
  EXPECT_FALSE(apart.lock);
  EXPECT_NE(apart.error.find("Timed out"), std::string::npos) << apart.error;
  first.lock.reset();
  EXPECT_TRUE(fs::exists(lock));
  apart = run_awaitable(acquire(repo.path(), options));
  EXPECT_FALSE(apart.lock) << "taken while a creation of this process still held it";
  second.lock.reset();
  EXPECT_FALSE(fs::exists(lock));
  apart = run_awaitable(acquire(repo.path(), options));
  ASSERT_TRUE(apart.lock) << apart.error;

  // Held apart: a creation of this process waits for it like any other.
  Acquired waiting = run_awaitable(share(repo.path(), options));
  EXPECT_FALSE(waiting.lock);
  apart.lock.reset();
  waiting = run_awaitable(share(repo.path(), options));
  EXPECT_TRUE(waiting.lock) << waiting.error;
}

// Run as a second process by the test below: creates worktrees in the
// repository it is given while the parent creates its own.
TEST(DISABLED_WorktreePeerProcess, CreatesWorktrees) {
  const char* repo = std::getenv("VELKOR_TEST_PEER_REPO");
  ASSERT_NE(repo, nullptr);
  std::printf("peer ready\n");
  std::fflush(stdout);
  for (int i = 0; i < 5; ++i) {
    auto created = run_awaitable(git::create_worktree(repo, "peer-" + std::to_string(i), "shared",
                                                      std::nullopt, fast_options()));
    ASSERT_TRUE(created) << created.error();
    std::printf("created %s\n", created->c_str());
    std::fflush(stdout);
  }
}

TEST_F(Engine, ConcurrentCreationsInTwoProcessesAllSucceed) {
  // Every creation finds the entries missing until the first has added
  // them: unless creations are kept apart they are added more than once.
  repo.write_file(".gitignore", "*.log\n");
  repo.commit("ignore logs only");
  // While this test holds the repository lock, the peer's creations wait.
  auto held = run_awaitable(acquire(repo.path(), git::RepoLockOptions{}));
  ASSERT_TRUE(held.lock) << held.error;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  test::ChildProcess peer(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_WorktreePeerProcess.*"},
      {{"VELKOR_TEST_PEER_REPO", repo.path().string()}});
  for (;;) {
    auto line = peer.read_stdout_line();
    ASSERT_TRUE(line) << "the peer process ended before it was ready";
    if (*line == "peer ready") break;
  }
  EXPECT_EQ(peer.read_stdout_line(std::chrono::seconds(1)), std::nullopt)
      << "a creation went ahead while the lock was held";
  held.lock.reset();

  boost::asio::thread_pool pool(4);
  std::vector<std::future<Result<std::string>>> futures;
  for (int i = 0; i < 10; ++i) {
    futures.push_back(
        boost::asio::co_spawn(pool,
                              git::create_worktree(repo.path(), "local-" + std::to_string(i),
                                                   "shared", std::nullopt, fast_options()),
                              boost::asio::use_future));
  }
  std::set<std::string> paths;
  for (auto& f : futures) {
    auto created = test::wait_for(f);
    ASSERT_TRUE(created) << created.error();
    paths.insert(*created);
  }
  std::string peer_output;
  while (auto line = peer.read_stdout_line()) peer_output += *line + "\n";
  EXPECT_EQ(peer.wait(), 0) << peer_output;
  EXPECT_EQ(paths.size(), 10u);

  const std::string listing = repo.git({"worktree", "list", "--porcelain"});
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(listing.find("task_local-" + std::to_string(i) + "\n"), std::string::npos);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(listing.find("task_peer-" + std::to_string(i) + "\n"), std::string::npos);
    EXPECT_TRUE(has_branch("worktree/shared/task_peer-" + std::to_string(i)));
  }
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_EQ(file_bytes(repo.path() / ".gitignore"), std::string("*.log\n") + kIgnored);
}

}  // namespace
}  // namespace velkor::git
