// The repository and agents of a plan "Work" of one task "t" whose agent
// runs a shell script in the task's worktree
// (tests/support/agents/shell_work_agent.mjs).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "git/worktree_manager.h"
#include "runner_fixture.h"
#include "support/temp_git_repo.h"
#include "util/result.h"

namespace velkor::test {

// Commits README.md and the workflow's own ignore lines in `repo` (so the
// plan's start commits nothing in the main checkout), with whatever else
// the caller wrote there; writes the plan's tasks.json in `plan_dir`; and
// sets up a developer agent that runs `script`, which the coordinator
// calls once.
inline void prepare_shell_work_plan(RunnerStage& s, TempGitRepo& repo,
                                    const std::filesystem::path& plan_dir,
                                    const std::string& script) {
  repo.write_file("README.md", "work\n");
  std::string ignore;
  for (auto entry : git::workflow_gitignore_entries()) ignore += std::string(entry) + "\n";
  repo.write_file(".gitignore", ignore);
  repo.commit("initial");
  std::filesystem::create_directories(plan_dir);
  std::ofstream(plan_dir / "tasks.json")
      << R"({"title": "Work", "phases": [{"tasks": [{"id": "t"}]}]})";
  const std::filesystem::path script_file = s.h.dir / "work.sh";
  std::ofstream(script_file) << script;
  s.write_agent_file("developer", s.script("developer", "shell_work_agent.mjs",
                                           {{"SHELL_WORK_SCRIPT", script_file.string()}}));
  s.set_coordinator_answers(nlohmann::json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
}

// Creates the plan over `repo` with its task "t" for a developer, and
// starts it: its id, or the error of the step that failed.
inline Result<std::string> start_shell_work_plan(RunnerStage& s, const TempGitRepo& repo,
                                                 const std::filesystem::path& plan_dir) {
  model::TaskDefinition task;
  task.id = "t";
  task.title = "Task t";
  task.description = "Do the work";
  task.agents = {model::AgentType::developer()};
  auto orch = s.orch();
  auto id = s.h.await(orch->create_plan_execution((plan_dir / "plan.md").string(), "Work",
                                                  repo.path().string(), {task}, std::string("main"),
                                                  std::nullopt));
  if (!id) return id;
  auto started = s.h.await(orch->start_plan_execution(*id));
  if (!started) return Err(started.error());
  return id;
}

}  // namespace velkor::test
