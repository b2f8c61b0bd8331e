// Task worktree creation and removal on a generated repository of 5,000
// committed files, next to the plain git commands that do the core of the
// same work, in the same run:
//   create_worktree  vs  git worktree add <path> -B <branch>
//   remove_worktree  vs  git worktree remove --force <path> + git branch -D <branch>
//                    and git worktree remove <path> + git branch -D <branch>, the
//                    removal with git's own check for changes (`checked_ms`)
// Each iteration sets up (or tears down) the other half untimed. A worktree
// to remove is one as a task leaves it: git has looked at it once (the
// task's check runs `git status` there), so its index holds the files' stat
// data. (Right after a checkout every entry is racily clean, and stays so
// for git until a status runs in a later second than the checkout: until
// then each status reads all 5,000 files.)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "git/worktree_manager.h"
#include "util/process.h"

namespace {
namespace worktree_bench {

namespace fs = std::filesystem;
using velkor::git::create_worktree;
using velkor::git::remove_worktree;

void git(const fs::path& repo, std::vector<std::string> args) {
  velkor::ProcessSpec spec;
  spec.argv = {"git", "-C", repo.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"},    {"GIT_CONFIG_GLOBAL", "/dev/null"},
              {"GIT_AUTHOR_NAME", "Bench"},    {"GIT_AUTHOR_EMAIL", "bench@velkor.invalid"},
              {"GIT_COMMITTER_NAME", "Bench"}, {"GIT_COMMITTER_EMAIL", "bench@velkor.invalid"},
              {"GIT_TERMINAL_PROMPT", "0"}};
  auto run = velkor::run_process_sync(spec, std::chrono::minutes(10), velkor::CancelToken::never());
  if (!run || !run->status.success()) {
    throw std::runtime_error("git " + args.front() + " failed: " + (run ? run->err : ""));
  }
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// 50 folders of 100 files, committed; the .gitignore already holds the
// system's entries, as after a first creation.
class Repo {
 public:
  Repo() {
    std::string pattern = (fs::temp_directory_path() / "velkor-wtbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    git(root_, {"init", "-q", "-b", "main"});
    for (int a = 0; a < 50; ++a) {
      fs::path dir = root_ / ("module" + std::to_string(a));
      fs::create_directories(dir);
      for (int b = 0; b < 100; ++b) {
        std::ofstream(dir / ("file" + std::to_string(b) + ".txt"))
            << "module " << a << " file " << b << "\n";
      }
    }
    std::ofstream(root_ / ".gitignore")
        << "worktrees/\n.claude/settings.local.json\n.velkordrom/\n";
    git(root_, {"add", "-A"});
    git(root_, {"commit", "-q", "-m", "files"});
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path worktree() const { return root_ / "worktrees" / "bench" / "task_t"; }
  std::string branch() const { return "worktree/bench/task_t"; }

  void plain_add() { git(root_, {"worktree", "add", "-q", worktree().string(), "-B", branch()}); }
  // A worktree as a task leaves it, after its check.
  void task_worktree() {
    plain_add();
    const auto checked_out = std::chrono::system_clock::now();
    while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) <=
           std::chrono::floor<std::chrono::seconds>(checked_out)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    git(worktree(), {"status", "--porcelain"});
  }
  void plain_remove(bool checked = false) {
    if (checked) {
      git(root_, {"worktree", "remove", worktree().string()});
    } else {
      git(root_, {"worktree", "remove", "--force", worktree().string()});
    }
    git(root_, {"branch", "-D", branch()});
    std::error_code ec;
    fs::remove_all(root_ / "worktrees", ec);
  }

 private:
  fs::path root_;
};

Repo& repo() {
  static Repo instance;
  return instance;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The machine is shared, so its load drifts over a run: each iteration
// times the engine and plain git back to back (in alternating order), and
// the counters give both means and their ratio. The iteration time is the
// engine's.
void report(benchmark::State& state, double engine_ms, double git_ms) {
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engine_ms / n;
  state.counters["git_ms"] = git_ms / n;
  state.counters["ratio"] = engine_ms / git_ms;
}

// Times `engine` (which sets the iteration time itself) and `plain` in
// alternating order, so that neither always runs on a warmer cache.
template <typename Engine, typename Plain>
void alternate(benchmark::State& state, Engine engine, Plain plain) {
  bool engine_first = true;
  for (auto _ : state) {
    if (engine_first) {
      engine();
      plain();
    } else {
      plain();
      engine();
    }
    engine_first = !engine_first;
  }
}

void BM_Create(benchmark::State& state) {
  Repo& r = repo();
  double engine_ms = 0, git_ms = 0;
  alternate(
      state,
      [&] {
        const auto start = Clock::now();
        auto created = run(create_worktree(r.root(), "t", "bench", std::nullopt));
        const double took = ms_since(start);
        if (!created) throw std::runtime_error(created.error());
        engine_ms += took;
        state.SetIterationTime(took / 1000);
        r.plain_remove();
      },
      [&] {
        const auto start = Clock::now();
        r.plain_add();
        git_ms += ms_since(start);
        r.plain_remove();
      });
  report(state, engine_ms, git_ms);
}
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

void BM_Remove(benchmark::State& state) {
  Repo& r = repo();
  double engine_ms = 0, git_ms = 0, checked_ms = 0;
  alternate(
      state,
      [&] {
        r.task_worktree();
        const auto start = Clock::now();
        auto removed = run(remove_worktree(r.root(), "t", r.worktree()));
        const double took = ms_since(start);
        if (!removed) throw std::runtime_error(removed.error());
        engine_ms += took;
        state.SetIterationTime(took / 1000);
      },
      [&] {
        r.task_worktree();
        const auto start = Clock::now();
        r.plain_remove();
        git_ms += ms_since(start);
        r.task_worktree();
        const auto checked_start = Clock::now();
        r.plain_remove(true);
        checked_ms += ms_since(checked_start);
      });
  report(state, engine_ms, git_ms);
  state.counters["checked_ms"] = checked_ms / static_cast<double>(state.iterations());
  state.counters["ratio_to_checked"] = engine_ms / checked_ms;
}
BENCHMARK(BM_Remove)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace worktree_bench
}  // namespace
