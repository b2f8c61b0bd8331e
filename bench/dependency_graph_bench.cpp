// Building and cycle-checking the dependency graph of 10,000 tasks (figure to
// reach: under 10 ms), for a long chain and for a wide layered graph.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "workflow/dependencies.h"

namespace velkor::workflow {
namespace {
namespace dependency_graph_bench {

constexpr int kTasks = 10'000;

std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "t%05d", i);
  return buf;
}

std::map<std::string, model::TaskExecution> chain() {
  std::map<std::string, model::TaskExecution> tasks;
  for (int i = 0; i < kTasks; ++i) {
    std::vector<std::string> deps;
    if (i + 1 < kTasks) deps.push_back(id_of(i + 1));
    tasks.emplace(id_of(i),
                  model::TaskExecution::create({.id = id_of(i), .depends_on = std::move(deps)}));
  }
  return tasks;
}

// 100 layers of 100 tasks; every task depends on three tasks of the layer
// below.
std::map<std::string, model::TaskExecution> layers() {
  std::map<std::string, model::TaskExecution> tasks;
  for (int i = 0; i < kTasks; ++i) {
    std::vector<std::string> deps;
    if (i >= 100) {
      for (int k = 0; k < 3; ++k) deps.push_back(id_of(i - 100 + (i * 7 + k * 31) % 100 - i % 100));
    }
    tasks.emplace(id_of(i),
                  model::TaskExecution::create({.id = id_of(i), .depends_on = std::move(deps)}));
  }
  return tasks;
}

void BM_BuildGraph(benchmark::State& state, std::map<std::string, model::TaskExecution> (*make)()) {
  auto tasks = make();
  for (auto _ : state) {
    DependencyGraph graph;
    auto built = graph.build_graph(tasks);
    if (!built) state.SkipWithError(built.error().c_str());
    benchmark::DoNotOptimize(graph);
  }
}
BENCHMARK_CAPTURE(BM_BuildGraph, chain_10000, chain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildGraph, layers_10000, layers)->Unit(benchmark::kMillisecond);

}  // namespace dependency_graph_bench
}  // namespace
}  // namespace velkor::workflow
