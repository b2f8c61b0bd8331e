// Worktree list and file counting on real repositories and real folder
// trees; counts are checked against `find -L`.
#include "git/worktree_list.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_scene.h"
#include "support/run_binary.h"
#include "util/json/strict_reader.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;
using test_scene::trimmed;

// What `find -L` counts under `dir`: everything but folders, and nothing
// named .git or under it.
std::uint64_t find_count(const fs::path& dir) {
  // The folder is passed as $1 (the second "sh" fills $0), so blanks or quotes in its path need no
  // escaping. Find's complaints about link cycles are discarded, and wc counts one line per
  // printed path.
  auto run = velkor::test::run_process(
      {"sh", "-c", "find -L \"$1\" -name .git -prune -o ! -type d -print 2>/dev/null | wc -l", "sh",
       dir.string()});
  return std::stoull(trimmed(run.out));
}

// count_files adds to the counter it is given, so it has to start at zero here.
std::uint64_t counted(const fs::path& dir) {
  std::uint64_t n = 0;
  count_files(dir, n);
  return n;
}

TEST(CountFiles, AgreesWithFindOnLinksSpecialFilesAndCycles) {
  velkor::test::TempDir root;
  const fs::path tree = root / "tree";
  velkor::test::write_text_file(tree / "a.txt", "a");
  velkor::test::write_text_file(tree / ".hidden", "h");
  velkor::test::write_text_file(tree / "deep" / "er" / "still" / "f", "f");
  velkor::test::write_text_file(tree / "node_modules" / "x" / "y.js", "y");
  velkor::test::write_text_file(tree / ".git" / "HEAD", "ref: x");  // never counted
  // Here .git is a file, as in a linked worktree; the name alone excludes it, whatever its type.
  velkor::test::write_text_file(tree / "nested" / ".git", "gitdir: x");
  velkor::test::write_text_file(tree / "nested" / "n.txt", "n");
  velkor::test::write_text_file(root / "outside" / "o1", "1");
  velkor::test::write_text_file(root / "outside" / "o2", "2");
  fs::create_directories(tree / "empty");
  fs::create_symlink(root / "outside", tree / "to-outside");        // counted inside
  fs::create_symlink(root / "outside", tree / "deep" / "again");    // and again
  fs::create_symlink(tree / "a.txt", tree / "to-file");             // one file
  fs::create_symlink(tree / "missing", tree / "broken");            // one file
  fs::create_symlink(tree, tree / "deep" / "er" / "loop-to-root");  // a cycle
  fs::create_symlink("..", tree / "deep" / "loop-to-parent");       // another
  // A pipe is neither a regular file nor a folder, yet it counts as one entry. Opening it to find
  // out would block, since nothing writes to it.
  ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0600), 0);

  // The fixed number below backs up the comparison: without it, a find command that printed
  // nothing would agree with a count of zero.
  const std::uint64_t expected = find_count(tree);
  EXPECT_EQ(counted(tree), expected);
  // a, .hidden, f, y.js, n.txt, o1+o2 twice, to-file, broken, pipe.
  EXPECT_EQ(expected, 12u);

  // A cycle through two links that each look like plain folders.
  fs::create_directories(root / "ring" / "one");
  fs::create_directories(root / "ring" / "two");
  velkor::test::write_text_file(root / "ring" / "one" / "f", "f");
  fs::create_symlink(root / "ring" / "two", root / "ring" / "one" / "to-two");
  fs::create_symlink(root / "ring" / "one", root / "ring" / "two" / "to-one");
  // The one file is reached twice, as one/f and as two/to-one/f. Each descent ends when a link
  // leads back to a folder it is already inside, so the count is 2 and not endless.
  EXPECT_EQ(counted(root / "ring"), find_count(root / "ring"));

  // Unreadable or missing folders add nothing.
  EXPECT_EQ(counted(root / "no-such"), 0u);
  // A nonzero start shows that a plain file as the starting point leaves the counter as it was,
  // neither raised nor reset.
  std::uint64_t n = 5;
  count_files(tree / "a.txt", n);
  EXPECT_EQ(n, 5u);
}

// A main checkout with two linked worktrees, one on its own branch and one detached. The commit
// has to come before the worktrees, which are checked out from it.
struct WorktreeScene {
  WorktreeScene() {
    repo.write_file("src/main.c", "int main;\n");
    repo.write_file("README", "r\n");
    repo.commit("first");
    // Written after the commit and never added, so it exists in the main checkout only and is
    // missing from both linked ones.
    repo.write_file("build/out.o", "untracked output\n");
    repo.git({"worktree", "add", "-q", "-b", "task-1", (linked.path() / "task-1").string()});
    repo.git({"worktree", "add", "-q", "--detach", (linked.path() / "detached").string()});
    velkor::test::write_text_file(linked.path() / "task-1" / "new.txt", "new");
  }
  velkor::test::TempGitRepo repo;
  // Kept apart from the repository folder; linked checkouts inside it would add their files to the
  // main worktree's count.
  velkor::test::TempDir linked;
};

TEST(WorktreeList, MainFirstThenLinkedWorktreesWithTheirFiles) {
  WorktreeScene scene;
  const std::string repo_path = scene.repo.path().string();
  auto list = git_get_worktrees_impl(repo_path);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  const std::string head = trimmed(scene.repo.git({"rev-parse", "HEAD"}));

  const WorktreeInfo& main = (*list)[0];
  EXPECT_EQ(main.name, "main");
  EXPECT_EQ(main.path, repo_path);
  EXPECT_EQ(main.branch, "main");
  EXPECT_EQ(main.head_sha, head);
  EXPECT_TRUE(main.is_main);
  EXPECT_EQ(main.file_count, find_count(scene.repo.path()));
  // src/main.c, README and the untracked build/out.o. For task-1 the same number comes from the
  // two committed files plus new.txt.
  EXPECT_EQ(main.file_count, 3u);

  std::map<std::string, WorktreeInfo> by_name;
  // Looked up by name, so the test relies on the main worktree being first but not on the order of
  // the linked ones.
  for (std::size_t i = 1; i < list->size(); ++i) by_name[(*list)[i].name] = (*list)[i];
  const WorktreeInfo& task = by_name.at("task-1");
  EXPECT_EQ(fs::path(task.path), scene.linked.path() / "task-1");
  EXPECT_EQ(task.branch, "task-1");
  EXPECT_EQ(task.head_sha, head);
  EXPECT_FALSE(task.is_main);
  EXPECT_EQ(task.file_count, find_count(scene.linked.path() / "task-1"));
  EXPECT_EQ(task.file_count, 3u);
  // Without a branch, the entry carries the word "HEAD" in its place.
  EXPECT_EQ(by_name.at("detached").branch, "HEAD");

  // Asked at a linked worktree's own path (spelt with a doubled and a
  // trailing separator), that worktree is also the main one.
  const std::string spelt = scene.linked.path().string() + "//task-1/";
  auto from_linked = git_get_worktrees_impl(spelt);
  ASSERT_TRUE(from_linked) << from_linked.error();
  // The path comes back exactly as it was passed in, doubled and trailing separators included.
  EXPECT_EQ((*from_linked)[0].path, spelt);
  EXPECT_EQ((*from_linked)[0].branch, "task-1");
  for (std::size_t i = 1; i < from_linked->size(); ++i) {
    // Whether an entry is the main one depends on the path asked about, so task-1 has to be
    // recognised despite the different spelling.
    EXPECT_EQ((*from_linked)[i].is_main, (*from_linked)[i].name == "task-1");
  }
}

TEST(WorktreeList, DamagedWorktreesAndEmptyRepositories) {
  WorktreeScene scene;
  // The checkout's .git file points nowhere: listed without details.
  velkor::test::write_text_file(scene.linked.path() / "detached" / ".git", "gitdir: /nowhere\n");
  auto list = git_get_worktrees_impl(scene.repo.path().string());
  ASSERT_TRUE(list) << list.error();
  bool seen = false;
  for (const auto& w : *list) {
    if (w.name != "detached") continue;
    seen = true;
    EXPECT_EQ(w.branch, "");
    EXPECT_EQ(w.head_sha, "");
    EXPECT_EQ(w.file_count, 0u);
  }
  // Without this check the loop would also pass if the damaged worktree had been left out of the
  // list.
  EXPECT_TRUE(seen);

  velkor::test::TempGitRepo fresh;
  fresh.write_file("x", "x");
  auto empty = git_get_worktrees_impl(fresh.path().string());
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_EQ(empty->size(), 1u);
  // A repository without commits still reports "HEAD" as its branch, unlike the damaged worktree
  // above, whose branch is empty. Its file count doesn't depend on commits, so the untracked x is
  // counted.
  EXPECT_EQ((*empty)[0].branch, "HEAD");
  EXPECT_EQ((*empty)[0].head_sha, "");
  EXPECT_EQ((*empty)[0].file_count, 1u);

  // A folder inside a checkout is not accepted in place of the checkout's root.
  auto refused = git_get_worktrees_impl((scene.repo.path() / "src").string());
  EXPECT_FALSE(refused);
}

TEST(WorktreeRecords, JsonFormAndReadingBack) {
  // The largest 64-bit count, to show that it survives writing and reading unchanged.
  WorktreeInfo w{"main", "/r", "HEAD", "", true, 18446744073709551615u};
  // Compares the text itself, so the order of the keys is part of what is checked.
  EXPECT_EQ(worktree_info_json(w).dump(),
            R"({"name":"main","path":"/r","branch":"HEAD","head_sha":"","is_main":true,)"
            R"("file_count":18446744073709551615})");
  auto doc = json_document_from(nlohmann::json(worktrees_json({w})));
  ASSERT_TRUE(doc);
  auto back = read_worktrees(doc->root());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, std::vector<WorktreeInfo>{w});
  // This record has a number for is_main and no file_count at all. Either is a reason to refuse
  // it, so only the failure is checked and not its message.
  auto no_count = parse_json(R"([{"name":"m","path":"/r","branch":"","head_sha":"","is_main":1}])");
  ASSERT_TRUE(no_count);
  EXPECT_FALSE(read_worktrees(no_count->root()));
}

}  // namespace
}  // namespace velkor::git
