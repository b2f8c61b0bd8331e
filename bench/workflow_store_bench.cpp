// get_execution of a workflow execution whose task holds 10,000
// conversation lines: the copy handed out shares the lines, so the figure
// to reach is well under a millisecond.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "workflow/task_execution_store.h"

namespace velkor::workflow {
namespace {
namespace workflow_store_bench {

// Drives one coroutine to its end on the caller's io_context and returns its value. An exception
// thrown inside `op` travels through the future and is rethrown by get().
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto result = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  // run() leaves the context stopped once it is out of work, and a stopped context returns at once
  // from the next run(). Without this, the second call on the same `io` would wait in get() for
  // ever.
  io.restart();
  io.run();
  return result.get();
}

void BM_GetExecutionWith10000Entries(benchmark::State& state) {
  boost::asio::io_context io;
  TaskExecutionStore store;
  const std::string exec = "exec-bench";
  const std::string task_id = "t1";
  (void)run(io, store.create_execution(exec, "Bench"));
  (void)run(io, store.add_task(
                    exec, model::TaskExecution::create({.id = task_id,
                                                        .title = "Task",
                                                        .agents = {model::AgentType::developer(),
                                                                   model::AgentType::tester()}})));
  // Filled before the timed loop, so this cost stays out of the figure. Odd `i` is added under the
  // developer, even `i` under the tester: 5,000 lines each.
  for (int i = 0; i < 10'000; ++i) {
    model::ConversationEntry entry{"entry-" + std::to_string(i),
                                   now_utc(),
                                   model::ConversationEntryType::AgentThinking,
                                   model::AgentType::developer(),
                                   std::string(200, 'x'),
                                   std::nullopt};
    (void)run(io,
              store.add_conversation_entry(
                  exec, task_id, i % 2 ? model::AgentType::developer() : model::AgentType::tester(),
                  std::move(entry)));
  }
  // Each pass times the spawn and the run of the context along with the copy, and the copy's
  // destruction too.
  for (auto _ : state) {
    auto copy = run(io, store.get_execution(exec));
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_GetExecutionWith10000Entries)->Unit(benchmark::kMicrosecond);

}  // namespace workflow_store_bench
}  // namespace
}  // namespace velkor::workflow
