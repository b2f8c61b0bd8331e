// The exact bytes of the records the repository queries answer, as the page
// receives them (compact, keys in declared order), read back through their
// readers, and the readers' refusals word for word.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/branch_queries.h"
#include "git/commit_history.h"
#include "git/conflict_blocks.h"
#include "git/conflict_versions.h"
#include "git/working_changes.h"
#include "git/worktree_list.h"
#include "support/golden_records.h"
#include "util/json/writer.h"

namespace velkor::git {
namespace {

using velkor::test::check_golden;
using velkor::test::check_refusals;
using velkor::test::refusal_of;
using velkor::test::rewrite_with;

// The two ids share no prefix, so a record that mixed up a commit with its parent would show in
// the text. The short ids typed in the tests are their first seven digits, 0123456 and 89abcde;
// they are given separately, not cut from these strings.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kParent = "89abcdef0123456789abcdef0123456789abcdef";

// Each golden case pairs the text a writer makes with the text expected, and hands over a reader
// and writer joined by rewrite_with, so the same bytes also test the way back in. The refusals at
// the end call the readers of single records directly.
TEST(QueryRecordsGolden, HistoryAndBranches) {
  // Chosen for the values that are easy to spoil: quotes that need escaping, a two-byte UTF-8
  // letter, a negative time, empty strings, and the largest 64-bit integer, which a detour through
  // a double would round.
  const std::vector<CommitInfo> commits{
      {kSha, "0123456", "Fix \"quoting\"", "Ana \xC3\xA9", -5},
      {kParent, "89abcde", "", "", std::numeric_limits<std::int64_t>::max()},
  };
  // The first commit names itself among its parents: the record layer writes the list as given, in
  // order, and does not judge the graph. The second has no parents and no branches, which must
  // come out as empty arrays and not as absent keys.
  const std::vector<GraphCommit> graph{
      {kSha,
       "0123456",
       "Merge",
       "Ana",
       "ana@example.com",
       1700000000,
       {kParent, kSha},
       {"main", "origin/main"}},
      {kParent, "89abcde", "root \xE2\x9C\x93", "Bo", "", 0, {}, {}},
  };
  // A local branch without a remote must give null, not an empty string or a dropped key. The
  // count of -1 holds the fields to signed numbers.
  const std::vector<BranchInfo> branches{
      {"main", kSha, true, true, std::nullopt, 3, -1},
      {"origin/main", kParent, false, false, "origin", 0, 0},
  };

  // Pieces with UTF-8 bytes are ordinary literals because a raw string would keep \xC3 as four
  // characters. In the raw pieces a backslash before a quote is therefore the JSON escape itself.
  const std::string commits_text =
      R"([{"sha":")" + kSha + R"(","short_sha":"0123456","message":"Fix \"quoting\"",)" +
      "\"author_name\":\"Ana \xC3\xA9\",\"time\":-5},{\"sha\":\"" + kParent +
      R"(","short_sha":"89abcde","message":"","author_name":"","time":9223372036854775807}])";
  const std::string graph_text =
      R"([{"sha":")" + kSha + R"(","short_sha":"0123456","message":"Merge","author_name":"Ana",)" +
      R"("author_email":"ana@example.com","time":1700000000,"parents":[")" + kParent + R"(",")" +
      kSha + R"("],"branches":["main","origin/main"]},{"sha":")" + kParent +
      R"(","short_sha":"89abcde","message":"root )" + "\xE2\x9C\x93" +
      R"(","author_name":"Bo","author_email":"","time":0,"parents":[],"branches":[]}])";
  // An empty list is written as [] and the ahead/behind pair as a bare array, [4,2], whose meaning
  // rests on position alone: ahead first, then behind.
  check_golden({
      {"commits", write_compact(commits_json(commits)), commits_text,
       rewrite_with(read_commits, commits_json)},
      {"no commits", write_compact(commits_json({})), "[]",
       rewrite_with(read_commits, commits_json)},
      {"graph", write_compact(graph_json(graph)), graph_text, rewrite_with(read_graph, graph_json)},
      {"branches", write_compact(branches_json(branches)),
       R"([{"name":"main","sha":")" + kSha +
           R"(","is_local":true,"is_head":true,"remote":null,"ahead":3,"behind":-1},)" +
           R"({"name":"origin/main","sha":")" + kParent +
           R"(","is_local":false,"is_head":false,"remote":"origin","ahead":0,"behind":0}])",
       rewrite_with(read_branches, branches_json)},
      {"ahead behind", write_compact(ahead_behind_json(AheadBehind{4, 2})), "[4,2]",
       rewrite_with(read_ahead_behind, ahead_behind_json)},
  });
  // The page's fast writer escapes what is not ASCII; read back, it is the
  // same value as the record writer's.
  auto fast = parse_json(graph_json_text(graph));
  // The parsed document is dereferenced on the next line, so a parse failure has to end the test
  // here.
  ASSERT_TRUE(fast) << fast.error();
  auto reread = read_graph(fast->root());
  ASSERT_TRUE(reread) << reread.error();
  // Values are compared, not bytes, since the two writers spell the same check mark differently.
  EXPECT_EQ(*reread, graph);
  // 0xE2 is the first byte of the check mark in the second message, the one non-ASCII character in
  // this graph, so its absence shows that the character was escaped.
  EXPECT_EQ(graph_json_text(graph).find('\xE2'), std::string::npos);
  EXPECT_EQ(graph_json_text({}), "[]");

  const auto commit = refusal_of(read_commit_info);
  const auto graph_commit = refusal_of(read_graph_commit);
  const auto branch = refusal_of(read_branch_info);
  const auto counts = refusal_of(read_ahead_behind);
  // Objects such as {"time":"x"} also lack sha, yet the bad value is what gets reported: missing
  // fields are named after the present ones have been read, starting with the first declared. The
  // numbers sit one step outside their type: 9223372036854775808 for i64, 2147483648 and
  // -2147483649 for i32.
  check_refusals({
      {"1", commit, "invalid type: integer `1`, expected struct CommitInfo"},
      {"{}", commit, "missing field `sha`"},
      {R"({"time":"x"})", commit, "invalid type: string \"x\", expected i64"},
      {R"({"time":9223372036854775808})", commit,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"time":1.5})", commit, "invalid type: floating point `1.5`, expected i64"},
      {"[]", graph_commit, "invalid type: sequence, expected struct GraphCommit"},
      {"{}", graph_commit, "missing field `sha`"},
      {R"({"parents":[1]})", graph_commit, "invalid type: integer `1`, expected a string"},
      {"1", branch, "invalid type: integer `1`, expected struct BranchInfo"},
      {"{}", branch, "missing field `name`"},
      {R"({"ahead":2147483648})", branch, "invalid value: integer `2147483648`, expected i32"},
      {R"({"behind":-2147483649})", branch, "invalid value: integer `-2147483649`, expected i32"},
      {R"({"behind":true})", branch, "invalid type: boolean `true`, expected i32"},
      {R"({"remote":1})", branch, "invalid type: integer `1`, expected a string"},
      {"{}", counts, "invalid type: map, expected a tuple of size 2"},
      {"[1]", counts, "invalid length 1, expected a tuple of size 2"},
      {"[1,-2147483649]", counts, "invalid value: integer `-2147483649`, expected i32"},
  });
}

TEST(QueryRecordsGolden, WorkingTreeAndConflicts) {
  // The second worktree leaves branch and head_sha empty, and both must be written as "" and not
  // as null.
  const std::vector<WorktreeInfo> worktrees{
      {"main", "/r", "main", kSha, true, 12},
      {"task-a", "/r/.wt/a", "", "", false, 0},
  };
  // The second path contains the quote characters themselves, so they must arrive escaped in the
  // JSON text.
  const std::vector<FileDiffStat> stats{{"src/a.cpp", "M", 3, 1}, {"\"b c\"", "A", 0, 0}};
  const ConflictBlock block{1, "ours\nmore", "theirs", "base", "b1\nb2", "a1", 4, 12};
  // No base at all (null) must stay distinct from an empty side such as ours (""). Start and end
  // are both 7, so a block whose lines coincide is written like any other.
  const ConflictBlock two_sided{0, "", "t", std::nullopt, "", "", 7, 7};

  // The two block cases pass nullptr where the others pass a reader and writer, so what they pin
  // down is the written text alone.
  check_golden({
      {"worktrees", write_compact(worktrees_json(worktrees)),
       R"([{"name":"main","path":"/r","branch":"main","head_sha":")" + kSha +
           R"(","is_main":true,"file_count":12},)"
           R"({"name":"task-a","path":"/r/.wt/a","branch":"","head_sha":"","is_main":false,)"
           R"("file_count":0}])",
       rewrite_with(read_worktrees, worktrees_json)},
      {"no worktrees", write_compact(worktrees_json({})), "[]",
       rewrite_with(read_worktrees, worktrees_json)},
      {"diff stats", write_compact(diff_stats_json(stats)),
       R"([{"path":"src/a.cpp","status":"M","additions":3,"deletions":1},)"
       R"({"path":"\"b c\"","status":"A","additions":0,"deletions":0}])",
       rewrite_with(read_diff_stats, diff_stats_json)},
      {"conflict versions",
       write_compact(conflict_versions_json(ConflictVersions{"o", "t", "", "<<<<<<< x\n"})),
       R"({"ours":"o","theirs":"t","base":"","conflicted":"<<<<<<< x\n"})",
       rewrite_with(read_conflict_versions, conflict_versions_json)},
      {"block", write_compact(to_json(block)),
       R"({"index":1,"ours":"ours\nmore","theirs":"theirs","base":"base",)"
       R"("context_before":"b1\nb2","context_after":"a1","start_line":4,"end_line":12})",
       nullptr},
      {"two-sided block", write_compact(to_json(two_sided)),
       R"({"index":0,"ours":"","theirs":"t","base":null,"context_before":"","context_after":"",)"
       R"("start_line":7,"end_line":7})",
       nullptr},
  });

  const auto worktree = refusal_of(read_worktree_info);
  const auto stat = refusal_of(read_file_diff_stat);
  const auto versions = refusal_of(read_conflict_versions);
  // A file_count of -1 is refused because the field is unsigned, and again before the missing name
  // is noticed. The last case gives three of the four versions, to show that an empty string
  // counts as present while an absent key does not.
  check_refusals({
      {"1", worktree, "invalid type: integer `1`, expected struct WorktreeInfo"},
      {"{}", worktree, "missing field `name`"},
      {R"({"file_count":-1})", worktree, "invalid value: integer `-1`, expected u64"},
      {"1", stat, "invalid type: integer `1`, expected struct FileDiffStat"},
      {"{}", stat, "missing field `path`"},
      {"1", versions, "invalid type: integer `1`, expected struct ConflictVersions"},
      {R"({"ours":"","theirs":"","base":""})", versions, "missing field `conflicted`"},
  });
}

}  // namespace
}  // namespace velkor::git
