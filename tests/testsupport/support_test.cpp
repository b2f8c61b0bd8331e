// The shared test helpers do what other tests rely on.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"

namespace {

using namespace velkor::test;

TEST(TestSupport, TempDirAndTempHomeCleanUp) {
  std::filesystem::path kept;
  const char* before = std::getenv("HOME");
  // Copied into a string because a later change of the environment may invalidate the pointer; an
  // unset HOME becomes "", as in the last check.
  std::string previous = before ? before : "";
  {
    TempHome home;
    kept = home.path();
    EXPECT_EQ(std::string(std::getenv("HOME")), home.path().string());
    write_text_file(home.path() / "a/b.txt", "x");
    EXPECT_EQ(read_text_file(home.path() / "a/b.txt"), "x");
  }
  // `kept` is a copy of the path, so it can still be checked once `home` has been destroyed.
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), previous);
}

TEST(TestSupport, RunProcessHonoursCwdAndTimeOut) {
  TempDir dir;
  auto pwd = run_process({"pwd"}, {}, {.cwd = dir.path()});
  EXPECT_EQ(pwd.out, dir.path().string() + "\n");

  auto slow = run_process({"sleep", "600"}, {}, {.timeout = std::chrono::seconds(1)});
  EXPECT_TRUE(slow.timed_out);
  // 128 plus signal 9 (SIGKILL) gives 137, the way a shell reports a killed program.
  EXPECT_EQ(slow.status, 128 + 9);
}

TEST(TestSupport, GitReposAreReproducible) {
  TempGitRepo a, b;
  for (auto* repo : {&a, &b}) {
    repo->write_file("README.md", "hello\n");
    repo->commit("first");
  }
  // A commit's hash covers its files, message, identities and dates, so one differing clock
  // reading would break this.
  EXPECT_EQ(a.git({"rev-parse", "HEAD"}), b.git({"rev-parse", "HEAD"}));
  EXPECT_EQ(a.git({"log", "-1", "--format=%an <%ae> %cI"}),
            "Velkor Test <test@velkor.invalid> 2024-01-01T00:00:00+00:00\n");

  a.branch("feature");
  a.checkout("feature");
  a.write_file("src/x.txt", "x\n");
  std::string second = a.commit("second");
  EXPECT_EQ(second.size(), 40u);
  EXPECT_EQ(a.git({"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
  // One minute after the first commit's 00:00:00: the date moves on per commit, yet stays
  // predictable.
  EXPECT_EQ(a.git({"log", "-1", "--format=%cI"}), "2024-01-01T00:01:00+00:00\n");
  // `run_git` reports the failure as a status, while `git` throws; the trailing "--" keeps the
  // name from being taken as a file.
  EXPECT_NE(a.run_git({"checkout", "no-such-branch", "--"}).status, 0);
  EXPECT_THROW(a.git({"checkout", "no-such-branch", "--"}), std::runtime_error);
}

}  // namespace
