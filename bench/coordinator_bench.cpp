// The routing step apart from the coordinator's own turn, for a last-turn
// file of about 1 MB: reading and parsing the file, the digest, the context
// packet, the reading of the answer and the hand-off text. The figure to
// stay under is 5 ms.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "acp/handoff.h"
#include "acp/last_turn.h"
#include "acp/routing.h"
#include "acp/state.h"

namespace velkor::acp {
namespace {
namespace coordinator_bench {

namespace fs = std::filesystem;
using nlohmann::json;

// A last-turn document of about 1 MB: a long final message (with some
// multi-byte text), many modified files and plan entries.
json big_last_turn() {
  std::string message;
  while (message.size() < 800'000) {
    message += "Implemented the parser change and ran the suite; all green. Détails: ça marche. ";
  }
  json files = json::array();
  for (int i = 0; i < 3000; ++i) {
    files.push_back({{"path", "src/module_" + std::to_string(i) + "/file.cpp"}, {"size", i}});
  }
  json plan = json::array();
  for (int i = 0; i < 1500; ++i) {
    plan.push_back({{"content", "Step " + std::to_string(i) + " of the plan, with some words"},
                    {"status", i % 3 ? "completed" : "pending"}});
  }
  return {{"status", "completed"},
          {"assistantMessage", message},
          {"userMessage", "Context from previous agent (a):\nx\n\nOriginal request: Build it"},
          {"modifiedFiles", files},
          {"planEntries", plan}};
}

void BM_RoutingStepWithoutTheCoordinatorTurn(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = pattern;
  const fs::path file = dir / ".claude" / "last_turn" / (sanitize_key("main:dev") + ".json");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << big_last_turn().dump();
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));

  const std::vector<json> team = {
      {{"id", "planner"}, {"name", "Planner"}, {"description", "Plans the work"}},
      {{"id", "dev"}, {"name", "Developer"}, {"description", "Writes code"}},
      {{"id", "tester"}, {"name", "Tester"}, {"description", "Tests the change"}},
      {{"id", "reviewer"}, {"name", "Reviewer"}, {"description", "Reviews the change"}}};
  const std::string answer = "I think the Tester should go next.\nNEXT_AGENTS: tester, reviewer";
  AcpState acp;
  for (auto _ : state) {
    AvailableAgents agents = read_available_agents(team);
    RoutingContext context = prepare_routing(dir.string(), "main:dev", "", "dev", agents.list_text);
    RouteDecision decision = read_decision(answer, agents.ids, "dev", context.empty_turn);
    std::string message =
        build_handoff(acp, "main", decision.agent_id, "dev", context.digest, context.request);
    benchmark::DoNotOptimize(context.packet.data());
    benchmark::DoNotOptimize(message.data());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RoutingStepWithoutTheCoordinatorTurn)->Unit(benchmark::kMillisecond);

}  // namespace coordinator_bench
}  // namespace
}  // namespace velkor::acp
