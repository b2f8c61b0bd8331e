// The task runner under load:
// - the coordinator loop's own work per round (prompts, parsing, store
//   updates, conversation records, events, summaries), without the agents'
//   turns: a loop of 32 rounds against fast scripted agents
//   (fast_reply_agent.sh answers every prompt at once), minus the same 64
//   turns taken alone on the same sessions. The figure to stay under is
//   5 ms per round;
// - chunk fan-out: message chunks published on the ACP stream broadcast at
//   a fixed rate reaching 50 subscribers (each filtering by session key, as
//   a turn does); every subscriber must get every chunk, without a lag
//   error, at 10,000 chunks per second and twice that (on four workers of
//   a shared machine the ceiling lies between 20,000 and 40,000).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/state.h"
#include "agent_stage.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "util/logging.h"
#include "util/runtime.h"
#include "workflow/agent_turn.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/session.h"
#include "workflow/task_routing.h"

namespace velkor::workflow {
namespace {
namespace coordinator_loop_bench {

agents::AgentFullConfig bench_agent(std::string bin) {
  agents::AgentFullConfig config;
  config.system_prompt = "You work.";
  config.bin_name = std::move(bin);
  return config;
}

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <typename T>
T await(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The stage: HOME, the agents, the plan folder with one task.
struct Stage : bench::AgentStage {
  Stage() : AgentStage("loop-bench") {
    std::ofstream(dir / "plan" / "plan.md") << "# Plan\nOne task.\n";
    std::ofstream(dir / "plan" / "tasks.json") << R"({"phases": [{"tasks": [{"id": "t1"}]}]})";
    agent("co-ordinator", "NEXT_AGENT: Developer");
    agent("developer", "Changed the file.\\nSUMMARY: changed the file");
  }
};

void BM_CoordinatorLoopOverheadPerRound(benchmark::State& state) {
  log::set_filter(log::Filter::parse("warn"));
  Stage stage;
  Runtime runtime(RuntimeOptions{4, 0, 2});
  base::DaemonEventBroadcast events(base::kDaemonEventCapacity);
  base::EventSink sink = base::EventSink::daemon(events);
  acp::AcpState acp;
  auto orch = std::make_shared<WorkflowOrchestrator>(
      sink, acp, stage.dir / "agents", std::make_shared<EventRouter>(EventRouter{sink}),
      std::make_shared<SessionManager>());

  const std::string exec = "exec-bench";
  auto plan = model::PlanExecution::create("plan-bench", (stage.dir / "plan" / "plan.md").string(),
                                           "Plan", (stage.dir / "work").string());
  model::PlanTask task;
  task.task_id = "t1";
  plan.tasks["t1"] = task;
  (void)await(runtime, orch->plan_store->create_plan(plan));
  (void)await(runtime, orch->plan_store->set_workflow_for_task("plan-bench", "t1", exec));
  (void)await(runtime, orch->task_store->create_execution(exec, "Plan"));
  (void)await(
      runtime,
      orch->task_store->add_task(
          exec, model::TaskExecution::create({.id = "t1",
                                              .title = "Change the file",
                                              .description = "Any change.",
                                              .agents = {model::AgentType::custom("Coordinator"),
                                                         model::AgentType::developer()}})));

  // Sessions started (and kept) by a first, untimed run.
  auto first = await(runtime, orch->run_coordinator_loop(exec, "t1"));
  if (first || first.error().message != "Coordinator did not return 'done' within 32 rounds") {
    state.SkipWithError(first ? "the loop ended early" : first.error().message.c_str());
    return;
  }

  const std::string coordinator_key = "workflow-" + exec + "-t1-coordinator";
  const std::string developer_key = "workflow-" + exec + "-t1-developer";
  const std::string bin_c = (stage.dir / "run-co-ordinator.sh").string();
  const std::string bin_d = (stage.dir / "run-developer.sh").string();
  const std::string cwd = (stage.dir / "work").string();
  const std::vector<std::string> names = {"Developer"};
  // The 64 turns of a loop alone, with prompts of the loop's sizes.
  auto bare_turns = [&]() -> asio::awaitable<void> {
    std::vector<StepSummary> summaries;
    for (int round = 0; round < 32; ++round) {
      std::string ask = build_coordinator_prompt("Change the file", "Any change.", names, summaries,
                                                 "# Plan\nOne task.\n");
      auto c = run_acp_turn(AcpTurnRequest{.session_key = coordinator_key,
                                           .cwd = cwd,
                                           .prompt = std::move(ask),
                                           .agent = bench_agent(bin_c)},
                            acp, sink, std::make_shared<acp::RealAcpRunner>());
      (void)co_await std::move(c);
      std::string work = build_agent_prompt("Change the file", "Any change.", summaries,
                                            "# Plan\nOne task.\n", "Developer");
      auto d = run_acp_turn(AcpTurnRequest{.session_key = developer_key,
                                           .cwd = cwd,
                                           .prompt = std::move(work),
                                           .agent = bench_agent(bin_d)},
                            acp, sink, std::make_shared<acp::RealAcpRunner>());
      (void)co_await std::move(d);
      summaries.push_back(StepSummary{"Developer", "changed the file"});
    }
  };

  // Loop and bare turns alternate in order, and the per-iteration
  // differences are taken at their median: the turns' own spread on a busy
  // machine is larger than the figure sought.
  std::vector<double> loop_ms;
  std::vector<double> turns_ms;
  std::vector<double> overhead_ms;
  bool loop_first = true;
  for (auto _ : state) {
    double loop = 0;
    double turns = 0;
    for (int pass = 0; pass < 2; ++pass) {
      const auto t0 = Clock::now();
      if ((pass == 0) == loop_first) {
        auto r = await(runtime, orch->run_coordinator_loop(exec, "t1"));
        benchmark::DoNotOptimize(r);
        loop = ms_between(t0, Clock::now()) / 32;
      } else {
        await(runtime, bare_turns());
        turns = ms_between(t0, Clock::now()) / 32;
      }
    }
    loop_first = !loop_first;
    loop_ms.push_back(loop);
    turns_ms.push_back(turns);
    overhead_ms.push_back(loop - turns);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["round_ms"] = median(loop_ms);
  state.counters["turns_ms_per_round"] = median(turns_ms);
  state.counters["overhead_ms_per_round"] = median(overhead_ms);
  log::set_filter(log::Filter::parse("info"));
}
BENCHMARK(BM_CoordinatorLoopOverheadPerRound)
    ->Iterations(21)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Chunks of one session published at `rate` per second for one second,
// read by 50 subscribers on the runtime's workers.
void BM_ChunkFanOutToFiftySubscribers(benchmark::State& state) {
  constexpr int kSubscribers = 50;
  const int rate = static_cast<int>(state.range(0));
  const int total = rate;  // one second's worth
  constexpr int kBatch = 50;
  Runtime runtime(RuntimeOptions{4, 0, 2});
  std::uint64_t lag_errors = 0;
  double delivered_per_s = 0;

  for (auto _ : state) {
    acp::AcpState acp;
    std::atomic<int> finished{0};
    std::atomic<std::uint64_t> lagged{0};
    std::vector<BroadcastReceiver<acp::AcpStreamEvent>> receivers;
    for (int i = 0; i < kSubscribers; ++i) receivers.push_back(acp.stream_tx.subscribe());
    for (auto& rx : receivers) {
      asio::co_spawn(
          runtime.executor(),
          [&rx, &finished, &lagged, total]() -> asio::awaitable<void> {
            int got = 0;
            while (got < total) {
              auto next = rx.recv_shared();
              auto r = co_await std::move(next);
              if (auto* value = std::get_if<0>(&r)) {
                auto* chunk = std::get_if<acp::AcpStreamChunk>(value->get());
                if (chunk && chunk->session_key == "workflow-e-t-developer") ++got;
              } else {
                lagged.fetch_add(1);
                break;
              }
            }
            finished.fetch_add(1);
          },
          asio::detached);
    }
    const std::string text(48, 'x');
    const auto start = Clock::now();
    const auto step = std::chrono::nanoseconds(1'000'000'000LL * kBatch / rate);
    auto due = start;
    for (int sent = 0; sent < total;) {
      for (int i = 0; i < kBatch && sent < total; ++i, ++sent) {
        acp.stream_tx.send(acp::AcpStreamChunk{"workflow-e-t-developer", text, false});
      }
      due += step;
      std::this_thread::sleep_until(due);
    }
    while (finished.load() < kSubscribers)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    delivered_per_s += total / seconds;
    lag_errors += lagged.load();
  }
  state.counters["delivered_chunks_per_s"] = delivered_per_s / state.iterations();
  state.counters["lag_errors"] = static_cast<double>(lag_errors);
  if (lag_errors) {
    state.SkipWithError((std::to_string(lag_errors) + " subscriber(s) fell behind").c_str());
  }
}
BENCHMARK(BM_ChunkFanOutToFiftySubscribers)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace coordinator_loop_bench
}  // namespace
}  // namespace velkor::workflow
