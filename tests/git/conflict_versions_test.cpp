// Conflict versions and their resolution on a real repository stopped in a
// merge with one conflict of each kind (git/conflict_repo.h).
#include "git/conflict_versions.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "git/conflict_repo.h"
#include "support/fifo.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "util/json/strict_reader.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;
using test::ConflictRepo;
using test_support::bytes_of;
using test_support::write_bytes;

class ConflictVersionsTest : public ::testing::Test {
 protected:
  ConflictRepo c;
};

TEST_F(ConflictVersionsTest, EachKindOfConflictGivesItsStagesAndTheWorkingFile) {
  struct Case {
    std::string file;
    std::string base, ours, theirs;
    bool markers;  // the working file holds conflict markers
  };
  const Case cases[] = {
      {"both.txt", "base\n", "ours\n", "theirs\n", true},
      {"theirs_del.txt", "keep\n", "changed here\n", "", false},
      {"ours_del.txt", "keep too\n", "", "changed there\n", false},
      {"added.txt", "", "added here\n", "added there\n", true},
      // Binary content reads as empty text, at every stage and in the file.
      {"img.bin", "", "", "", false},
      // Not in conflict: only the working file.
      {"README.md", "", "", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    auto versions = git_get_conflict_versions_impl(c.root(), k.file);
    ASSERT_TRUE(versions) << versions.error();
    EXPECT_EQ(versions->base, k.base);
    EXPECT_EQ(versions->ours, k.ours);
    EXPECT_EQ(versions->theirs, k.theirs);
    std::error_code ec;
    const fs::path working = c.path() / k.file;
    const std::string on_disk = fs::exists(working, ec) ? bytes_of(working) : "";
    if (k.file == "img.bin") {
      EXPECT_EQ(versions->conflicted, "");
    } else {
      EXPECT_EQ(versions->conflicted, on_disk);
    }
    EXPECT_EQ(versions->conflicted.find("<<<<<<<") != std::string::npos, k.markers);
  }
  // A conflicted path whose working file is missing: empty, no error.
  fs::remove(c.path() / "both.txt");
  auto missing = git_get_conflict_versions_impl(c.root(), "both.txt");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->conflicted, "");
  EXPECT_EQ(missing->ours, "ours\n");
}

TEST_F(ConflictVersionsTest, JsonFormKeepsItsKeyOrderAndReadsBack) {
  ConflictVersions v{"o", "t", "b", "c"};
  EXPECT_EQ(conflict_versions_json(v).dump(),
            R"({"ours":"o","theirs":"t","base":"b","conflicted":"c"})");
  auto doc = parse_json(R"({"conflicted":"c","base":"b","x":1,"theirs":"t","ours":"o"})");
  ASSERT_TRUE(doc);
  auto back = read_conflict_versions(doc->root());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->ours, "o");
  EXPECT_EQ(back->conflicted, "c");
  for (const char* bad : {R"({"ours":"o","theirs":"t","base":"b"})",
                          R"({"ours":"o","ours":"p","theirs":"t","base":"b","conflicted":"c"})",
                          R"({"ours":null,"theirs":"t","base":"b","conflicted":"c"})"}) {
    auto bad_doc = parse_json(bad);
    ASSERT_TRUE(bad_doc);
    EXPECT_FALSE(read_conflict_versions(bad_doc->root())) << bad;
  }
}

TEST_F(ConflictVersionsTest, TakingASideWritesItsBytesAndStagesThePath) {
  struct Case {
    std::string file, side;
    std::string expected;  // working file and stage 0 afterwards
  };
  const Case cases[] = {
      {"both.txt", "ours", "ours\n"},
      {"added.txt", "theirs", "added there\n"},
      {"theirs_del.txt", "ours", "changed here\n"},
      {"img.bin", "theirs", test::kBinTheirs},  // bytes, not the empty text
      {"run.sh", "theirs", "#!/bin/sh\necho theirs\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file + " " + k.side);
    auto resolved = git_resolve_conflict_impl(c.root(), k.file, k.side);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(bytes_of(c.path() / k.file), k.expected);
    const std::string staged = c.staged(k.file);
    EXPECT_NE(staged.find(" 0\t" + k.file), std::string::npos) << staged;
    EXPECT_EQ(staged.find(" 1\t"), std::string::npos) << staged;
    EXPECT_EQ(c.staged_bytes(k.file), k.expected);
  }
  // The executable side keeps its mode, in the index and on disk.
  EXPECT_TRUE(c.staged("run.sh").starts_with("100755"));
  struct stat st;
  ASSERT_EQ(::stat((c.path() / "run.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(ConflictVersionsTest, TakingTheSideThatDeletedTheFileDeletesIt) {
  for (auto [file, side] :
       {std::pair{"theirs_del.txt", "theirs"}, std::pair{"ours_del.txt", "ours"}}) {
    SCOPED_TRACE(file);
    auto resolved = git_resolve_conflict_impl(c.root(), file, side);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_FALSE(fs::exists(c.path() / file));
    EXPECT_EQ(c.staged(file), "");  // no stage at all: the deletion is staged
  }
  EXPECT_EQ(c.repo.git(
                {"diff", "--name-only", "--diff-filter=U", "--", "theirs_del.txt", "ours_del.txt"}),
            "");
}

TEST_F(ConflictVersionsTest, ResolvedStagesTheWorkingFileAsItIs) {
  const std::string with_markers = bytes_of(c.path() / "both.txt");
  ASSERT_NE(with_markers.find("<<<<<<<"), std::string::npos);
  ASSERT_TRUE(git_resolve_conflict_impl(c.root(), "both.txt", "resolved"));
  EXPECT_EQ(bytes_of(c.path() / "both.txt"), with_markers);
  EXPECT_EQ(c.staged_bytes("both.txt"), with_markers);
}

TEST_F(ConflictVersionsTest, RefusalsTouchNothing) {
  const std::string before_file = bytes_of(c.path() / "both.txt");
  const std::string before_index = c.repo.git({"ls-files", "--stage"});
  struct Case {
    std::string worktree, file, resolution, error;
  };
  const std::string sub = (c.path() / "sub").string();
  fs::create_directories(sub);
  const Case cases[] = {
      {c.root(), "both.txt", "Ours", "Invalid resolution"},
      {c.root(), "both.txt", "ours ", "Invalid resolution"},
      {c.root(), "both.txt", "", "Invalid resolution"},
      // A path with only a normal entry is not settled by side.
      {c.root(), "README.md", "theirs", "No conflict to resolve for README.md"},
      {c.root(), "../outside.txt", "ours",
       "File path cannot contain '..' (path traversal): ../outside.txt"},
      {c.root(), "/etc/passwd", "ours", "File path must be relative: /etc/passwd"},
      {c.root(), std::string("both.txt\0.png", 13), "ours", "file path contains a NUL byte"},
      {c.root(), "", "resolved", "File path cannot be empty"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file + " " + k.resolution);
    auto resolved = git_resolve_conflict_impl(k.worktree, k.file, k.resolution);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), k.error);
  }
  // No search upwards from a subfolder: libgit2's own message, for both.
  auto from_sub = git_resolve_conflict_impl(sub, "both.txt", "ours");
  ASSERT_FALSE(from_sub);
  EXPECT_NE(from_sub.error().find("could not find repository"), std::string::npos)
      << from_sub.error();
  auto versions_from_sub = git_get_conflict_versions_impl(sub, "both.txt");
  ASSERT_FALSE(versions_from_sub);
  EXPECT_EQ(versions_from_sub.error(), from_sub.error());
  EXPECT_FALSE(git_get_conflict_versions_impl(c.root(), "../x"));

  EXPECT_EQ(bytes_of(c.path() / "both.txt"), before_file);
  EXPECT_EQ(c.repo.git({"ls-files", "--stage"}), before_index);
}

// A link inside the work tree that leads out of it: neither read through
// nor written through.
TEST_F(ConflictVersionsTest, LinksOutOfTheWorkTreeAreNotFollowed) {
  test::TempDir outside;
  write_bytes(outside.path() / "both.txt", "secret\n");
  fs::create_directory_symlink(outside.path(), c.path() / "out");
  auto versions = git_get_conflict_versions_impl(c.root(), "out/both.txt");
  ASSERT_TRUE(versions) << versions.error();
  EXPECT_EQ(versions->conflicted, "");
  auto read = test::run_awaitable(git_read_conflict_file_impl(c.root(), "out/both.txt"));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("Path traversal"), std::string::npos) << read.error();
  auto written =
      test::run_awaitable(git_write_resolved_file_impl(c.root(), "out/both.txt", "pwned\n"));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("Path traversal"), std::string::npos) << written.error();
  auto staged = git_resolve_conflict_impl(c.root(), "out/both.txt", "resolved");
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().find("Path traversal"), std::string::npos) << staged.error();
  EXPECT_EQ(c.staged("out/both.txt"), "");
  EXPECT_EQ(bytes_of(outside.path() / "both.txt"), "secret\n");
}

TEST_F(ConflictVersionsTest, ReadingAndWritingTheWorkingFile) {
  auto read = test::run_awaitable(git_read_conflict_file_impl(c.root(), "both.txt"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, bytes_of(c.path() / "both.txt"));

  auto written =
      test::run_awaitable(git_write_resolved_file_impl(c.root(), "both.txt", "settled\n"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(bytes_of(c.path() / "both.txt"), "settled\n");
  EXPECT_EQ(c.staged_bytes("both.txt"), "settled\n");
  EXPECT_EQ(c.staged("both.txt").find(" 2\t"), std::string::npos);

  // Failures: a missing file, binary content, a FIFO (at once, no hang).
  fs::remove(c.path() / "added.txt");
  auto missing = test::run_awaitable(git_read_conflict_file_impl(c.root(), "added.txt"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
  auto binary = test::run_awaitable(git_read_conflict_file_impl(c.root(), "img.bin"));
  ASSERT_FALSE(binary);
  EXPECT_NE(binary.error().find("valid UTF-8"), std::string::npos) << binary.error();
  test::FifoWithWriter fifo(c.path() / "pipe.txt");
  auto from_fifo = test::run_awaitable(git_read_conflict_file_impl(c.root(), "pipe.txt"));
  ASSERT_FALSE(from_fifo);
  EXPECT_NE(from_fifo.error().find("not a regular file"), std::string::npos) << from_fifo.error();
}

// A path the index holds in no conflict is not written: the user's own
// edits in a tracked file, an untracked file, a path with nothing there.
TEST_F(ConflictVersionsTest, WritingAPathInNoConflictIsRefusedBeforeAnythingIsWritten) {
  write_bytes(c.path() / "README.md", "my own edits\n");
  write_bytes(c.path() / "notes.txt", "untracked\n");
  const std::string before_index = c.repo.git({"ls-files", "--stage"});
  for (const std::string file : {"README.md", "notes.txt", "new.txt"}) {
    auto written = test::run_awaitable(git_write_resolved_file_impl(c.root(), file, "settled\n"));
    ASSERT_FALSE(written) << file;
    EXPECT_EQ(written.error(), "No conflict to resolve for " + file);
  }
  EXPECT_EQ(bytes_of(c.path() / "README.md"), "my own edits\n");
  EXPECT_EQ(bytes_of(c.path() / "notes.txt"), "untracked\n");
  EXPECT_FALSE(fs::exists(c.path() / "new.txt"));
  EXPECT_EQ(c.repo.git({"ls-files", "--stage"}), before_index);
}

TEST_F(ConflictVersionsTest, AFailedStagingIsReported) {
  // No repository: nothing could be staged, so nothing is written either.
  test::TempDir plain;
  auto written =
      test::run_awaitable(git_write_resolved_file_impl(plain.path().string(), "f.txt", "x\n"));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("could not find repository"), std::string::npos)
      << written.error();
  EXPECT_FALSE(fs::exists(plain.path() / "f.txt"));
  // A subfolder of a work tree is no root: git would stage from above it.
  fs::create_directories(c.path() / "sub");
  auto from_sub = test::run_awaitable(
      git_write_resolved_file_impl((c.path() / "sub").string(), "both.txt", "x\n"));
  ASSERT_FALSE(from_sub);
  EXPECT_FALSE(fs::exists(c.path() / "sub" / "both.txt"));
  // The index is locked by someone else: the staging fails, and says so.
  write_bytes(c.path() / ".git" / "index.lock", "");
  auto locked = test::run_awaitable(git_write_resolved_file_impl(c.root(), "both.txt", "y\n"));
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().find("index.lock"), std::string::npos) << locked.error();
  auto by_side = git_resolve_conflict_impl(c.root(), "both.txt", "ours");
  ASSERT_FALSE(by_side);
  EXPECT_NE(by_side.error().find("index.lock"), std::string::npos) << by_side.error();
}

// The git directory is no working file: not by name, not through a link,
// not from a root that is itself a git directory, for none of the four
// commands. A written config there would have git run its commands.
TEST(ConflictGitDirectory, PathsIntoTheGitDirectoryAreRefused) {
  test::NamedConflictRepo c({"both.txt"});
  test::TempDir elsewhere;
  const fs::path marker = elsewhere / "ran";
  const std::string evil = "[core]\n\tfsmonitor = touch " + marker.string() + "\n";
  fs::create_symlink(".git/config", c.path() / "cfg");
  const std::string config = bytes_of(c.path() / ".git" / "config");
  const std::string index = c.repo.git({"ls-files", "--stage"});
  const std::string git_dir = (c.path() / ".git").string();
  struct Case {
    std::string root, file;
  };
  const Case cases[] = {
      {c.root(), ".git/config"}, {c.root(), ".GIT/config"}, {c.root(), "./.git/config"},
      {c.root(), "sub/.Git/x"},  {c.root(), "gd/config"},   {c.root(), "gd/hooks/post-checkout"},
      {c.root(), "cfg"},         {git_dir, "config"},       {git_dir, "hooks/pre-commit"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.root + " " + k.file);
    const std::string refusal = "File path cannot reach into the git directory: " + k.file;
    auto read = test::run_awaitable(git_read_conflict_file_impl(k.root, k.file));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), refusal);
    auto written = test::run_awaitable(git_write_resolved_file_impl(k.root, k.file, evil));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), refusal);
    auto versions = git_get_conflict_versions_impl(k.root, k.file);
    ASSERT_FALSE(versions);
    EXPECT_EQ(versions.error(), refusal);
    for (const char* resolution : {"ours", "resolved"}) {
      auto resolved = git_resolve_conflict_impl(k.root, k.file, resolution);
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), refusal);
    }
  }
  EXPECT_EQ(bytes_of(c.path() / ".git" / "config"), config);
  EXPECT_FALSE(fs::exists(c.path() / ".git" / "hooks" / "post-checkout"));
  EXPECT_FALSE(fs::exists(c.path() / ".git" / "hooks" / "pre-commit"));
  EXPECT_EQ(c.repo.git({"ls-files", "--stage"}), index);
  c.repo.git({"status", "--porcelain"});
  EXPECT_FALSE(fs::exists(marker));
}

// A linked worktree's ".git" is the file that names its git directory.
TEST(ConflictGitDirectory, ALinkedWorktreesGitFileIsRefused) {
  test::NamedConflictRepo c({"both.txt"});
  test::TempDir elsewhere;
  const fs::path linked = elsewhere / "linked";
  c.repo.git({"worktree", "add", "-q", "--detach", linked.string(), "HEAD"});
  const std::string pointer = bytes_of(linked / ".git");
  auto written = test::run_awaitable(
      git_write_resolved_file_impl(linked.string(), ".git", "gitdir: /elsewhere\n"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File path cannot reach into the git directory: .git");
  auto read = test::run_awaitable(git_read_conflict_file_impl(linked.string(), ".git"));
  ASSERT_FALSE(read);
  EXPECT_EQ(bytes_of(linked / ".git"), pointer);
  // Its own files are resolved as usual.
  auto fine =
      test::run_awaitable(git_write_resolved_file_impl(linked.string(), "both.txt", "ok\n"));
  EXPECT_TRUE(fine) << fine.error();
}

// File names that a shell or a pathspec would read as more than a name are
// staged whole: the resolution happens to that file, or not at all.
TEST(ConflictFileNames, AnyNameIsWrittenAndStagedWhole) {
  const std::vector<std::string> names = {"R&D.md",  "a;b.md",    "p|q.md",     "$HOME.md",
                                          "b`q`.md", "sp ace.md", "dir/x&y.md", "st*r.md",
                                          "[ab].md", ":(top)x.md"};
  test::NamedConflictRepo c(names);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto written =
        test::run_awaitable(git_write_resolved_file_impl(c.root(), name, "settled " + name + "\n"));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(bytes_of(c.path() / name), "settled " + name + "\n");
    EXPECT_EQ(c.repo.git({"show", ":0:" + name}), "settled " + name + "\n");
    // No conflict stage is left for it.
    EXPECT_EQ(c.repo.git({"ls-files", "--unmerged", "--", name}), "");
  }
}

// The repository's own clean and smudge filters apply to a resolution as
// they do to git's checkout and add: the working file is what a checkout
// writes, the index holds what a clean makes of it.
TEST(ConflictFilters, ASideTakenAndAFileStagedGoThroughTheRepositorysFilters) {
  test::TempGitRepo repo;
  repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
  repo.git({"config", "filter.upper.smudge", "tr A-Z a-z"});
  repo.write_file(".gitattributes", "*.txt filter=upper\n");
  repo.write_file("one.txt", "base text\n");
  repo.write_file("two.txt", "base text\n");
  repo.commit("base");
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write_file("one.txt", "theirs text\n");
  repo.write_file("two.txt", "theirs text\n");
  repo.commit("theirs");
  repo.git({"checkout", "-q", "main"});
  repo.write_file("one.txt", "ours text\n");
  repo.write_file("two.txt", "ours text\n");
  repo.commit("ours");
  ASSERT_NE(repo.run_git({"merge", "-q", "other"}).status, 0);
  const std::string root = repo.path().string();

  ASSERT_TRUE(git_resolve_conflict_impl(root, "one.txt", "theirs"));
  EXPECT_EQ(bytes_of(repo.path() / "one.txt"), "theirs text\n");
  EXPECT_EQ(repo.git({"show", ":0:one.txt"}), "THEIRS TEXT\n");

  auto written = test::run_awaitable(git_write_resolved_file_impl(root, "two.txt", "settled\n"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(bytes_of(repo.path() / "two.txt"), "settled\n");
  EXPECT_EQ(repo.git({"show", ":0:two.txt"}), "SETTLED\n");
  // Nothing differs from what git itself would have staged.
  EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=no"}),
            "M  one.txt\nM  two.txt\n");
}

}  // namespace
}  // namespace velkor::git
