// A plan of 50 independent tasks on a real repository, with scripted agents
// that finish at once (the coordinator answers "done" at its first turn):
// from start_plan_execution, the time until every task is running (each in
// its own worktree with its workflow execution started) — the figure to
// stay under is 15 s — and until the plan has ended with every task merged.
// In the same iteration, a shell script does the same git work one task
// after another (worktree add, status, merge into the plan branch,
// worktree remove, branch -D) on a repository of its own: the plan should
// take no longer (`vs_serial_script` at most 1). A second script takes,
// one task after another, the steps the engine must take besides: the
// start of a task's two agents, the look at the worktree and where its
// HEAD is before the auto-commit, the gitlinks of the merged work and the
// question whether the plan branch holds it, the look before the removal,
// git's own checked removal (which looks for changes first) and the
// question whether anything else reaches the branch before it goes
// (`vs_checked_script`).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/state.h"
#include "agent_stage.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "util/logging.h"
#include "util/process.h"
#include "util/runtime.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/session.h"

namespace velkor::workflow {
namespace {
namespace plan_run_bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 50;

template <typename T>
T await(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

void git(const fs::path& repo, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {"git", "-C", repo.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"},    {"GIT_CONFIG_GLOBAL", "/dev/null"},
              {"GIT_AUTHOR_NAME", "Bench"},    {"GIT_AUTHOR_EMAIL", "bench@velkor.invalid"},
              {"GIT_COMMITTER_NAME", "Bench"}, {"GIT_COMMITTER_EMAIL", "bench@velkor.invalid"},
              {"GIT_TERMINAL_PROMPT", "0"}};
  auto run = run_process_sync(spec, std::chrono::minutes(10), CancelToken::never());
  if (!run || !run->status.success()) {
    throw std::runtime_error("git " + args.front() + " failed: " + (run ? run->err : ""));
  }
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The plain git work of one task, in the task's worktree $w on its branch $b.
constexpr const char* kPlainTaskSteps =
    "  git worktree add -q \"$w\" -B \"$b\"\n"
    "  git -C \"$w\" status --porcelain >/dev/null\n"
    "  git merge -q --no-ff \"$b\" -m \"merge $b\"\n"
    "  git worktree remove --force \"$w\"\n"
    "  git branch -q -D \"$b\"\n";

// The same work with the engine's own looks and questions around it.
constexpr const char* kCheckedTaskSteps =
    "  git worktree add -q \"$w\" -b \"$b\" plan/Bench\n"
    "  sh -c true; sh -c true\n"
    "  git -C \"$w\" rev-parse --path-format=absolute --show-toplevel --git-dir "
    "--git-common-dir 'HEAD^{commit}' --symbolic-full-name HEAD >/dev/null\n"
    "  git -C \"$w\" status --porcelain -z --untracked-files=all --ignore-submodules=none "
    ">/dev/null\n"
    "  git merge -q --no-ff \"$b\" -m \"merge $b\"\n"
    "  git ls-tree -r -z \"$b\" >/dev/null\n"
    "  git merge-base --is-ancestor \"$b\" plan/Bench\n"
    "  git -C \"$w\" rev-parse --path-format=absolute --show-toplevel --git-dir "
    "--git-common-dir 'HEAD^{commit}' --symbolic-full-name HEAD >/dev/null\n"
    "  git worktree remove \"$w\"\n"
    "  git for-each-ref --contains \"$b\" refs/heads/ refs/velkor-backup/ >/dev/null\n"
    "  git branch -q -D \"$b\"\n";

// `task_steps` done for each task one after another by a shell script in a
// repository of its own under `stage` (made on main with one commit); its
// time in seconds.
double serial_script_seconds(const fs::path& stage, const std::string& name,
                             const char* task_steps) {
  const fs::path repo = stage / name / "work";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  std::ofstream(repo / "README.md") << "bench\n";
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "initial"});
  const fs::path script = repo.parent_path() / "serial.sh";
  std::ofstream(script) << "set -e\ncd \"$1\"\n"
                           "git branch plan/Bench main\ngit checkout -q plan/Bench\n"
                           "i=0\nwhile [ $i -lt "
                        << kTasks
                        << " ]; do\n"
                           "  w=worktrees/Bench/task_t$i; b=worktree/Bench/task_t$i\n"
                        << task_steps
                        << "  i=$((i + 1))\n"
                           "done\n";
  ProcessSpec spec;
  spec.argv = {"/bin/sh", script.string(), repo.string()};
  const auto t0 = Clock::now();
  auto run = run_process_sync(spec, std::chrono::minutes(10), CancelToken::never());
  const double took = seconds_since(t0);
  if (!run || !run->status.success()) {
    throw std::runtime_error("the serial script failed: " + (run ? run->err : ""));
  }
  return took;
}

void BM_FiftyTaskPlanStart(benchmark::State& state) {
  log::set_filter(log::Filter::parse("error"));
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@velkor.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@velkor.invalid", 1);
  Runtime runtime(RuntimeOptions{4, 0, 2});
  std::vector<double> all_running_s;
  std::vector<double> ended_s;
  std::vector<double> script_s;
  std::vector<double> checked_s;
  for (auto _ : state) {
    state.PauseTiming();
    bench::AgentStage stage("plan-bench");
    stage.agent("co-ordinator", "NEXT_AGENT: done");
    stage.agent("developer", "Done.");
    const fs::path repo = stage.dir / "work";
    git(repo, {"init", "-q", "-b", "main"});
    std::ofstream(repo / "README.md") << "bench\n";
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "initial"});
    std::vector<model::TaskDefinition> tasks;
    for (int i = 0; i < kTasks; ++i) {
      model::TaskDefinition d;
      d.id = "t" + std::to_string(i);
      d.title = "Task " + d.id;
      d.agents = {model::AgentType::developer()};
      tasks.push_back(std::move(d));
    }
    base::DaemonEventBroadcast events(base::kDaemonEventCapacity);
    base::EventSink sink = base::EventSink::daemon(events);
    acp::AcpState acp;
    auto orch = std::make_shared<WorkflowOrchestrator>(
        sink, acp, stage.dir / "agents", std::make_shared<EventRouter>(EventRouter{sink}),
        std::make_shared<SessionManager>());
    auto id = await(runtime, orch->create_plan_execution((stage.dir / "plan" / "plan.md").string(),
                                                         "Bench", repo.string(), tasks,
                                                         std::string("main"), std::nullopt));
    if (!id) {
      state.SkipWithError(id.error().c_str());
      return;
    }
    state.ResumeTiming();

    const auto t0 = Clock::now();
    auto started = await(runtime, orch->start_plan_execution(*id));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    double all_running = -1;
    for (;;) {
      auto plan = await(runtime, orch->plan_store->get_plan(*id));
      int launched = 0;
      for (const auto& [task_id, task] : plan->tasks) {
        if (task.workflow_execution_id) ++launched;
      }
      if (all_running < 0 && launched == kTasks) all_running = seconds_since(t0);
      if (plan->status != model::ExecutionStatus::Running) break;
      if (seconds_since(t0) > 300) {
        state.SkipWithError("the plan did not end within 300 s");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ended_s.push_back(seconds_since(t0));
    all_running_s.push_back(all_running);
    state.PauseTiming();
    orch.reset();
    script_s.push_back(serial_script_seconds(stage.dir, "serial", kPlainTaskSteps));
    checked_s.push_back(serial_script_seconds(stage.dir, "checked", kCheckedTaskSteps));
    state.ResumeTiming();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["all_running_s"] = median(all_running_s);
  state.counters["plan_ended_s"] = median(ended_s);
  state.counters["serial_script_s"] = median(script_s);
  state.counters["vs_serial_script"] = median(ended_s) / median(script_s);
  state.counters["checked_script_s"] = median(checked_s);
  state.counters["vs_checked_script"] = median(ended_s) / median(checked_s);
  log::set_filter(log::Filter::parse("info"));
}
BENCHMARK(BM_FiftyTaskPlanStart)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace plan_run_bench
}  // namespace
}  // namespace velkor::workflow
