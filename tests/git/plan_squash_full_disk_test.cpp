// The squash of a plan branch into the base on a disk that fills up in the
// middle of it, in a repository on a small tmpfs: the squash fails, its
// undo fails for the same reason, and the checkout must still come out as
// it was — the plan's files never left behind looking like the user's own
// edits — so that the same squash goes through once space is back.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "git/plan_branch.h"
#include "git_engine_fixture.h"
#include "support/run_awaitable.h"
#include "support/small_tmpfs.h"

namespace velkor::git {
namespace {

using namespace test_support;

// Where the disk fills.
enum class FullAt {
  squash,  // while the squash writes the plan's files: it cannot write the index
  commit,  // in the pre-commit hook: the squash is staged, its commit fails
};

struct FullDiskCase {
  const char* name;
  FullAt at;
  bool adds_file;  // the plan adds a file besides changing one
  // The plan deletes a file larger than the space left: the undo, writing
  // it back, is cut short and leaves it half written.
  bool deletes_large = false;
};

class PlanSquashOnAFullDisk : public ::testing::TestWithParam<FullDiskCase> {
 protected:
  void SetUp() override {
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    seed.write_file("src/main.txt", "main text\n");
    seed.write_file("README.md", "readme\n");
    if (GetParam().deletes_large) seed.write_file("docs.txt", large_text);
    seed.commit("initial");
    seed.git({"checkout", "-q", "-b", plan});
    seed.write_file("src/main.txt", "task B's text\n");
    if (GetParam().adds_file) seed.write_file("src/wip.txt", "task B's new file\n");
    if (GetParam().deletes_large) seed.git({"rm", "-q", "docs.txt"});
    seed.commit("plan work");
    seed.git({"checkout", "-q", "main"});
    fs::copy(seed.path(), repo, fs::copy_options::recursive);
    // The user's own work in the checkout, which must stay as it is.
    write_bytes(repo / "README.md", "the user's edit\n");
    write_bytes(repo / "notes.txt", "the user's notes\n");

    const std::string fill = "dd if=/dev/zero of='" + (disk.path() / ".filler").string() +
                             "' bs=4096 2>/dev/null; dd if=/dev/zero of='" +
                             (disk.path() / ".filler2").string() + "' bs=1 2>/dev/null; ";
    const std::string once =
        "if [ ! -e '" + filled.string() + "' ]; then : > '" + filled.string() + "'; " + fill;
    if (GetParam().at == FullAt::squash) {
      // A smudge filter on the last file the squash writes fills the disk
      // but for the page that file takes.
      const fs::path filter = marks / "fill-filter";
      write_bytes(filter, "#!/bin/sh\n" + once + "truncate -s -4096 '" +
                              (disk.path() / ".filler").string() + "'; fi\ncat\n");
      fs::permissions(filter, fs::perms::owner_all);
      const std::string last = GetParam().adds_file ? "src/wip.txt" : "src/main.txt";
      git({"config", "filter.fill.smudge", filter.string()});
      write_bytes(repo / ".git" / "info" / "attributes", last + " filter=fill\n");
    } else {
      const fs::path hook = repo / ".git" / "hooks" / "pre-commit";
      write_bytes(hook, "#!/bin/sh\n" + once + "fi\nexit 0\n");
      fs::permissions(hook, fs::perms::owner_all);
    }
    status_before = status();
  }

  std::string git(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-C", repo.string()};
    all.insert(all.end(), args.begin(), args.end());
    return seed.git(all);
  }
  // Writes nothing (no refreshed index): it answers on a full disk.
  std::string status() {
    return git({"--no-optional-locks", "status", "--porcelain", "--untracked-files=all"});
  }

  void free_space() {
    std::error_code ec;
    fs::remove(disk.path() / ".filler", ec);
    fs::remove(disk.path() / ".filler2", ec);
  }

  // The squash, with space freed as soon as it says it waits for it.
  MergeResult squash() {
    LogCapture logs;
    std::atomic<bool> done{false};
    std::thread freer([&] {
      while (!done.load()) {
        if (logs.contains("waiting up to")) {
          free_space();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    MergeResult result = run_awaitable(squash_plan_into_base(repo, plan, "main"));
    done = true;
    freer.join();
    return result;
  }

  EngineGitEnv env;
  test::TempDir place, marks;
  test::SmallTmpfs disk{place / "disk", 1 << 20};
  test::TempGitRepo seed;
  fs::path repo = disk.path() / "repo";
  fs::path filled = marks / "filled";
  const std::string plan = "plan/eplan";
  const std::string large_text = std::string(100000, 'd');
  std::string status_before;
};

TEST_P(PlanSquashOnAFullDisk, TheCheckoutIsLeftAsItWasAndTheRetrySucceeds) {
  const std::string main_before = git({"rev-parse", "main"});
  MergeResult failed = squash();
  ASSERT_TRUE(fs::exists(filled)) << "the disk never filled";
  ASSERT_TRUE(failed.as_failed()) << describe(failed);
  EXPECT_EQ(git({"rev-parse", "main"}), main_before);
  EXPECT_EQ(status(), status_before) << describe(failed);
  EXPECT_EQ(bytes_of(repo / "src" / "main.txt"), "main text\n");
  EXPECT_FALSE(fs::exists(repo / "src" / "wip.txt"));
  EXPECT_EQ(bytes_of(repo / "README.md"), "the user's edit\n");
  EXPECT_EQ(bytes_of(repo / "notes.txt"), "the user's notes\n");
  if (GetParam().deletes_large) EXPECT_EQ(bytes_of(repo / "docs.txt"), large_text);
  EXPECT_FALSE(fs::exists(repo / ".git" / "SQUASH_MSG"));

  free_space();
  MergeResult retried = squash();
  ASSERT_TRUE(retried.is_merged()) << describe(retried);
  EXPECT_EQ(git({"rev-parse", "main^"}), main_before);
  EXPECT_EQ(git({"diff", "--name-only", plan, "main"}), "");
  EXPECT_EQ(status(), status_before);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PlanSquashOnAFullDisk,
    ::testing::Values(FullDiskCase{"WritingTheIndex", FullAt::squash, true},
                      FullDiskCase{"CommittingAChange", FullAt::commit, false},
                      FullDiskCase{"WritingTheIndexOfAChange", FullAt::squash, false},
                      FullDiskCase{"WritingTheIndexWhenALargeFileGoes", FullAt::squash, true, true},
                      FullDiskCase{"CommittingWhenALargeFileGoes", FullAt::commit, false, true}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velkor::git
