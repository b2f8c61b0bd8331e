// The stage of the end-to-end runs through the desktop window: the real
// binary under Xvfb with its UI page (`UiDriver`), a project with a bare
// origin, the plan folder, the scripted agents, and the steps and checks a
// whole plan run is made of.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/plan_stage.h"
#include "support/desktop_run.h"
#include "support/plan_events.h"

namespace velkor::test::e2e {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

struct StageFailed {};

// The events the page listens to.
inline const std::vector<std::string> kEvents = {
    "workflow-events",     "acp:message-chunk",  "acp:turn-complete", "acp:disconnected",
    "acp:agent-error",     "acp:session-info",   "acp:usage-update",  "remote:connected",
    "remote:disconnected", "remote:reconnecting"};

// The events of one plan execution: each task started, merging, merged and
// completed in that order, after each of its dependencies completed; one
// merge had the conflict on shared.txt.
inline void expect_plan_events_in_order(const std::vector<json>& all, const std::string& plan_id) {
  std::vector<json> events;
  for (const auto& e : all) {
    if (e["data"].value("plan_execution_id", "") == plan_id) events.push_back(e);
  }
  EXPECT_EQ(expect_tasks_in_event_order(events, shop_tasks(), {"f", "g"}), 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "PlanExecutionCompleted");
  EXPECT_EQ(events.back()["data"]["final_status"], "Completed");
}

// Each workflow event reached the page once, on a host as locally.
inline void expect_each_event_once(const std::vector<json>& all) {
  std::map<std::string, int> times;
  for (const auto& e : all) ++times[e.dump()];
  for (const auto& [event, count] : times) EXPECT_EQ(count, 1) << event;
}

class WindowStage : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AGENTS();
    ASSERT_TRUE(ui.error().empty()) << ui.error();
    ui.give_up_when([this] { return app.exited(); });
    std::ofstream(app.home() / ".gitconfig")
        << "[user]\n\tname = Shop Owner\n\temail = owner@example.invalid\n";

    project = app.dir() / "shop";
    origin = app.dir() / "origin.git";
    fs::create_directories(project);
    git_in(project, {"init", "-q", "-b", "main"});
    std::ofstream(project / "README.md") << "shop\n";
    git({"add", "-A"});
    git({"commit", "-q", "-m", "initial"});
    git_in(app.dir(), {"init", "-q", "--bare", origin.string()});
    git({"remote", "add", "origin", origin.string()});
    git({"push", "-q", "origin", "main"});

    plan_dir = app.dir() / "plans" / "Shop";
    fs::create_directories(plan_dir);
    std::ofstream(plan_dir / "tasks.json") << shop_tasks_json().dump(2);
    hold = app.dir() / "go";
    scripts = write_agent_scripts(app.dir() / "agents", hold);
  }

  void TearDown() override {
    if (!started) return;
    if (!app.exited()) ui.send("plugin:window|close");
    auto leftovers = app.finish(false);
    expect_ended_cleanly(app, leftovers, HasFailure() ? app.output() : "");
  }

  std::string git(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", "user.name=Shop Owner", "-c",
                                    "user.email=owner@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    return git_in(project, all);
  }

  void start_app() {
    app.start();
    started = true;
    for (int i = 0; i < 1800 && !ui.page_connected() && !app.exited(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    if (!ui.page_connected()) {
      ADD_FAILURE() << "the page never loaded:\n" << app.output();
      throw StageFailed{};
    }
  }

  // A command through the page that must succeed.
  json must(const std::string& command, json args = json::object()) {
    if (std::getenv("E2E_TRACE"))
      std::cout << "[e2e] > " << command << " " << args.dump() << std::endl;
    auto reply = ui.invoke(command, std::move(args));
    if (!reply.ok) {
      ADD_FAILURE() << command << " failed: " << reply.error;
      throw StageFailed{};
    }
    return reply.value;
  }

  void wait_for_file(const fs::path& path) {
    for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(100ms);
    if (!fs::exists(path)) {
      ADD_FAILURE() << path << " never appeared\n" << app.output();
      throw StageFailed{};
    }
  }

  // Session clean-up ends the agents right after a plan ends.
  void wait_until_no_agent_is_left() {
    for (int i = 0; i < 300 && !agent_processes().empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(agent_processes().empty()) << agent_processes().size() << " agents left";
  }

  void wait_for_workflow_event(const std::string& type, const std::string& plan_id) {
    bool seen = ui.wait_for_event(
        [&](const UiDriver::Event& e) {
          if (e.name != "workflow-events" || !e.payload.is_array()) return false;
          for (const auto& item : e.payload) {
            if (item.value("type", "") == type &&
                item["data"].value("plan_execution_id", "") == plan_id)
              return true;
          }
          return false;
        },
        600s);
    if (!seen) {
      ADD_FAILURE() << "no " << type << " for " << plan_id << "\n" << app.output();
      throw StageFailed{};
    }
  }

  // The views of a running plan: its overview, and for a task that has a
  // workflow execution, that execution's status, task overview, cards and
  // detailed workflow.
  void look_at_views(const std::string& plan_id, StageLog& log) {
    auto plan = ui.invoke("get_plan_execution_status", {{"planExecutionId", plan_id}});
    ASSERT_TRUE(plan.ok) << plan.error;
    EXPECT_EQ(plan.value["plan_execution_id"], plan_id);
    bool seen_execution = false;
    for (const auto& task : plan.value["tasks"]) {
      if (!task["workflow_execution_id"].is_string()) continue;
      seen_execution = true;
      const std::string execution = task["workflow_execution_id"];
      const std::string task_id = task["task_id"];
      for (const char* view : {"get_execution_status", "get_task_overview"}) {
        auto reply = ui.invoke(view, {{"executionId", execution}});
        EXPECT_TRUE(reply.ok) << view << ": " << reply.error;
      }
      for (const char* view : {"get_compact_agent_cards", "get_detailed_agent_workflow"}) {
        auto reply = ui.invoke(view, {{"executionId", execution}, {"taskId", task_id}});
        EXPECT_TRUE(reply.ok) << view << ": " << reply.error;
      }
    }
    EXPECT_TRUE(seen_execution) << plan.value.dump();
    log.mark("views");
  }

  // Registers the agents and makes the plan from its folder, as the UI does.
  std::string register_agents_and_create_plan(StageLog& log) {
    for (const json& args : agent_create_args(scripts, project.string()))
      must("agent_create", args);
    log.mark("agents registered");
    const std::string text =
        must("plugin:fs|read_text_file", {{"path", (plan_dir / "tasks.json").string()}});
    const std::string id =
        must("create_plan_execution",
             {{"planPath", (plan_dir / "plan.md").string()},
              {"tasks", tasks_of(text)},
              {"cwd", project.string()},
              {"limits", {{"max_concurrent_tasks", 10}, {"task_timeout_secs", 600}}},
              {"baseBranch", "main"}});
    log.mark("plan created");
    return id;
  }

  // Where a whole plan runs: the paths the page names (`ui_*`, local ones
  // that a remote window translates) and the same places where the plan
  // really runs (`host_*`); the agents' hold file and their scripts.
  struct Side {
    fs::path ui_project, ui_plan_dir, host_project, host_plan_dir, hold;
    AgentScripts scripts;
    fs::path origin;  // the bare repository the project pushes to
    std::string host_git(const std::vector<std::string>& args) const {
      std::vector<std::string> all = {"-c", "user.name=Shop Owner", "-c",
                                      "user.email=owner@example.invalid"};
      all.insert(all.end(), args.begin(), args.end());
      return git_in(host_project, all);
    }
  };

  // The whole plan as the UI drives it: agents registered, the plan made
  // from its folder's tasks.json, started, looked at, paused while its
  // first agents hold, resumed, run to its end, and merged into main.
  // Returns the id of the execution that ran to the end.
  // `before_merge` runs once the plan has ended, before its merge.
  std::string run_whole_plan(StageLog& log, const Side& side,
                             const std::function<void(const std::string&)>& before_merge = {}) {
    for (const json& args : agent_create_args(side.scripts, side.ui_project.string())) {
      must("agent_create", args);
    }
    json listed = must("read_agents", {{"projectPath", side.ui_project.string()}});
    std::set<std::string> ids;
    for (const auto& agent : listed) ids.insert(agent.value("id", ""));
    // The co-ordinator works behind the scenes and is not listed.
    EXPECT_EQ(ids, (std::set<std::string>{"developer", "resolver"})) << listed.dump();
    log.mark("agents registered");

    const std::string text =
        must("read_file_content", {{"path", (side.ui_plan_dir / "tasks.json").string()},
                                   {"allowedBase", side.ui_plan_dir.string()}});
    const std::string first_id =
        must("create_plan_execution",
             {{"planPath", (side.ui_plan_dir / "plan.md").string()},
              {"tasks", tasks_of(text)},
              {"cwd", side.ui_project.string()},
              {"limits", {{"max_concurrent_tasks", 10}, {"task_timeout_secs", 600}}},
              {"baseBranch", "main"}});
    log.mark("plan created");

    must("start_plan_execution", {{"planExecutionId", first_id}});
    wait_for_file(fs::path(side.hold.string() + ".seen"));
    log.mark("plan started, first agent at work");
    look_at_views(first_id, log);

    must("pause_plan_execution", {{"planExecutionId", first_id}});
    {
      const json file = json::parse(file_bytes(side.host_plan_dir / "tasks.json"));
      for (const auto& phase : file["phases"]) {
        for (const auto& task : phase["tasks"]) EXPECT_EQ(task["status"], "pending") << task["id"];
      }
    }
    log.mark("paused");

    json resumed = must("resume_plan_execution", {{"planExecutionId", first_id}});
    if (resumed.value("kind", "") != "continuing") {
      ADD_FAILURE() << resumed.dump();
      throw StageFailed{};
    }
    const std::string plan_id = resumed["plan_execution_id"];
    EXPECT_EQ(resumed["pending_tasks"], shop_tasks().size()) << resumed.dump();
    std::ofstream(side.hold) << "";
    wait_for_workflow_event("PlanExecutionCompleted", plan_id);
    log.mark("resumed and completed");
    wait_until_no_agent_is_left();
    check_finished_plan(side, plan_id);
    if (before_merge) before_merge(plan_id);

    EXPECT_EQ(must("merge_plan_to_base_cmd", {{"planExecutionId", plan_id}}),
              "Merged successfully");
    log.mark("merged into main");
    check_merged_plan(side);
    return plan_id;
  }

  // A plan run to its end, before its merge into main.
  void check_finished_plan(const Side& side, const std::string& plan_id) {
    // tasks.json: each task completed with its branch and worktree, in the
    // written form.
    const std::string bytes = file_bytes(side.host_plan_dir / "tasks.json");
    const json file = json::parse(bytes);
    EXPECT_EQ(bytes, file.dump(2));
    for (const auto& phase : file["phases"]) {
      for (const auto& task : phase["tasks"]) {
        const std::string id = task["id"];
        EXPECT_EQ(task["status"], "completed") << id;
        EXPECT_EQ(task["branch"], "worktree/Shop/task_" + id);
        EXPECT_EQ(task["worktree_path"],
                  (side.host_project / "worktrees" / "Shop" / ("task_" + id)).string());
      }
    }
    expect_plan_events_in_order(workflow_events(ui.events()), plan_id);
    expect_each_event_once(workflow_events(ui.events()));
    // The agents' own output reached the page too, and each session's end.
    std::set<std::string> names;
    for (const auto& e : ui.events()) names.insert(e.name);
    EXPECT_TRUE(names.count("acp:message-chunk") && names.count("acp:disconnected"));
    // The resolver, not the developer, settled the clash.
    EXPECT_NE(file_bytes(side.scripts.resolver_log).find("Run: git merge"), std::string::npos);
    EXPECT_THAT(lines_of(side.host_git({"show", "plan/Shop:shared.txt"})),
                UnorderedElementsAre("task_f by Developer", "task_g by Developer"));
    const std::string history = side.host_git({"log", "--graph", "--format=%s", "plan/Shop"});
    EXPECT_NE(history.find("chore: integrate plan branch for merge"), std::string::npos) << history;
    EXPECT_THAT(lines_of(side.host_git({"branch", "--format=%(refname:short)"})),
                UnorderedElementsAre("main", "plan/Shop"));
    EXPECT_EQ(lines_of(side.host_git({"worktree", "list"})).size(), 1u);
  }

  // A plan squashed into main and pushed.
  void check_merged_plan(const Side& side) {
    EXPECT_EQ(side.host_git({"log", "--graph", "--format=%s", "main"}),
              "* feat: implement Shop (squashed from plan branch)\n* initial\n");
    EXPECT_THAT(lines_of(side.host_git({"branch", "--format=%(refname:short)"})),
                ElementsAre("main"));
    EXPECT_EQ(lines_of(side.host_git({"worktree", "list"})).size(), 1u);
    for (const auto& row : shop_tasks()) {
      EXPECT_EQ(side.host_git({"show", "main:task_" + row.id + ".txt"}), "Developer was here\n")
          << row.id;
    }
    EXPECT_EQ(git_in(side.origin, {"rev-parse", "main"}), side.host_git({"rev-parse", "main"}));
    EXPECT_EQ(json::parse(file_bytes(side.host_plan_dir / "tasks.json"))["status"], "merged");
    EXPECT_TRUE(agent_processes().empty());
  }

  std::string tasks_json_text() { return file_bytes(plan_dir / "tasks.json"); }

  // Every task of tasks.json has `status`.
  void expect_task_statuses(const std::string& status) {
    const json file = json::parse(tasks_json_text());
    for (const auto& phase : file["phases"]) {
      for (const auto& task : phase["tasks"]) EXPECT_EQ(task["status"], status) << task["id"];
    }
  }

  DesktopRun app;
  UiDriver ui{kEvents};
  fs::path project, origin, plan_dir, hold;
  AgentScripts scripts;
  bool started = false;
};

}  // namespace velkor::test::e2e
