// One edit of a plan's tasks.json of about 150 KB (300 tasks in 6 phases,
// each with a description, sessions and usage), as the plan controller
// makes them while tasks launch and finish: the status of one task written
// through the editor (read, parse, set, write atomically in the written
// form). Beside it, in the same run, the floor: the same file read, parsed,
// dumped and written back with no lock and no rename.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "workflow/tasks_json.h"

namespace {
namespace tasks_json_bench {

namespace fs = std::filesystem;

class PlanFolder {
 public:
  PlanFolder() {
    std::string pattern = (fs::temp_directory_path() / "velkor-tjbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    nlohmann::json root = {{"status", "running"}, {"phases", nlohmann::json::array()}};
    for (int p = 0; p < 6; ++p) {
      nlohmann::json phase = {{"name", "Phase " + std::to_string(p)},
                              {"tasks", nlohmann::json::array()}};
      for (int t = 0; t < 50; ++t) {
        const std::string id = "p" + std::to_string(p) + "-t" + std::to_string(t);
        phase["tasks"].push_back({
            {"id", id},
            {"title", "Task " + id},
            {"description", std::string(30, 'd')},
            {"agent", {"developer", "tester"}},
            {"depends_on", {"p0-t0"}},
            {"status", "pending"},
            {"sessions", {{"coordinator", "sess-" + id}, {"developer", "sess-d-" + id}}},
            {"usage", {{"coordinator", {{"inputTokens", 1234}, {"outputTokens", 567}}}}},
        });
      }
      root["phases"].push_back(phase);
    }
    std::ofstream(file(), std::ios::binary) << root.dump(2);
  }
  ~PlanFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path file() const { return root_ / "tasks.json"; }
  std::string plan() const { return (root_ / "plan.md").string(); }

 private:
  fs::path root_;
};

void BM_TasksJsonStatusEdit(benchmark::State& state) {
  PlanFolder folder;
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(folder.file()));
  int n = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    const std::string status = (n++ % 2) ? "running" : "completed";
    auto done = boost::asio::co_spawn(
        io, velkor::workflow::persist_task_status(folder.plan(), "p3-t25", status),
        boost::asio::use_future);
    io.run();
    done.get();
  }
}
BENCHMARK(BM_TasksJsonStatusEdit)->Unit(benchmark::kMillisecond);

void BM_TasksJsonFloorReadParseDumpWrite(benchmark::State& state) {
  PlanFolder folder;
  for (auto _ : state) {
    std::ifstream in(folder.file(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto value = nlohmann::json::parse(buffer.str());
    value["phases"][3]["tasks"][25]["status"] = "completed";
    std::ofstream(folder.file(), std::ios::binary | std::ios::trunc) << value.dump(2);
  }
}
BENCHMARK(BM_TasksJsonFloorReadParseDumpWrite)->Unit(benchmark::kMillisecond);

}  // namespace tasks_json_bench
}  // namespace
