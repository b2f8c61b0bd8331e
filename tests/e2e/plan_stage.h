// What the end-to-end runs share: a plan folder "Shop" whose tasks.json
// holds six tasks in three phases (a diamond a -> c, d -> e, and two tasks
// f and g that both write shared.txt, so that the second merge conflicts and
// the resolver agent settles it), the scripted agents' launch scripts, the
// test's own log of stages, and small readers of what a run leaves.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_table.h"
#include "support/run_binary.h"
#include "support/test_agents.h"
#include "support/ui_driver.h"
#include "test_build_paths.h"

namespace velkor::test::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

struct ShopTask {
  std::string phase;
  std::string id;
  std::vector<std::string> depends_on;
  std::vector<std::string> agents;
};

inline const std::vector<ShopTask>& shop_tasks() {
  static const std::vector<ShopTask> tasks = {
      {"one", "a", {}, {"developer"}},
      {"one", "f", {}, {"developer", "Resolver"}},
      {"one", "g", {}, {"developer", "Resolver"}},
      {"two", "c", {"a"}, {"developer"}},
      {"two", "d", {"a"}, {"developer"}},
      {"three", "e", {"c", "d"}, {"developer"}},
  };
  return tasks;
}

// tasks.json as the user wrote it.
inline json shop_tasks_json() {
  json phases = json::array();
  for (const auto& row : shop_tasks()) {
    if (phases.empty() || phases.back()["name"] != row.phase) {
      phases.push_back({{"name", row.phase}, {"tasks", json::array()}});
    }
    phases.back()["tasks"].push_back({{"id", row.id},
                                      {"title", "Task " + row.id},
                                      {"description", "Write task_" + row.id + ".txt"},
                                      {"agents", row.agents},
                                      {"depends_on", row.depends_on}});
  }
  return {{"title", "Shop"}, {"phases", phases}};
}

// The plan's tasks as the UI passes them to create_plan_execution: the
// phases of the tasks.json text, flattened.
inline json tasks_of(const std::string& text) {
  json out = json::array();
  const json file = json::parse(text);
  for (const auto& phase : file["phases"]) {
    for (const auto& task : phase["tasks"]) out.push_back(task);
  }
  return out;
}

// One line per stage with its duration, in the test's own output.
class StageLog {
 public:
  explicit StageLog(std::string run)
      : run_(std::move(run)), begun_(std::chrono::steady_clock::now()), last_(begun_) {}
  void mark(const std::string& stage) {
    const auto now = std::chrono::steady_clock::now();
    std::cout << "[e2e] " << run_ << " " << stage << ": " << ms(now - last_) << " ms" << std::endl;
    last_ = now;
  }
  std::int64_t total() {
    const std::int64_t all = ms(std::chrono::steady_clock::now() - begun_);
    std::cout << "[e2e] " << run_ << " total: " << all << " ms" << std::endl;
    return all;
  }

 private:
  static std::int64_t ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  std::string run_;
  std::chrono::steady_clock::time_point begun_, last_;
};

struct AgentScripts {
  fs::path developer, resolver, coordinator;
  fs::path resolver_log;
};

inline fs::path write_script(const fs::path& path, const std::string& agent,
                             const std::map<std::string, std::string>& env) {
  std::ofstream out(path);
  out << "#!/bin/sh\nexec env";
  for (const auto& [k, v] : env) out << " '" << k << "=" << v << "'";
  out << " '" << *node_path() << "' '" << scripted_agent(agent).string() << "' \"$@\"\n";
  out.close();
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

// The three agents' launch scripts in `dir`. The developer writes
// task_<id>.txt (and shared.txt in task_f and task_g) and, when `hold` is
// given, waits before each prompt until that file exists. The co-ordinator
// gives `answers` in turn: by default Developer, then Resolver (refused on
// the tasks without one), then done.
inline AgentScripts write_agent_scripts(const fs::path& dir, const fs::path& hold,
                                        std::map<std::string, std::string> developer_env = {},
                                        const json& answers = {"NEXT_AGENT: Developer",
                                                               "NEXT_AGENT: Resolver",
                                                               "NEXT_AGENT: done"},
                                        std::map<std::string, std::string> resolver_env = {}) {
  fs::create_directories(dir);
  AgentScripts s;
  s.resolver_log = dir / "resolver.log";
  developer_env["WORK_AGENT_NAME"] = "Developer";
  developer_env["WORK_AGENT_FILE"] = "{dir}.txt";
  developer_env["WORK_AGENT_SHARED"] = "task_f,task_g";
  if (!hold.empty()) developer_env["WORK_AGENT_WAIT"] = hold.string();
  s.developer = write_script(dir / "developer.sh", "work_agent.mjs", developer_env);
  resolver_env["RESOLVER_LOG"] = s.resolver_log.string();
  s.resolver = write_script(dir / "resolver.sh", "resolver_agent.mjs", resolver_env);
  std::ofstream(dir / "answers.json") << answers.dump();
  s.coordinator = write_script(dir / "coordinator.sh", "coordinator_agent.mjs",
                               {{"COORDINATOR_ANSWERS", (dir / "answers.json").string()}});
  return s;
}

// agent_create's arguments for the three agents, in the user's global
// agents folder.
inline std::vector<json> agent_create_args(const AgentScripts& s, const std::string& project) {
  auto one = [&](const std::string& name, const fs::path& bin) {
    return json{{"name", name},           {"description", name + " of the end-to-end run"},
                {"model", "scripted"},    {"binName", bin.string()},
                {"projectPath", project}, {"scope", "global"}};
  };
  return {one("Developer", s.developer), one("Resolver", s.resolver),
          one("Co-ordinator", s.coordinator)};
}

// The workflow events among the page's events, each {"type", "data"}.
inline std::vector<json> workflow_events(const std::vector<UiDriver::Event>& events) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e.name != "workflow-events" || !e.payload.is_array()) continue;
    for (const auto& item : e.payload) out.push_back(item);
  }
  return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Process ids of scripted agents (node running a script of tests/support/agents)
// that descend from this process.
inline std::vector<int> agent_processes() {
  return processes_below(
      ::getpid(), [](const ProcessRow& row) { return argv_holds(row, VELKOR_TEST_AGENTS_DIR); });
}

// git in `dir`, without the user's configuration; throws with its output.
inline std::string git_in(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  BinaryRun r = run_process(argv, {{"GIT_CONFIG_NOSYSTEM", "1"}}, {});
  if (r.status != 0) throw std::runtime_error("git failed: " + r.err + r.out);
  return r.out;
}

}  // namespace velkor::test::e2e
