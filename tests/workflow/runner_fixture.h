// A stage for the task runner's tests against real agent programs: a
// predefined agents directory whose agent files launch scripted node agents
// (tests/support/agents/coordinator_agent.mjs answers from a script of replies,
// tests/support/agents/work_agent.mjs edits work.txt and commits it), the
// orchestrator over the harness's session registry with a daemon sink whose
// events the test reads.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/session_harness.h"
#include "git/git_engine_fixture.h"
#include "util/logging.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/session.h"

namespace velkor::test {

using AgentEnv = std::map<std::string, std::string>;

// Log lines are read through the engine tests' capture.
using git::test_support::LogCapture;

class RunnerStage {
 public:
  RunnerStage() {
    std::filesystem::create_directories(agents_dir);
    set_coordinator_answers(nlohmann::json::array({"NEXT_AGENT: done"}));
    write_agent_file("co-ordinator", script("coordinator", "coordinator_agent.mjs",
                                            {{"COORDINATOR_ANSWERS", answers_file.string()},
                                             {"COORDINATOR_LOG", coordinator_log.string()}}));
  }
  ~RunnerStage() { orchestrator.reset(); }

  // The orchestrator, built on first use (after the test has set the
  // session registry up as it likes).
  std::shared_ptr<workflow::WorkflowOrchestrator> orch() {
    if (!orchestrator) {
      orchestrator = std::make_shared<workflow::WorkflowOrchestrator>(
          h.sink, *h.acp, agents_dir,
          std::make_shared<workflow::EventRouter>(workflow::EventRouter{h.sink}),
          std::make_shared<workflow::SessionManager>());
    }
    return orchestrator;
  }

  // A runnable program: `node tests/support/agents/<file>` with `env` set.
  std::string script(const std::string& name, const std::string& file, const AgentEnv& env) {
    auto path = h.dir / ("run-" + name + ".sh");
    std::ofstream out(path);
    out << "#!/bin/sh\nexec env";
    for (const auto& [k, v] : env) out << " '" << k << "=" << v << "'";
    out << " '" << *node_path() << "' '" << scripted_agent(file).string() << "' \"$@\"\n";
    out.close();
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  void write_agent_file(const std::string& slug, const std::string& bin,
                        const std::filesystem::path& dir = {}) {
    std::ofstream(((dir.empty() ? agents_dir : dir) / (slug + ".md")))
        << "---\nname: " << slug << "\nbin_name: " << bin << "\n---\nYou are " << slug << ".\n";
  }

  // A working agent named `slug` that signs with `name` and logs its
  // prompts to work_log.
  void add_worker(const std::string& slug, const std::string& name, AgentEnv env = {}) {
    env["WORK_AGENT_NAME"] = name;
    env["WORK_AGENT_LOG"] = work_log.string();
    write_agent_file(slug, script(slug, "work_agent.mjs", env));
  }

  void set_coordinator_answers(const nlohmann::json& answers) {
    std::ofstream(answers_file) << answers.dump();
  }

  static std::vector<nlohmann::json> read_lines(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The prompt texts the coordinator received, in order.
  std::vector<std::string> coordinator_prompts() const {
    std::vector<std::string> out;
    for (const auto& e : read_lines(coordinator_log)) {
      if (e["event"] == "prompt") out.push_back(e["text"]);
    }
    return out;
  }
  // {"name", "sessionId", "cwd", "text"} of every working agent's prompt.
  std::vector<nlohmann::json> work_prompts() const { return read_lines(work_log); }

  // The UI events emitted so far (and not read before), in order.
  std::vector<base::DaemonEvent> take_events() {
    std::vector<base::DaemonEvent> out;
    while (auto r = h.listener.try_recv()) {
      if (auto* e = std::get_if<base::DaemonEvent>(&*r)) out.push_back(*e);
    }
    return out;
  }
  // The workflow events among them, each {"type", "data"}.
  std::vector<nlohmann::json> take_workflow_events() {
    std::vector<nlohmann::json> out;
    for (auto& e : take_events()) {
      if (e.name != "workflow-events") continue;
      for (auto& item : e.payload) out.push_back(item);
    }
    return out;
  }

  // Waits until `path` exists (the agents' hand-shake files).
  static void wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 12000; ++i) {
      if (std::filesystem::exists(path)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << path << " never appeared";
    throw Hung{};
  }

  SessionHarness h;
  std::filesystem::path agents_dir = h.dir / "agents";
  std::filesystem::path answers_file = h.dir / "answers.json";
  std::filesystem::path coordinator_log = h.dir / "coordinator.log";
  std::filesystem::path work_log = h.dir / "work.log";
  std::shared_ptr<workflow::WorkflowOrchestrator> orchestrator;
};

}  // namespace velkor::test
