// Diff statistics and dirty files of real working trees, and the parsing of
// git's porcelain and numstat output.
#include "git/working_changes.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_scene.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "util/json/strict_reader.h"

namespace velkor::git {
namespace {

using velkor::test::run_awaitable;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which doesn't see into an unnamed
// namespace. It therefore stands directly in velkor::git, between the two unnamed blocks; inside
// one of them, failed comparisons would no longer print records in this form.
void PrintTo(const FileDiffStat& s, std::ostream* out) {
  *out << "{" << s.path << " " << s.status << " +" << s.additions << " -" << s.deletions << "}";
}

namespace {

Result<std::vector<FileDiffStat>> diff_stats(const std::string& path) {
  return run_awaitable(git_get_diff_stats_impl(path));
}
Result<std::vector<std::string>> dirty_files(const std::string& path) {
  return run_awaitable(git_get_dirty_files_impl(path));
}

// One base commit, then a different kind of change per file, so that a single status run covers
// staged, unstaged, renamed, deleted, binary and untracked entries. The expected lists in the
// tests depend on these exact contents.
struct ChangedTree {
  ChangedTree() {
    repo.write_file("tracked.txt", "a\nb\nc\n");
    repo.write_file("gone.txt", "one line\n");
    repo.write_file("old.txt", "moving\n");
    // The explicit length is needed because the literal starts with a NUL, which would otherwise
    // end the string at once. That NUL is also what makes git treat the file as binary.
    repo.write_file("bin.dat", std::string("\0\1\2", 3));
    repo.commit_file("\xC3\xBC.txt", "x\n", "base");
    // Against the base, b becomes B (one line removed, one added) and d is new, which gives the +2
    // -1 expected for this file.
    repo.write_file("tracked.txt", "a\nB\nc\nd\n");
    repo.write_file("new.txt", "1\n2\n3\n");
    repo.git({"add", "new.txt"});
    repo.write_file("untracked.txt", "u\n");
    // Git reports a wholly untracked folder as one entry, so the result names "newdir/" and not
    // the file inside it.
    repo.write_file("newdir/inner.txt", "i\n");
    // Deleted on disk without telling git, so the deletion shows in the second status column only,
    // while the rename below is staged.
    std::filesystem::remove(repo.path() / "gone.txt");
    repo.git({"mv", "old.txt", "moved.txt"});
    repo.write_file("bin.dat", std::string("\0\3\4", 3));
    repo.write_file("\xC3\xBC.txt", "x\ny\n");
  }
  velkor::test::TempGitRepo repo;
};

TEST(DiffStats, EveryChangedFileWithItsLineCounts) {
  ChangedTree tree;
  auto stats = diff_stats(tree.repo.path().string());
  ASSERT_TRUE(stats) << stats.error();
  // In the order of git's status output.
  const std::vector<FileDiffStat> expected = {
      {"bin.dat", "M", 0, 0},  // binary: "-" counts
      {"gone.txt", "D", 0, 1},    {"old.txt -> moved.txt", "M", 0, 0}, {"new.txt", "A", 3, 0},
      {"tracked.txt", "M", 2, 1}, {"\u00fc.txt", "M", 1, 0},  // plain, never quoted
      {"newdir/", "A", 0, 0},     {"untracked.txt", "A", 0, 0},
  };
  EXPECT_EQ(*stats, expected);

  // The same tree without its untracked entries: "newdir/" and "untracked.txt" appear in the
  // statistics but not among the dirty files.
  auto dirty = dirty_files(tree.repo.path().string());
  ASSERT_TRUE(dirty) << dirty.error();
  EXPECT_EQ(*dirty, (std::vector<std::string>{"bin.dat", "gone.txt", "old.txt -> moved.txt",
                                              "new.txt", "tracked.txt", "\u00fc.txt"}));
}

TEST(DiffStats, ConflictsAndRepositoriesWithoutCommits) {
  velkor::test::TempGitRepo repo;
  repo.commit_file("c.txt", "base\n", "base");
  repo.branch("other");
  repo.commit_file("c.txt", "mine\n", "mine");
  repo.checkout("other");
  repo.commit_file("c.txt", "theirs\n", "theirs");
  // Both branches replaced the same single line, so the merge has to stop and leave c.txt
  // unmerged. Had it succeeded, there would be no conflict for the checks below to find.
  EXPECT_NE(repo.run_git({"merge", "-q", "main"}).status, 0);
  auto stats = diff_stats(repo.path().string());
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0].path, "c.txt");
  EXPECT_EQ((*stats)[0].status, "C");

  // No HEAD: every entry, with no line counts.
  velkor::test::TempGitRepo fresh;
  fresh.write_file("a.txt", "1\n2\n");
  fresh.git({"add", "a.txt"});
  auto unborn = diff_stats(fresh.path().string());
  ASSERT_TRUE(unborn) << unborn.error();
  EXPECT_EQ(*unborn, (std::vector<FileDiffStat>{{"a.txt", "A", 0, 0}}));
  auto unborn_dirty = dirty_files(fresh.path().string());
  ASSERT_TRUE(unborn_dirty);
  EXPECT_EQ(*unborn_dirty, std::vector<std::string>{"a.txt"});
}

TEST(DiffStats, FoldersThatAreNoRepositoryAndGitMissing) {
  velkor::test::TempDir plain;
  velkor::test::write_text_file(plain / "f.txt", "f");
  // A plain folder, a folder that doesn't exist and an empty path all count as "nothing changed":
  // success with an empty list, not an error.
  for (const std::string& path :
       {plain.path().string(), (plain / "missing").string(), std::string()}) {
    auto stats = diff_stats(path);
    ASSERT_TRUE(stats) << path << ": " << stats.error();
    EXPECT_TRUE(stats->empty()) << path;
    auto dirty = dirty_files(path);
    ASSERT_TRUE(dirty) << path << ": " << dirty.error();
    EXPECT_TRUE(dirty->empty()) << path;
  }
  EXPECT_EQ(diff_stats(std::string("a\0b", 3)).error(), "worktree_path contains a NUL byte");

  ChangedTree tree;
  // The new PATH holds only f.txt, so no git can be started. The tree has to be built before this
  // line because building it runs git itself.
  velkor::test::ScopedEnv path("PATH", plain.path().string());
  auto stats = diff_stats(tree.repo.path().string());
  ASSERT_FALSE(stats);
  // The two calls word the same failure differently: the statistics pass on the bare system
  // message, the dirty list puts the failed step in front.
  EXPECT_EQ(stats.error(), "No such file or directory");
  auto dirty = dirty_files(tree.repo.path().string());
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error(), "git status failed: No such file or directory");
}

// A repository git cannot read (a setting this git does not know, a broken
// index) is an error in git's words from both, never a clean checkout; a
// changed file whose name holds a blank keeps its line counts (git status
// quotes such a name, numstat does not).
TEST(DiffStats, AGitThatFailsOrIsCutIsAnError) {
  ChangedTree tree;
  tree.repo.commit_file("a b.txt", "1\n", "a name with a blank");
  tree.repo.write_file("a b.txt", "1\n2\n3\n");
  auto stats = diff_stats(tree.repo.path().string());
  ASSERT_TRUE(stats) << stats.error();
  // The quotes belong to the stored path, as git status printed them. The counts of 2 and 0 show
  // that the numstat entry was still found under the unquoted name.
  const auto blank = std::find_if(stats->begin(), stats->end(),
                                  [](const FileDiffStat& s) { return s.path == "\"a b.txt\""; });
  ASSERT_NE(blank, stats->end());
  EXPECT_EQ(*blank, (FileDiffStat{"\"a b.txt\"", "M", 2, 0}));

  struct Case {
    std::string name;
    std::function<void(velkor::test::TempGitRepo&)> spoil;
    std::string said;  // part of the error
  };
  const std::vector<Case> cases = {
      {"an extension this git does not know",
       [](velkor::test::TempGitRepo& repo) {
         // Git ignores unknown extensions in format version 0 and refuses them from version 1 on,
         // so the setting below has an effect only together with this one.
         repo.git({"config", "core.repositoryformatversion", "1"});
         repo.git({"config", "extensions.velkorUnknown", "yes"});
       },
       "unknown repository extension"},
      {"a broken index",
       [](velkor::test::TempGitRepo& repo) {
         // The file starts with the index signature but is too short for the header and checksum
         // that must follow, so git can't load it.
         velkor::test::write_text_file(repo.path() / ".git" / "index", "DIRC broken");
       },
       "index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case, so that the damage done by one doesn't reach the next.
    ChangedTree spoilt;
    c.spoil(spoilt.repo);
    auto failed = diff_stats(spoilt.repo.path().string());
    ASSERT_FALSE(failed) << failed->size() << " entries";
    EXPECT_NE(failed.error().find(c.said), std::string::npos) << failed.error();
    auto dirty = dirty_files(spoilt.repo.path().string());
    ASSERT_FALSE(dirty) << dirty->size() << " entries";
    EXPECT_TRUE(dirty.error().starts_with("git ")) << dirty.error();
    EXPECT_NE(dirty.error().find(c.said), std::string::npos) << dirty.error();
  }
}

// The table fixes the precedence of the two columns. Conflict pairs come first, so "DU" and "AA"
// give C; then an A in the first column, so "AD" is A; then a D in either column, so "MD" is D.
// The rest is M, even " A", whose A stands in the second column.
TEST(PorcelainParsing, StatusLetters) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"AM", "A"}, {"AD", "A"}, {"A ", "A"}, {"??", "A"}, {"MD", "D"}, {" D", "D"}, {"D ", "D"},
      {"UU", "C"}, {"AU", "C"}, {"UA", "C"}, {"DU", "C"}, {"UD", "C"}, {"AA", "C"}, {"DD", "C"},
      {"R ", "M"}, {"RM", "M"}, {" M", "M"}, {"M ", "M"}, {"C ", "M"}, {" T", "M"}, {" A", "M"}};
  for (const auto& [columns, letter] : table) {
    EXPECT_EQ(status_letter(columns[0], columns[1]), letter) << "'" << columns << "'";
  }
}

TEST(PorcelainParsing, NumstatAndStatusLines) {
  const std::string numstat =
      "3\t1\ta.txt\r\n"
      "-\t-\tbin.dat\n"
      "+4\t2\twith\ttab\n"
      "18446744073709551616\t7\tbig\n"
      "9\tnot-enough-tabs\n"
      "\t\tempty-counts\n"
      "1\t1\ta.txt\n";  // a later line replaces the earlier one
  // Only the first two tabs separate fields, so later ones stay in the path. A count that is "-",
  // empty or too large becomes 0: 18446744073709551616 is one more than 64 bits can hold.
  auto counts = parse_numstat(numstat);
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(counts.at("a.txt"), (Pair{1, 1}));
  EXPECT_EQ(counts.at("bin.dat"), (Pair{0, 0}));
  EXPECT_EQ(counts.at("with\ttab"), (Pair{4, 2}));
  EXPECT_EQ(counts.at("big"), (Pair{0, 7}));
  EXPECT_EQ(counts.at("empty-counts"), (Pair{0, 0}));
  EXPECT_FALSE(counts.contains("not-enough-tabs"));
  // Seven lines give five keys: one lacks a second tab and a.txt occurs twice. Were the carriage
  // return kept, "a.txt\r" would be a sixth.
  EXPECT_EQ(counts.size(), 5u);

  // Holds lines too short for a path, blank ones, and "M" followed only by blanks. The last is
  // where the two readers differ: the statistics drop it, the dirty list keeps it as an empty
  // path.
  const std::string status = " M a.txt\r\nM    \n?? u/\nR  x -> y\nA\n\n   \n M with\ttab\n";
  auto stats = diff_stats_from(status, numstat);
  EXPECT_EQ(stats, (std::vector<FileDiffStat>{{"a.txt", "M", 1, 1},
                                              {"u/", "A", 0, 0},
                                              {"x -> y", "M", 0, 0},
                                              {"with\ttab", "M", 4, 2}}));
  EXPECT_EQ(dirty_files_from(status),
            (std::vector<std::string>{"a.txt", "", "x -> y", "with\ttab"}));
  // Bytes that are not UTF-8 arrive replaced, never cut inside a character.
  auto odd = dirty_files_from(std::string(" M \xFF\xC3\n\xC3\xBC\xC3\xBC\xC3\xBCx\n"));
  ASSERT_EQ(odd.size(), 2u);
  // The stray 0xFF and the lead byte without its continuation are each replaced by one U+FFFD,
  // three bytes in UTF-8.
  EXPECT_EQ(odd[0], "\xEF\xBF\xBD\xEF\xBF\xBD");
  // By default dump() throws on invalid UTF-8, so this also covers the second entry, whose line
  // starts with two-byte characters where the status columns would be.
  EXPECT_NO_THROW((void)nlohmann::json(odd).dump());
}

TEST(DiffStatRecords, JsonFormAndReadingBack) {
  // The largest 64-bit value, which would change if it passed through a double or a signed integer
  // on its way to JSON and back.
  FileDiffStat stat{"a b", "M", 3, 18446744073709551615u};
  EXPECT_EQ(file_diff_stat_json(stat).dump(),
            R"({"path":"a b","status":"M","additions":3,"deletions":18446744073709551615})");
  // A plain nlohmann::json keeps its keys sorted, unlike the text compared above, so reading back
  // has to go by field name and not by position.
  auto doc = json_document_from(nlohmann::json(diff_stats_json({stat})));
  ASSERT_TRUE(doc);
  auto back = read_diff_stats(doc->root());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, std::vector<FileDiffStat>{stat});
  auto missing = parse_json(R"([{"path":"a","status":"M","additions":1}])");
  ASSERT_TRUE(missing);
  EXPECT_EQ(read_diff_stats(missing->root()).error(), "missing field `deletions`");
}

}  // namespace
}  // namespace velkor::git
