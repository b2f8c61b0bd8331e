// The merge of a plan into its base on a disk that fills in the middle of
// it and stays full, in a repository on a small tmpfs, with the user's
// checkout on the plan branch (where the plan's task merges leave it): the
// squash fails, and the return to the plan branch fails for the same
// reason. The checkout must come out with no file of the plan's left under
// the base's HEAD, the user's own changes as they were, so that the same
// merge goes through once space is back.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/git_engine_fixture.h"
#include "orchestrator_fixture.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "workflow/plan_merge_to_base.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

class PlanMergeOnAFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    seed.write_file("src/main.txt", "main text\n");
    seed.write_file("README.md", "readme\n");
    seed.commit("initial");
    seed.git({"checkout", "-q", "-b", plan_branch});
    seed.write_file("src/main.txt", "task B's text\n");
    seed.write_file("src/wip.txt", "task B's new file\n");
    seed.commit("plan work");
    fs::copy(seed.path(), repo, fs::copy_options::recursive);
    // The user's own work in the checkout, which must stay as it is.
    write_bytes(repo / "README.md", "the user's edit\n");
    write_bytes(repo / "notes.txt", "the user's notes\n");
    write_bytes(plan_dir.path() / "tasks.json",
                R"({"title": "Full disk", "status": "completed", "phases": []})");

    // The first write of the plan's new file fills the disk to the last
    // byte, and it stays full.
    const fs::path filter = marks.path() / "fill-filter";
    write_bytes(filter, "#!/bin/sh\nif [ ! -e '" + filled.string() + "' ]; then : > '" +
                            filled.string() + "'; dd if=/dev/zero of='" +
                            (disk.path() / ".filler").string() +
                            "' bs=4096 2>/dev/null; dd if=/dev/zero of='" +
                            (disk.path() / ".filler2").string() + "' bs=1 2>/dev/null; fi\ncat\n");
    fs::permissions(filter, fs::perms::owner_all);
    git({"config", "filter.fill.smudge", filter.string()});
    write_bytes(repo / ".git" / "info" / "attributes", "src/wip.txt filter=fill\n");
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

  std::string add_plan() {
    auto record = model::PlanExecution::create(
        "plan-exec-1", (plan_dir.path() / "plan.md").string(), "Full disk", repo.string());
    record.plan_branch = plan_branch;
    record.base_branch = "main";
    record.status = model::ExecutionStatus::Completed;
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->create_plan(record)));
    return record.id;
  }

  EngineGitEnv env;
  OrchestratorFixture f;
  velkor::test::TempDir place, marks, plan_dir;
  velkor::test::SmallTmpfs disk{place.path() / "disk", 1 << 20};
  velkor::test::TempGitRepo seed;
  fs::path repo = disk.path() / "repo";
  fs::path filled = marks.path() / "filled";
  const std::string plan_branch = "plan/full-disk";
  std::string status_before;
};

TEST_F(PlanMergeOnAFullDisk, TheCheckoutHoldsNoFileOfThePlanAndTheRetryGoesThrough) {
  const std::string id = add_plan();
  const std::string main_before = trim_nl(git({"rev-parse", "main"}));

  Result<std::string> failed = f.run(merge_plan_to_base_action(*f.orchestrator, id));
  ASSERT_TRUE(fs::exists(filled)) << "the disk never filled";
  ASSERT_FALSE(failed);
  EXPECT_EQ(trim_nl(git({"rev-parse", "main"})), main_before);
  // Wherever HEAD stands, its files are its own: the user's changes only.
  EXPECT_EQ(status(), status_before) << failed.error();
  const std::string head = trim_nl(git({"rev-parse", "HEAD"}));
  EXPECT_EQ(bytes_of(repo / "src" / "main.txt"), git({"show", head + ":src/main.txt"}));
  EXPECT_EQ(
      fs::exists(repo / "src" / "wip.txt"),
      seed.run_git({"-C", repo.string(), "cat-file", "-e", head + ":src/wip.txt"}).status == 0);
  EXPECT_EQ(bytes_of(repo / "README.md"), "the user's edit\n");
  EXPECT_EQ(bytes_of(repo / "notes.txt"), "the user's notes\n");

  std::error_code ec;
  fs::remove(disk.path() / ".filler", ec);
  fs::remove(disk.path() / ".filler2", ec);
  Result<std::string> retried = f.run(merge_plan_to_base_action(*f.orchestrator, id));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(trim_nl(git({"rev-parse", "main^"})), main_before);
  EXPECT_EQ(git({"show", "main:src/wip.txt"}), "task B's new file\n");
  EXPECT_EQ(git({"show", "main:src/main.txt"}), "task B's text\n");
  EXPECT_EQ(status(), status_before);
}

}  // namespace
}  // namespace velkor::workflow
