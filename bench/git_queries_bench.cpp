// Repository queries next to the git program doing the same work, in the
// same run, on repositories generated in a temp folder (removed at exit):
//   git_get_commit_graph (100,000 commits, 50 branches, merges)
//     vs  git log --graph --all --oneline
//   count_files (a 40,000-file tree with links, one a cycle)
//     vs  find -L DIR | wc -l
// After one untimed run of each, every iteration times both back to back, in
// alternating order; the counters give both means and their ratio. The graph is timed once as the
// query's own result and once up to the text the page's reply carries (the
// records written straight to JSON text, as the command does). The generated
// history is repacked the way a clone would have it (fast-import's own pack
// holds long delta chains; VELKOR_BENCH_NO_REPACK=1 keeps that pack).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "git/commit_history.h"
#include "git/worktree_list.h"
#include "util/process.h"

namespace {
namespace git_queries_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

velkor::ProcessOutput run(std::vector<std::string> argv,
                          std::optional<std::string> input = std::nullopt) {
  velkor::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_CONFIG_GLOBAL", "/dev/null"},
              {"GIT_TERMINAL_PROMPT", "0"},
              {"GIT_PAGER", "cat"}};
  spec.stdout_mode = velkor::OutputTarget::pipe();
  spec.stderr_mode = velkor::OutputTarget::pipe();
  auto done = velkor::run_process_sync(spec, std::chrono::minutes(10), velkor::CancelToken::never(),
                                       std::move(input));
  if (!done || !done->status.success()) {
    throw std::runtime_error(spec.argv.front() + " failed: " + (done ? done->err : ""));
  }
  return std::move(*done);
}

fs::path temp_folder(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A fast-import stream: a main line with 49 branches forked off it one
// after another, each of 816 commits, the first 39 merged back; 100,000
// commits in all, one file changed by each, one minute apart.
class HistoryWriter {
 public:
  int commit(const std::string& ref, int parent, int merged, const std::string& message) {
    ++mark_;
    time_ += 60;
    const std::string who = "Bench <bench@velkor.invalid> " + std::to_string(time_) + " +0000\n";
    out_ += "commit refs/heads/" + ref + "\nmark :" + std::to_string(mark_) + "\nauthor " + who +
            "committer " + who + "data " + std::to_string(message.size()) + "\n" + message + "\n";
    if (parent != 0) out_ += "from :" + std::to_string(parent) + "\n";
    if (merged != 0) out_ += "merge :" + std::to_string(merged) + "\n";
    const std::string content = std::to_string(mark_) + "\n";
    out_ += "M 100644 inline " + ref + "-" + std::to_string(mark_ % 50) + ".txt\ndata " +
            std::to_string(content.size()) + "\n" + content + "\n";
    return mark_;
  }
  std::string take() { return std::move(out_); }
  int count() const { return mark_; }

 private:
  std::string out_;
  int mark_ = 0;
  long time_ = 1600000000;
};

class BigHistory {
 public:
  static constexpr int kCommits = 100000;
  static constexpr int kBranches = 49;  // besides main
  static constexpr int kForkEvery = 1200;
  static constexpr int kBranchLength = 816;
  static constexpr int kMerged = 39;

  BigHistory() : root_(temp_folder("velkor-graphbench-XXXXXX")) {
    run({"git", "init", "-q", "-b", "main", root_.string()});
    struct Line {
      int tip = 0;
      int length = 0;
    };
    std::vector<Line> lines(kBranches);
    HistoryWriter w;
    int main_tip = w.commit("main", 0, 0, "main 1");
    int main_count = 1;
    while (w.count() < kCommits) {
      ++main_count;
      int merged = 0;
      for (int i = 0; i < kMerged; ++i) {
        if (main_count == (i + 1) * kForkEvery + kBranchLength + 1) merged = lines[i].tip;
      }
      main_tip = w.commit(
          "main", main_tip, merged,
          merged ? "Merge branch " + std::to_string(merged) : "main " + std::to_string(main_count));
      for (int i = 0; i < kBranches && w.count() < kCommits; ++i) {
        Line& line = lines[i];
        const std::string ref = "feature-" + std::to_string(i);
        if (main_count == (i + 1) * kForkEvery) {
          line.tip = w.commit(ref, main_tip, 0, ref + " 1");
          line.length = 1;
        } else if (line.tip != 0 && line.length < kBranchLength) {
          line.tip = w.commit(ref, line.tip, 0, ref + " " + std::to_string(++line.length));
        }
      }
    }
    run({"git", "-C", root_.string(), "fast-import", "--quiet", "--active-branches=64"}, w.take());
    if (std::getenv("VELKOR_BENCH_NO_REPACK") == nullptr) {
      run({"git", "-C", root_.string(), "repack", "-a", "-d", "-q"});
    }
    run({"git", "-C", root_.string(), "checkout", "-q", "main"});
  }
  ~BigHistory() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

BigHistory& history() {
  static BigHistory instance;
  return instance;
}

// 20 x 20 folders of 100 files, a link to a folder outside, and a link
// back to the root (a cycle).
class FileTree {
 public:
  FileTree() : root_(temp_folder("velkor-countbench-XXXXXX")) {
    for (int a = 0; a < 20; ++a) {
      for (int b = 0; b < 20; ++b) {
        const fs::path dir = root_ / "tree" / ("d" + std::to_string(a)) / ("e" + std::to_string(b));
        fs::create_directories(dir);
        for (int c = 0; c < 100; ++c) std::ofstream(dir / ("f" + std::to_string(c)));
      }
    }
    fs::create_directories(root_ / "outside");
    for (int c = 0; c < 100; ++c) std::ofstream(root_ / "outside" / ("o" + std::to_string(c)));
    fs::create_symlink(root_ / "outside", root_ / "tree" / "linked");
    fs::create_symlink(root_ / "tree", root_ / "tree" / "d0" / "cycle");
  }
  ~FileTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path tree() const { return root_ / "tree"; }

 private:
  fs::path root_;
};

FileTree& file_tree() {
  static FileTree instance;
  return instance;
}

template <typename Ours, typename Theirs>
void compare(benchmark::State& state, Ours ours, Theirs theirs, const char* their_name) {
  // One untimed turn of each first: the first run in the process also pays
  // for mapping the pack and growing the heap, which the program's own runs
  // do not.
  (void)ours();
  theirs();
  double ours_ms = 0, theirs_ms = 0;
  bool ours_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == ours_first) {
        const double took = ours();
        ours_ms += took;
        state.SetIterationTime(took / 1000);
      } else {
        const auto start = Clock::now();
        theirs();
        theirs_ms += ms_since(start);
      }
    }
    ours_first = !ours_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters[their_name] = theirs_ms / n;
  state.counters["ratio"] = ours_ms / theirs_ms;
}

void BM_CommitGraph(benchmark::State& state) {
  const std::string repo = history().root().string();
  const bool with_json = state.range(0) != 0;
  std::size_t commits = 0;
  std::size_t text_bytes = 0;
  double text_ms = 0;
  int text_runs = 0;
  compare(
      state,
      [&] {
        // Up to the reply's text; freeing the result afterwards is not timed.
        const auto start = Clock::now();
        auto graph = velkor::git::git_get_commit_graph_impl(repo, 1000000);
        if (!graph) throw std::runtime_error(graph.error());
        std::string text;
        const auto written = Clock::now();
        if (with_json) text = velkor::git::graph_json_text(*graph);
        const double took = ms_since(start);
        text_ms += ms_since(written);
        ++text_runs;
        commits = graph->size();
        text_bytes = text.size();
        benchmark::DoNotOptimize(text);
        return took;
      },
      [&] {
        run({"git", "-C", repo, "log", "--graph", "--all", "--oneline"});
      },
      "git_log_ms");
  state.counters["commits"] = static_cast<double>(commits);
  if (with_json) {
    state.counters["text_ms"] = text_ms / text_runs;
    state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
  }
}
BENCHMARK(BM_CommitGraph)
    ->ArgName("with_json")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

void BM_CountFiles(benchmark::State& state) {
  const fs::path tree = file_tree().tree();
  std::uint64_t files = 0;
  compare(
      state,
      [&] {
        const auto start = Clock::now();
        files = 0;
        velkor::git::count_files(tree, files);
        return ms_since(start);
      },
      [&] {
        run({"sh", "-c", "find -L \"$1\" 2>/dev/null | wc -l", "sh", tree.string()});
      },
      "find_ms");
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_CountFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace git_queries_bench
}  // namespace
