// History and graph queries against real repositories, checked against
// what the git program itself reports about the same commits.
#include "git/commit_history.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_scene.h"
#include "util/json/strict_reader.h"

namespace velkor::git {
namespace {

using test_scene::lines_of;
using test_scene::RepoWithOrigin;
using test_scene::trimmed;

// main:    c1 - c2 - c3 - m - c4 - c5        (origin/main at c4, "same" at c4)
//                \        /
// feature:        f1 - f2                    (pushed: origin/feature)
// topic:   c1 - t1
struct GraphScene : RepoWithOrigin {
  GraphScene() {
    repo.commit_file("a.txt", "1\n", "c1");
    repo.branch("topic");
    repo.commit_file("a.txt", "2\n", "c2");
    repo.branch("feature");
    repo.commit_file("a.txt", "3\n", "c3");
    repo.checkout("feature");
    repo.commit_file("f.txt", "f1\n", "f1");
    repo.commit_file("f.txt", "f2\n", "f2");
    repo.checkout("topic");
    repo.commit_file("t.txt", "t1\n", "t1");
    repo.checkout("main");
    git({"merge", "-q", "--no-ff", "-m", "merge feature", "feature"});
    repo.commit_file("a.txt", "4\n", "c4\n\nwith a body\nof two lines");
    repo.branch("same");
    git({"push", "-q", "origin", "refs/heads/main:refs/heads/main",
         "refs/heads/feature:refs/heads/feature"});
    git({"fetch", "-q", "origin"});
    git({"remote", "set-head", "origin", "main"});
    repo.commit_file("a.txt", "5\n", "c5");
  }
};

std::vector<std::string> shas(const std::vector<GraphCommit>& graph) {
  std::vector<std::string> out;
  for (const auto& c : graph) out.push_back(c.sha);
  return out;
}

// Branch names as the graph labels them, each with its tip, in ref order
// (symbolic refs left out).
std::vector<std::pair<std::string, std::string>> branch_tips(RepoWithOrigin& scene) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : lines_of(scene.git({"for-each-ref", "refs/heads", "refs/remotes",
                                              "--format=%(refname) %(objectname) %(symref)"}))) {
    std::istringstream in(line);
    std::string ref, sha, symref;
    in >> ref >> sha >> symref;
    if (!symref.empty()) continue;
    const std::string name = ref.starts_with("refs/heads/") ? ref.substr(11) : ref.substr(13);
    out.emplace_back(name, sha);
  }
  return out;
}

TEST(CommitGraph, MatchesGitsViewOfEveryBranch) {
  GraphScene scene;
  auto graph = git_get_commit_graph_impl(scene.path().string(), 1000);
  ASSERT_TRUE(graph) << graph.error();

  // The same commits and parents as git reports for all refs (no tags, HEAD
  // on a branch here).
  std::map<std::string, std::vector<std::string>> expected_parents;
  for (const auto& line : lines_of(scene.git({"rev-list", "--all", "--parents"}))) {
    std::istringstream in(line);
    std::string sha, parent;
    in >> sha;
    expected_parents[sha];  // a root commit has none
    while (in >> parent) expected_parents[sha].push_back(parent);
  }
  ASSERT_EQ(graph->size(), expected_parents.size());
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < graph->size(); ++i) position[(*graph)[i].sha] = i;
  ASSERT_EQ(position.size(), graph->size()) << "a commit listed twice";
  for (const auto& commit : *graph) {
    ASSERT_TRUE(expected_parents.contains(commit.sha)) << commit.sha;
    EXPECT_EQ(commit.parents, expected_parents[commit.sha]) << commit.sha;
    EXPECT_EQ(commit.short_sha, commit.sha.substr(0, 7));
    // No commit before all of its children.
    for (const auto& parent : commit.parents) EXPECT_LT(position[commit.sha], position[parent]);
  }

  // Each branch labels exactly the commits of its first-parent line, and
  // a commit's labels follow the branch order, each once.
  auto tips = branch_tips(scene);
  ASSERT_EQ(tips.size(), 6u);  // feature, main, same, topic, origin/feature, origin/main
  std::map<std::string, std::vector<std::string>> expected_labels;
  for (const auto& [name, tip] : tips) {
    for (const auto& sha : lines_of(scene.git({"rev-list", "--first-parent", tip}))) {
      expected_labels[sha].push_back(name);
    }
  }
  for (const auto& commit : *graph) {
    EXPECT_EQ(commit.branches, expected_labels[commit.sha]) << commit.message;
  }
  const auto c4 = scene.rev("same");
  EXPECT_EQ((*graph)[position[c4]].branches,
            (std::vector<std::string>{"main", "same", "origin/main"}));

  // Record fields as git prints them.
  for (const auto& commit : *graph) {
    auto shown = lines_of(scene.git({"show", "-s", "--format=%s%n%an%n%ae%n%ct", commit.sha}));
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(commit.message, shown[0]);
    EXPECT_EQ(commit.author_name, shown[1]);
    EXPECT_EQ(commit.author_email, shown[2]);
    EXPECT_EQ(std::to_string(commit.time), shown[3]);
  }
  EXPECT_EQ((*graph)[position[c4]].message, "c4");
}

// The page's text, written straight from the walk, is the records' text to
// the byte, for every page size (labels of repeated names included).
TEST(CommitGraph, TheTextIsTheRecordsWrittenOut) {
  GraphScene scene;
  for (std::uint64_t count : {0, 1, 3, 7, 1000}) {
    SCOPED_TRACE(count);
    auto graph = git_get_commit_graph_impl(scene.path().string(), count);
    ASSERT_TRUE(graph) << graph.error();
    auto text = git_get_commit_graph_text(scene.path().string(), count, 64);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, graph_json_text(*graph));
    EXPECT_GE(text->capacity(), text->size() + 64);
  }
  velkor::test::TempDir plain;
  auto not_repo = git_get_commit_graph_text(plain.path().string(), 10);
  ASSERT_FALSE(not_repo);
}

TEST(CommitGraph, CountBoundsTheWalkAndTheLabels) {
  GraphScene scene;
  auto full = git_get_commit_graph_impl(scene.path().string(), 1000);
  ASSERT_TRUE(full) << full.error();
  auto none = git_get_commit_graph_impl(scene.path().string(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto head = git_get_commit_graph_impl(scene.path().string(), 3);
  ASSERT_TRUE(head) << head.error();
  ASSERT_EQ(head->size(), 3u);
  const auto all_ids = shas(*full);
  const auto head_ids = shas(*head);
  EXPECT_EQ(head_ids, std::vector<std::string>(all_ids.begin(), all_ids.begin() + 3));
  // Parents outside the result are still listed.
  for (std::size_t i = 0; i < head->size(); ++i) EXPECT_EQ((*head)[i].parents, (*full)[i].parents);
  // Branches whose tips fall outside the result label nothing, not even
  // their older commits inside it.
  const auto topic_tip = scene.rev("topic");
  const auto feature_tip = scene.rev("feature");
  for (const auto& commit : *head) {
    EXPECT_NE(commit.sha, topic_tip);
    if (commit.sha == feature_tip) continue;
    for (const auto& name : commit.branches) {
      const auto tip =
          scene.rev(name.starts_with("origin/") ? "refs/remotes/" + name : "refs/heads/" + name);
      EXPECT_NE(std::find(head_ids.begin(), head_ids.end(), tip), head_ids.end()) << name;
    }
  }
}

TEST(CommitGraph, LeavesOutWhatOnlyTagsOrADetachedHeadReach) {
  GraphScene scene;
  scene.git({"checkout", "-q", "--detach", "main"});
  scene.repo.commit("detached only");
  const auto detached = scene.rev("HEAD");
  scene.git({"tag", "only-tagged", detached});
  auto graph = git_get_commit_graph_impl(scene.path().string(), 1000);
  ASSERT_TRUE(graph) << graph.error();
  auto ids = shas(*graph);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), detached), ids.end());
  EXPECT_EQ(ids.size(), lines_of(scene.git({"rev-list", "--branches", "--remotes"})).size());
}

TEST(CommitGraph, FailuresAndEmptyRepositories) {
  velkor::test::TempGitRepo fresh;
  auto empty = git_get_commit_graph_impl(fresh.path().string(), 10);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  velkor::test::TempDir plain;
  auto not_repo = git_get_commit_graph_impl(plain.path().string(), 10);
  ASSERT_FALSE(not_repo);
  EXPECT_NE(not_repo.error().find("could not find repository"), std::string::npos)
      << not_repo.error();
}

// A shallow clone holds the commits down to its edge: the history and the
// graph are those commits, as git lists them, and the commits at the edge
// name no parent the clone lacks.
TEST(CommitGraph, AShallowCloneShowsTheHistoryItHolds) {
  velkor::test::TempGitRepo origin;
  for (int i = 1; i <= 5; ++i) {
    origin.commit_file("f.txt", std::to_string(i) + "\n", "commit " + std::to_string(i));
  }
  velkor::test::TempDir place;
  const std::string clone = (place.path() / "clone").string();
  origin.git(
      {"clone", "-q", "--depth", "2", "--no-local", "file://" + origin.path().string(), clone});
  auto in_clone = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", clone});
    return origin.git(args);
  };
  const std::vector<std::string> held = lines_of(in_clone({"rev-list", "HEAD"}));
  ASSERT_EQ(held.size(), 2U);

  auto commits = git_get_commits_impl(clone, 10);
  ASSERT_TRUE(commits) << commits.error();
  ASSERT_EQ(commits->size(), 2U);
  EXPECT_EQ((*commits)[0].sha, held[0]);
  EXPECT_EQ((*commits)[0].message, "commit 5");
  EXPECT_EQ((*commits)[1].sha, held[1]);

  auto graph = git_get_commit_graph_impl(clone, 10);
  ASSERT_TRUE(graph) << graph.error();
  ASSERT_EQ(graph->size(), 2U);
  EXPECT_EQ((*graph)[0].sha, held[0]);
  EXPECT_EQ((*graph)[0].parents, std::vector<std::string>{held[1]});
  EXPECT_TRUE((*graph)[1].parents.empty());
  EXPECT_EQ((*graph)[0].branches, (std::vector<std::string>{"main", "origin/main"}));
  EXPECT_EQ((*graph)[1].branches, (std::vector<std::string>{"main", "origin/main"}));
  auto one = git_get_commit_graph_impl(clone, 1);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->size(), 1U);
}

TEST(CommitHistory, ListsHeadsHistoryLikeGitLog) {
  GraphScene scene;
  auto log_of = [&](const std::string& count) {
    std::vector<CommitInfo> out;
    for (const auto& line :
         lines_of(scene.git({"log", "-n", count, "--format=%H%x09%s%x09%an%x09%ct"}))) {
      std::vector<std::string> parts;
      std::istringstream in(line);
      for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
      out.push_back({parts[0], parts[0].substr(0, 7), parts[1], parts[2], std::stoll(parts[3])});
    }
    return out;
  };
  auto all = git_get_commits_impl(scene.path().string(), 100);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, log_of("100"));
  auto two = git_get_commits_impl(scene.path().string(), 2);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, log_of("2"));
  auto zero = git_get_commits_impl(scene.path().string(), 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());

  // A detached HEAD lists the detached commit's history.
  scene.git({"checkout", "-q", "--detach", "topic"});
  auto detached = git_get_commits_impl(scene.path().string(), 100);
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_EQ(*detached, log_of("100"));
  EXPECT_EQ(detached->size(), 2u);
}

TEST(CommitHistory, FailsWithLibgit2sMessage) {
  GraphScene scene;
  velkor::test::TempGitRepo fresh;
  const std::vector<std::string> refused = {
      fresh.path().string(),                 // HEAD has no commit
      (scene.path() / "no-such").string(),   // missing folder
      scene.path().string() + "/.git/refs",  // inside the repository, not its root
      scene.path().string() + std::string("\0x", 2),
  };
  for (const auto& path : refused) {
    auto out = git_get_commits_impl(path, 5);
    ASSERT_FALSE(out) << path;
    EXPECT_FALSE(out.error().empty());
    // The message alone: no class or code in front of it.
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(out.error()[0])) ||
                out.error() == "path contains a NUL byte")
        << out.error();
  }
  // Credentials in what libgit2 quotes are not repeated.
  auto quoted = git_get_commits_impl(scene.path().string() + "/https://user:s3cret@host/r", 5);
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().find("s3cret"), std::string::npos) << quoted.error();
  EXPECT_NE(quoted.error().find("user:***@host"), std::string::npos) << quoted.error();

  velkor::test::write_text_file(scene.path() / "sub" / "x.txt", "x");
  EXPECT_FALSE(git_get_commits_impl((scene.path() / "sub").string(), 5));
  EXPECT_FALSE(git_get_commit_graph_impl((scene.path() / "sub").string(), 5));
}

// A commit written byte by byte: its message and author are not UTF-8.
TEST(CommitHistory, TextThatIsNotUtf8ReadsAsEmpty) {
  velkor::test::TempGitRepo repo;
  repo.commit_file("a.txt", "a", "first");
  const std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
  const std::string body = "tree " + tree + "\nparent " + trimmed(repo.git({"rev-parse", "HEAD"})) +
                           "\nauthor B\xE9la <b\xFF@x> 1700000000 +0100\ncommitter C <c@x> "
                           "1700000100 +0000\n\nsumm\xE9ry\n";
  velkor::test::TempDir scratch;
  velkor::test::write_text_file(scratch / "commit", body);
  const std::string id = trimmed(repo.git(
      {"hash-object", "-t", "commit", "-w", "--literally", (scratch / "commit").string()}));
  repo.git({"update-ref", "refs/heads/main", id});

  auto history = git_get_commits_impl(repo.path().string(), 1);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].message, "");
  EXPECT_EQ((*history)[0].author_name, "");
  EXPECT_EQ((*history)[0].time, 1700000100);
  auto graph = git_get_commit_graph_impl(repo.path().string(), 1);
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ((*graph)[0].author_email, "");
  // The records still make valid JSON.
  EXPECT_NO_THROW((void)graph_json(*graph).dump());
}

TEST(CommitRecords, JsonFormsInDeclaredOrderAndBack) {
  GraphCommit node{"a", "b", "m", "n", "e", -5, {"p1", "p2"}, {"main"}};
  EXPECT_EQ(graph_commit_json(node).dump(),
            R"({"sha":"a","short_sha":"b","message":"m","author_name":"n","author_email":"e",)"
            R"("time":-5,"parents":["p1","p2"],"branches":["main"]})");
  auto doc = json_document_from(nlohmann::json(graph_json({node})));
  ASSERT_TRUE(doc);
  auto back = read_graph(doc->root());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, std::vector<GraphCommit>{node});

  CommitInfo info{"a", "b", "m", "n", 1700000000};
  EXPECT_EQ(commit_info_json(info).dump(),
            R"({"sha":"a","short_sha":"b","message":"m","author_name":"n","time":1700000000})");
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"([{"sha":"a","short_sha":"b","message":"m","author_name":"n"}])",
            "missing field `time`"},
           {R"([{"sha":"a","sha":"a","short_sha":"b","message":"m","author_name":"n","time":1}])",
            "duplicate field `sha`"},
           {R"([{"sha":"a","short_sha":"b","message":"m","author_name":"n","time":1.5}])",
            "invalid type: floating point `1.5`, expected i64"},
       }) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto read = read_commits(parsed->root());
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
  auto extra = parse_json(
      R"([{"sha":"a","short_sha":"b","message":"m","author_name":"n","time":2,"x":[1]}])");
  ASSERT_TRUE(extra);
  auto read = read_commits(extra->root());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)[0].time, 2);
}

// The page's text of a graph, written straight from the records, against
// the value form dumped the way the page's reply dumps it.
TEST(CommitRecords, GraphTextIsTheDumpOfItsJsonForm) {
  const std::string sha(40, 'a');
  const std::vector<std::vector<GraphCommit>> graphs = {
      {},
      {GraphCommit{sha, "aaaaaaa", "", "", "", 0, {}, {}}},
      {GraphCommit{sha,
                   "aaaaaaa",
                   "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8 \xE6\x97\xA5",
                   "B\xC3\xA9la",
                   "b\xC3\xA9la@x",
                   -1700000000,
                   {sha, std::string(40, 'b')},
                   {"main", "origin/main",
                    "f\xC3\xA9"
                    "ature/\xF0\x9F\x8C\xB3"}},
       GraphCommit{std::string(40, 'b'),
                   "bbbbbbb",
                   "say \"hi\" \\ path\\to /x\t\x01\x1f\x7f",
                   "q\"uote",
                   "",
                   std::numeric_limits<std::int64_t>::max(),
                   {},
                   {"main"}},
       GraphCommit{std::string(40, 'c'),
                   "ccccccc",
                   "bad \xFF\xC3 cut \xF0\x9F",
                   "\xED\xA0\x80",
                   "\xC0\xAF",
                   std::numeric_limits<std::int64_t>::min(),
                   {sha},
                   {"x\xFE"}}},
  };
  for (const auto& graph : graphs) {
    EXPECT_EQ(
        graph_json_text(graph),
        graph_json(graph).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace velkor::git
