// Twenty task merges into a plan branch with merge_worktree, next to the
// same twenty `git merge --no-ff <branch> -m <msg>` run as a shell loop, on
// a repository of 3,000 files. Both start each iteration from the same plan
// branch tip; wall time counts, since the work is done by git children.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "git/worktree_merge.h"
#include "util/process.h"

namespace {
namespace worktree_merge_bench {

namespace fs = std::filesystem;

// Keep kTasks at or below kDirs: task i rewrites dir<i>/file0.txt, which exists on main only for i
// < kDirs. Beyond that a task would add a file instead of changing one.
constexpr int kTasks = 20;
constexpr int kDirs = 30;
constexpr int kFilesPerDir = 100;
const std::string kPlan = "plan/bench";

// Set in the process's own environment, so that git children which inherit it get the same
// identity and skip the machine's own configuration, whichever benchmark starts them.
void set_identity() {
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@velkor.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@velkor.invalid", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
}

// Returns git's standard output untouched, trailing newline included; a failed start or a non-zero
// exit throws.
std::string git(const fs::path& repo, std::vector<std::string> args) {
  velkor::ProcessSpec spec;
  spec.argv = {"git", "-C", repo.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto run = velkor::run_process_sync(spec, std::chrono::minutes(10), velkor::CancelToken::never());
  if (!run || !run->status.success()) {
    throw std::runtime_error("git " + args.front() + " failed: " + (run ? run->err : ""));
  }
  return run->out;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class Repo {
 public:
  Repo() {
    set_identity();
    std::string pattern = (fs::temp_directory_path() / "velkor-merge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The repository sits one level below the temporary folder, which is why the destructor
    // removes root_'s parent.
    root_ = fs::path(pattern) / "repo";
    fs::create_directories(root_);
    git(root_, {"init", "-q", "-b", "main"});
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFilesPerDir; ++f) {
        write(root_ / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt"),
              "dir " + std::to_string(d) + " file " + std::to_string(f) + "\n");
      }
    }
    git(root_, {"add", "-A"});
    git(root_, {"commit", "-q", "-m", "initial"});
    git(root_, {"branch", kPlan});
    for (int i = 0; i < kTasks; ++i) {
      const std::string branch = "worktree/bench/task_" + std::to_string(i);
      // Every task branch starts from main, not from the task before it, and touches files no
      // other task does: task 3 changes dir3/file0.txt and adds task3.txt. The twenty merges
      // therefore cannot conflict, in whatever order they run.
      git(root_, {"checkout", "-q", "-b", branch, "main"});
      write(root_ / ("dir" + std::to_string(i)) / "file0.txt",
            "changed by task " + std::to_string(i) + "\n");
      write(root_ / ("task" + std::to_string(i) + ".txt"), "new\n");
      git(root_, {"add", "-A"});
      git(root_, {"commit", "-q", "-m", "task " + std::to_string(i)});
    }
    git(root_, {"checkout", "-q", kPlan, "--"});
    start_ = git(root_, {"rev-parse", "HEAD"});
    // Drops the newline after the hash; check_merged() builds the range start_ + "..HEAD" from it.
    start_.pop_back();
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(root_.parent_path(), ec);
  }

  const fs::path& root() const { return root_; }
  // The checkout must come first, because `reset --hard` moves whichever branch is checked out.
  // Together they drop the merges of the previous iteration.
  void reset() {
    git(root_, {"checkout", "-q", kPlan, "--"});
    git(root_, {"reset", "-q", "--hard", start_});
  }
  // Sees only the last iteration, since reset() discards the earlier ones. It also catches a
  // fast-forward: the plan branch starts at main's commit, so a first merge without a merge commit
  // would give 19.
  void check_merged() {
    const std::string count = git(root_, {"rev-list", "--count", "--merges", start_ + "..HEAD"});
    if (std::stoi(count) != kTasks) throw std::runtime_error("expected 20 merges, got " + count);
  }

 private:
  fs::path root_;
  std::string start_;
};

// Built on first use and shared by both benchmarks, so the 3,000 files and the task branches are
// made once per process.
Repo& repo() {
  static Repo instance;
  return instance;
}

void BM_MergeWorktree(benchmark::State& state) {
  Repo& r = repo();
  for (auto _ : state) {
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
    boost::asio::io_context io;
    bool ok = true;
    // The coroutine reaches its captures through this closure, so the closure has to stay alive
    // until io.run() returns; a temporary lambda would be gone too early.
    auto merges = [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kTasks; ++i) {
        // The path ends in the same bench/task_<i> as the branch made in Repo(); no worktree is
        // created there.
        const fs::path worktree = r.root() / "worktrees" / "bench" / ("task_" + std::to_string(i));
        auto result = co_await velkor::git::merge_worktree(kPlan, r.root(), worktree);
        ok = ok && result.is_merged();
      }
    };
    boost::asio::co_spawn(io, merges(), boost::asio::detached);
    io.run();
    if (!ok) state.SkipWithError("a merge did not succeed");
  }
  r.check_merged();
}
BENCHMARK(BM_MergeWorktree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ShellMergeLoop(benchmark::State& state) {
  Repo& r = repo();
  std::string branches;
  for (int i = 0; i < kTasks; ++i) branches += " worktree/bench/task_" + std::to_string(i);
  velkor::ProcessSpec spec;
  // `exit 1` stops at the first failed merge. Without it the shell would report only the status of
  // the last one.
  spec.argv = {
      "/bin/sh", "-c",
      "for b in" + branches +
          "; do git merge --no-ff \"$b\" -m \"chore: merge worktree branch $b\" || exit 1; "
          "done"};
  // git merges into the branch checked out here, which reset() has made the plan branch.
  spec.cwd = r.root().string();
  for (auto _ : state) {
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
    auto run =
        velkor::run_process_sync(spec, std::chrono::minutes(10), velkor::CancelToken::never());
    if (!run || !run->status.success()) state.SkipWithError("the shell loop failed");
  }
  r.check_merged();
}
BENCHMARK(BM_ShellMergeLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace worktree_merge_bench
}  // namespace
