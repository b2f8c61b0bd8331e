// The whole chain on this machine: the real desktop binary under Xvfb loads
// its UI page, and everything the test does goes through that page's
// `window.__VELKOR__`, as the UI does it: agents are registered, a plan is
// made from its folder's tasks.json, started, looked at while it runs,
// paused, resumed, its pull request opened, and its branch squashed into
// main. The agents are the scripted ACP agents; git, the plan folder and the
// origin are real; gh, which would talk to the code host, records its calls.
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

#include "e2e/window_stage.h"
#include "support/recording_gh.h"

namespace velkor::test::e2e {
namespace {

class PlanThroughTheWindow : public WindowStage {
 protected:
  // The app's gh is the recording one, first on a PATH that has no other.
  void use_recording_gh() {
    write_recording_gh(gh_bin, gh_log);
    app.env()["PATH"] = gh_bin.string() + ":" + path_without_only_gh(app.dir() / "path-no-gh");
  }

  // The finished plan's pull request, as the UI asks for it: its branch is
  // pushed and gh opens the request; with gh gone, the compare page of the
  // origin is offered instead. The origin reads as the code host's address
  // while pushes go to the bare repository.
  void open_pull_requests(StageLog& log, const std::string& plan_id) {
    const std::string hosted = "https://github.com/acme/shop";
    git({"remote", "set-url", "origin", hosted});
    git({"config", "url." + origin.string() + ".pushInsteadOf", hosted});
    EXPECT_EQ(must("create_plan_pr", {{"planExecutionId", plan_id}, {"isDraft", true}}),
              (json{{"kind", "created"}, {"url", kRecordedPrUrl}}));
    EXPECT_EQ(git_in(origin, {"rev-parse", "refs/heads/plan/Shop"}),
              git({"rev-parse", "plan/Shop"}));
    const auto calls = gh_work(gh_log);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0],
                ElementsAre(project.string(), "pr", "create", "--base", "main", "--head",
                            "plan/Shop", "--title", "Plan: Shop", "--body", "", "--draft"));
    log.mark("pull request opened with gh");

    fs::remove(gh_bin / "gh");
    EXPECT_EQ(must("create_plan_pr", {{"planExecutionId", plan_id}, {"isDraft", false}}),
              (json{{"kind", "browser_fallback"},
                    {"compare_url", hosted + "/compare/main...plan/Shop?expand=1"}}));
    EXPECT_EQ(gh_work(gh_log).size(), 1u);
    git({"remote", "set-url", "origin", origin.string()});
    git({"config", "--unset", "url." + origin.string() + ".pushInsteadOf"});
    log.mark("compare page without gh");
  }

  fs::path gh_bin = app.dir() / "gh-bin";
  fs::path gh_log = app.dir() / "gh.log";
};

TEST_F(PlanThroughTheWindow, RunsPausesResumesAndLandsOnMain) {
  StageLog log("local");
  try {
    use_recording_gh();
    start_app();
    log.mark("window up");

    run_whole_plan(log, Side{project, plan_dir, project, plan_dir, hold, scripts, origin},
                   [&](const std::string& plan_id) { open_pull_requests(log, plan_id); });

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
    for (const char* task : {"c", "d", "e"})
      EXPECT_FALSE(seen_event("PlanTaskStarted", task)) << task;
    for (const char* task : {"f", "g"}) EXPECT_TRUE(seen_event("PlanTaskCompleted", task)) << task;
    EXPECT_EQ(events.back()["type"], "PlanExecutionCompleted");
    EXPECT_EQ(events.back()["data"]["final_status"], "Failed");

    EXPECT_EQ(git({"show", "worktree/Shop/task_a:task_a.txt"}), "Developer was here\n");
    const json file = json::parse(tasks_json_text());
    for (const auto& phase : file["phases"]) {
      for (const auto& task : phase["tasks"]) {
        const std::string id = task["id"];
        if (id == "a") {
          EXPECT_EQ(task["status"], "failed");
        }
        if (id == "f" || id == "g") {
          EXPECT_EQ(task["status"], "completed") << id;
        }
        if (id == "c" || id == "d" || id == "e") {
          EXPECT_NE(task.value("status", ""), "completed") << id;
        }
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
  scripts =
      write_agent_scripts(app.dir() / "agents", {}, {},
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
