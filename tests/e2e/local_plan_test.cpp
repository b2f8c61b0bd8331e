// The whole chain on this machine: the real desktop binary under Xvfb loads
// its UI page, and everything the test does goes through that page's
// `window.__VELKOR__`, as the UI does it: agents are registered, a plan is
// made from its folder's tasks.json, started, looked at while it runs,
// paused, resumed, and its branch squashed into main. The agents are the
// scripted ACP agents; git, the plan folder and the origin are real.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/plan_stage.h"
#include "support/desktop_run.h"

namespace velkor::test::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

struct StageFailed {};

// The events the page listens to.
const std::vector<std::string> kEvents = {
    "workflow-events",    "acp:message-chunk", "acp:turn-complete", "acp:disconnected",
    "acp:agent-error",    "acp:session-info",  "acp:usage-update",  "remote:connected",
    "remote:disconnected", "remote:reconnecting"};

class PlanThroughTheWindow : public ::testing::Test {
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
    EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the app";
    EXPECT_TRUE(app.ended_cleanly()) << "status " << app.status() << "\n"
                                     << (HasFailure() ? app.output() : "");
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
    if (std::getenv("E2E_TRACE")) std::cout << "[e2e] > " << command << " " << args.dump() << std::endl;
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

  // The views of a running plan; those not built yet say so and are noted.
  void look_at_views(const std::string& plan_id, StageLog& log) {
    for (const char* view : {"get_plan_execution_status", "get_compact_agent_cards",
                             "get_task_overview"}) {
      auto reply = ui.invoke(view, {{"planExecutionId", plan_id}});
      if (!reply.ok && reply.error.ends_with("is not available yet")) {
        std::cout << "[e2e] view " << view << ": " << reply.error << std::endl;
        continue;
      }
      EXPECT_TRUE(reply.ok) << view << ": " << reply.error;
    }
    log.mark("views");
  }

  // Registers the agents and makes the plan from its folder, as the UI does.
  std::string register_agents_and_create_plan(StageLog& log) {
    for (const json& args : agent_create_args(scripts, project.string())) must("agent_create", args);
    log.mark("agents registered");
    const std::string text =
        must("plugin:fs|read_text_file", {{"path", (plan_dir / "tasks.json").string()}});
    const std::string id = must("create_plan_execution",
                                {{"planPath", (plan_dir / "plan.md").string()},
                                 {"tasks", tasks_of(text)},
                                 {"cwd", project.string()},
                                 {"limits", {{"max_concurrent_tasks", 10},
                                             {"task_timeout_secs", 600}}},
                                 {"baseBranch", "main"}});
    log.mark("plan created");
    return id;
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

// The events of one plan execution: each task started, merging, merged and
// completed in that order, after each of its dependencies completed; one
// merge had the conflict on shared.txt.
void expect_plan_events_in_order(const std::vector<json>& all, const std::string& plan_id) {
  std::vector<json> events;
  for (const auto& e : all) {
    if (e["data"].value("plan_execution_id", "") == plan_id) events.push_back(e);
  }
  auto index_of = [&](const std::string& type, const std::string& task) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i]["type"] == type && events[i]["data"].value("task_id", "") == task) return i;
    }
    return events.size();
  };
  int conflicts = 0;
  for (const auto& row : shop_tasks()) {
    const std::size_t started = index_of("PlanTaskStarted", row.id);
    const std::size_t merging = index_of("TaskMerging", row.id);
    const std::size_t merged = index_of("WorktreeMerged", row.id);
    const std::size_t completed = index_of("PlanTaskCompleted", row.id);
    EXPECT_LT(started, merging) << row.id;
    EXPECT_LT(merging, merged) << row.id;
    EXPECT_LT(merged, completed) << row.id;
    ASSERT_LT(completed, events.size()) << row.id;
    if (events[merged]["data"]["had_conflict"] == true) {
      ++conflicts;
      EXPECT_THAT(events[merged]["data"]["conflict_files"], ElementsAre("shared.txt"));
      EXPECT_TRUE(row.id == "f" || row.id == "g") << row.id;
    }
    for (const auto& dep : row.depends_on) {
      EXPECT_LT(index_of("PlanTaskCompleted", dep), started) << row.id << " after " << dep;
    }
  }
  EXPECT_EQ(conflicts, 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "PlanExecutionCompleted");
  EXPECT_EQ(events.back()["data"]["final_status"], "Completed");
}

TEST_F(PlanThroughTheWindow, RunsPausesResumesAndLandsOnMain) {
  StageLog log("local");
  try {
    start_app();
    log.mark("window up");

    const std::string first_id = register_agents_and_create_plan(log);
    json listed = must("read_agents", {{"projectPath", project.string()}});
    std::set<std::string> ids;
    for (const auto& agent : listed) ids.insert(agent.value("id", ""));
    // The co-ordinator works behind the scenes and is not listed.
    EXPECT_EQ(ids, (std::set<std::string>{"developer", "resolver"})) << listed.dump();

    must("start_plan_execution", {{"planExecutionId", first_id}});
    wait_for_file(fs::path(hold.string() + ".seen"));
    log.mark("plan started, first agent at work");
    look_at_views(first_id, log);

    must("pause_plan_execution", {{"planExecutionId", first_id}});
    expect_task_statuses("pending");
    log.mark("paused");

    json resumed = must("resume_plan_execution", {{"planExecutionId", first_id}});
    ASSERT_EQ(resumed.value("kind", ""), "continuing") << resumed.dump();
    const std::string plan_id = resumed["plan_execution_id"];
    EXPECT_EQ(resumed["pending_tasks"], shop_tasks().size()) << resumed.dump();
    std::ofstream(hold) << "";
    wait_for_workflow_event("PlanExecutionCompleted", plan_id);
    log.mark("resumed and completed");
    wait_until_no_agent_is_left();

    // tasks.json: each task completed with its branch and worktree, in the
    // written form.
    const std::string bytes = tasks_json_text();
    const json file = json::parse(bytes);
    EXPECT_EQ(bytes, file.dump(2));
    for (const auto& phase : file["phases"]) {
      for (const auto& task : phase["tasks"]) {
        const std::string id = task["id"];
        EXPECT_EQ(task["status"], "completed") << id;
        EXPECT_EQ(task["branch"], "worktree/Shop/task_" + id);
        EXPECT_EQ(task["worktree_path"], (project / "worktrees" / "Shop" / ("task_" + id)).string());
      }
    }
    expect_plan_events_in_order(workflow_events(ui.events()), plan_id);
    // The resolver, not the developer, settled the clash.
    EXPECT_NE(file_bytes(scripts.resolver_log).find("Run: git merge"), std::string::npos);
    EXPECT_THAT(lines_of(git({"show", "plan/Shop:shared.txt"})),
                UnorderedElementsAre("task_f by Developer", "task_g by Developer"));
    const std::string history = git({"log", "--graph", "--format=%s", "plan/Shop"});
    EXPECT_NE(history.find("chore: integrate plan branch for merge"), std::string::npos)
        << history;
    EXPECT_THAT(lines_of(git({"branch", "--format=%(refname:short)"})),
                UnorderedElementsAre("main", "plan/Shop"));
    EXPECT_EQ(lines_of(git({"worktree", "list"})).size(), 1u);
    EXPECT_TRUE(agent_processes().empty());

    EXPECT_EQ(must("merge_plan_to_base_cmd", {{"planExecutionId", plan_id}}),
              "Merged successfully");
    log.mark("merged into main");

    EXPECT_EQ(git({"log", "--graph", "--format=%s", "main"}),
              "* feat: implement Shop (squashed from plan branch)\n* initial\n");
    EXPECT_THAT(lines_of(git({"branch", "--format=%(refname:short)"})), ElementsAre("main"));
    EXPECT_EQ(lines_of(git({"worktree", "list"})).size(), 1u);
    for (const auto& row : shop_tasks()) {
      EXPECT_EQ(git({"show", "main:task_" + row.id + ".txt"}), "Developer was here\n") << row.id;
    }
    EXPECT_EQ(git_in(origin, {"rev-parse", "main"}), git({"rev-parse", "main"}));
    EXPECT_EQ(json::parse(tasks_json_text())["status"], "merged");
    EXPECT_TRUE(agent_processes().empty());

    ui.send("plugin:window|close");
    for (int i = 0; i < 600 && !app.exited(); ++i) std::this_thread::sleep_for(100ms);
    log.mark("window closed");
    log.total();
  } catch (const StageFailed&) {
  }
}

// An agent killed in the middle of its task: the task fails, what it had
// committed stays on its branch, the tasks that depend on it never start,
// the others finish, and the plan ends Failed.
TEST_F(PlanThroughTheWindow, AKilledAgentFailsItsTaskAndItsDependentsNeverStart) {
  scripts = write_agent_scripts(app.dir() / "agents", app.dir() / "hold-{dir}",
                                {{"WORK_AGENT_WAIT_FROM", "2"}},
                                {"NEXT_AGENT: Developer", "NEXT_AGENT: Developer",
                                 "NEXT_AGENT: Resolver", "NEXT_AGENT: done"});
  StageLog log("agent-kill");
  try {
    start_app();
    const std::string plan_id = register_agents_and_create_plan(log);
    must("start_plan_execution", {{"planExecutionId", plan_id}});
    // Task a's developer has committed its first turn and holds in its
    // second: it dies there.
    const fs::path seen = app.dir() / "hold-task_a.seen";
    wait_for_file(seen);
    const pid_t agent = std::stoi(file_bytes(seen));
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    std::ofstream(app.dir() / "hold-task_f") << "";
    std::ofstream(app.dir() / "hold-task_g") << "";
    log.mark("agent killed");
    wait_for_workflow_event("PlanExecutionCompleted", plan_id);
    log.mark("plan ended");

    std::vector<json> events;
    for (const auto& e : workflow_events(ui.events())) {
      if (e["data"].value("plan_execution_id", "") == plan_id) events.push_back(e);
    }
    auto seen_event = [&](const std::string& type, const std::string& task) {
      return std::any_of(events.begin(), events.end(), [&](const json& e) {
        return e["type"] == type && e["data"].value("task_id", "") == task;
      });
    };
    EXPECT_TRUE(seen_event("PlanTaskFailed", "a"));
    for (const char* task : {"c", "d", "e"}) EXPECT_FALSE(seen_event("PlanTaskStarted", task)) << task;
    for (const char* task : {"f", "g"}) EXPECT_TRUE(seen_event("PlanTaskCompleted", task)) << task;
    EXPECT_EQ(events.back()["type"], "PlanExecutionCompleted");
    EXPECT_EQ(events.back()["data"]["final_status"], "Failed");

    EXPECT_EQ(git({"show", "worktree/Shop/task_a:task_a.txt"}), "Developer was here\n");
    const json file = json::parse(tasks_json_text());
    for (const auto& phase : file["phases"]) {
      for (const auto& task : phase["tasks"]) {
        const std::string id = task["id"];
        if (id == "a") EXPECT_EQ(task["status"], "failed");
        if (id == "f" || id == "g") EXPECT_EQ(task["status"], "completed") << id;
        if (id == "c" || id == "d" || id == "e") EXPECT_NE(task.value("status", ""), "completed") << id;
      }
    }
    wait_until_no_agent_is_left();
    log.total();
  } catch (const StageFailed&) {
  }
}

// The user's own work in the checkout: files, index entries and changes.
struct CheckoutState {
  std::string readme, notes, readme_diff, readme_index;
  bool operator==(const CheckoutState&) const = default;
};

// Stopped while a task's merge into the plan branch is in progress in the
// user's checkout (the resolver holds in the middle of it): the user's edit,
// its index entry and an untracked file are all still there afterwards, and
// no merge is left half done.
TEST_F(PlanThroughTheWindow, AStopInTheMiddleOfAMergeLosesNothingOfTheCheckout) {
  // The resolver leaves the clash in the task's worktree on every round, so
  // the merge is tried in the plan's checkout, where it holds.
  const fs::path release = app.dir() / "release-resolver";
  scripts = write_agent_scripts(app.dir() / "agents", {}, {},
                                {"NEXT_AGENT: Developer", "NEXT_AGENT: Resolver", "NEXT_AGENT: done"},
                                {{"RESOLVER_MODE", "leave"}, {"RESOLVER_WAIT", release.string()}});
  std::ofstream(project / "README.md") << "shop\nthe user's edit\n";
  std::ofstream(project / "notes.txt") << "the user's notes\n";
  auto state = [&] {
    return CheckoutState{file_bytes(project / "README.md"), file_bytes(project / "notes.txt"),
                         git({"diff", "--", "README.md"}),
                         git({"ls-files", "-s", "--", "README.md"})};
  };
  const CheckoutState before = state();
  StageLog log("stop-mid-merge");
  try {
    start_app();
    const std::string plan_id = register_agents_and_create_plan(log);
    must("start_plan_execution", {{"planExecutionId", plan_id}});
    wait_for_file(fs::path(release.string() + ".seen"));
    EXPECT_TRUE(fs::exists(project / ".git" / "MERGE_HEAD"));
    log.mark("merge in progress");

    const std::uint64_t stop = ui.send("stop_plan_execution", {{"planExecutionId", plan_id}});
    auto stopped = ui.reply(stop, 60s);
    std::cout << "[e2e] stop answered while the merge held: " << (stopped ? "yes" : "no")
              << std::endl;
    std::ofstream(release) << "";
    if (!stopped) stopped = ui.reply(stop, 300s);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->ok) << stopped->error;
    log.mark("stopped");
    wait_until_no_agent_is_left();
    for (int i = 0; i < 300 && fs::exists(project / ".git" / "MERGE_HEAD"); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(fs::exists(project / ".git" / "MERGE_HEAD"));
    const CheckoutState after = state();
    EXPECT_EQ(after.readme, before.readme);
    EXPECT_EQ(after.notes, before.notes);
    EXPECT_EQ(after.readme_diff, before.readme_diff);
    EXPECT_EQ(after.readme_index, before.readme_index);
    EXPECT_EQ(git({"diff", "--name-only", "--diff-filter=U"}), "");
    std::cout << "[e2e] checkout after the stop:\n" << git({"status", "--porcelain"}) << std::endl;
    log.total();
  } catch (const StageFailed&) {
  }
}

}  // namespace
}  // namespace velkor::test::e2e
