// A task's merge into the user's checkout, cut in the middle by the end of
// the real daemon: its `pre-merge-commit` hook holds the merge after git
// has staged it. A quit (SIGTERM) backs the merge out before the daemon
// ends; a `kill -9` leaves it, and the next plan step after the restart
// backs it out; a merge the user started by hand is left alone. Each back
// out keeps what it dropped on an announced backup ref, and the user's
// untracked file stays as it was.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "handler/services.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "workflow/commands/execution_commands.h"
#include "workflow/commands/plan_controller_commands.h"
#include "workflow/shell_work_plan.h"

namespace velkor::git {
namespace {

using namespace test_support;
using nlohmann::json;

constexpr const char* kNotes = "the user's own notes\n";

class MergeCutShort : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AGENTS();
    // The task's work waits for `gate`, which is there unless a test takes
    // it away.
    write_bytes(gate, "");
    test::prepare_shell_work_plan(s, repo, plan_folder,
                                  "while [ ! -e '" + gate.string() +
                                      "' ]; do sleep 0.05; done\necho \"the task's work\" > "
                                      "task.txt\n");
    write_bytes(repo.path() / "notes.txt", kNotes);
    // The daemon finds the same agents in its HOME.
    const fs::path agents = daemon.home() / ".claude" / "agents";
    fs::create_directories(agents);
    for (const auto& entry : fs::directory_iterator(s.agents_dir)) {
      fs::copy_file(entry.path(), agents / entry.path().filename());
    }
    // Holds every merge that reaches it until `release` exists.
    write_bytes(repo.path() / ".git" / "hooks" / "pre-merge-commit",
                "#!/bin/sh\necho $$ > '" + hook_pid.string() + "'\necho $PPID > '" +
                    git_pid.string() + "'\ntouch '" + hook_seen.string() + "'\nwhile [ ! -e '" +
                    release.string() + "' ]; do sleep 0.05; done\n");
    fs::permissions(repo.path() / ".git" / "hooks" / "pre-merge-commit", fs::perms::owner_all);

    h.manage(std::make_shared<handler::Services>(
        handler::Services{*s.h.acp, s.h.sink, s.orch(), std::make_shared<acp::RealAcpRunner>(),
                          [this] { return s.agents_dir; }}));
    h.manage(projects);
    h.manage(client);
    workflow::register_execution_commands(h.registry());
    workflow::register_plan_controller_commands(h.registry());
    projects->set_remote("remote", {repo.path().string(), repo.path().string()});
    connect();
  }

  void connect() {
    link.reset();
    link.emplace(client, h.executor(), daemon.url(), daemon.token(),
                 base::EventSink::daemon(events));
  }

  // Creates the plan over the repository and starts it on the daemon: the
  // start's answer.
  Result<json> start_plan() {
    const json tasks = json::array({{{"id", "t"},
                                     {"title", "Task t"},
                                     {"agent", "developer"},
                                     {"depends_on", json::array()}}});
    auto id = h.run("create_plan_execution",
                    {{"planPath", (plan_folder / "plan.md").string()},
                     {"tasks", tasks},
                     {"cwd", repo.path().string()},
                     {"limits", {{"max_concurrent_tasks", 1}, {"task_timeout_secs", 600}}},
                     {"baseBranch", "main"}},
                    "remote");
    if (!id) return id;
    plan_id = id->get<std::string>();
    return h.run("start_plan_execution", {{"planExecutionId", plan_id}}, "remote");
  }

  // Starts the first plan and waits until its merge is held by the hook.
  void start_held_merge() {
    auto started = start_plan();
    ASSERT_TRUE(started) << started.error();
    first_plan_id = plan_id;
    test::RunnerStage::wait_for_file(hook_seen);
  }

  // `kill -9` of the daemon, git and its hook ending with it.
  void crash_in_merge() {
    daemon.end_with(SIGKILL);
    for (const fs::path& pid_file : {git_pid, hook_pid}) {
      ::kill(std::stoi(bytes_of(pid_file)), SIGKILL);
    }
  }

  // Lets merges through, restarts the daemon and starts a plan again.
  void restart_and_start_again() {
    write_bytes(release, "");
    daemon.restart();
    connect();
    seen.clear();
    auto again = start_plan();
    ASSERT_TRUE(again) << again.error();
  }

  // The workflow events the daemon sent so far, each {"type", "data"}.
  std::vector<json> workflow_events() {
    while (auto r = listener.try_recv()) {
      if (auto* e = std::get_if<base::DaemonEvent>(&*r)) {
        if (e->name != "workflow-events") continue;
        for (const auto& item : e->payload) seen.push_back(item);
      }
    }
    return seen;
  }

  // The first event of `type` (of the plan `plan` when given).
  std::optional<json> event(const std::string& type, const std::string& plan = "") {
    for (const json& e : workflow_events()) {
      if (e["type"] == type && (plan.empty() || e["data"].value("plan_execution_id", "") == plan))
        return e["data"];
    }
    return std::nullopt;
  }

  // Waits (a guard, not a measure) until `type` has come.
  json wait_for_event(const std::string& type, const std::string& plan = "") {
    for (int i = 0; i < 12000; ++i) {
      if (auto found = event(type, plan)) return *found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << type << " never came; the daemon said:\n" << daemon.output();
    return json();
  }

  int git_status(const std::vector<std::string>& args) { return repo.run_git(args).status; }
  bool merge_in_progress() {
    return git_status({"rev-parse", "-q", "--verify", "MERGE_HEAD"}) == 0;
  }
  bool staged() { return git_status({"diff", "--cached", "--quiet"}) != 0; }

  // The checkout holds the user's notes and nothing of the merge.
  void expect_checkout_clean() {
    EXPECT_FALSE(merge_in_progress());
    EXPECT_FALSE(staged());
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "?? notes.txt\n");
    EXPECT_EQ(bytes_of(repo.path() / "notes.txt"), kNotes);
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "velkor-drom-merge"));
  }

  // The announced backup of what the merge had staged holds the task's file.
  void expect_kept(const json& kept) {
    EXPECT_EQ(kept["plan_execution_id"], first_plan_id);
    EXPECT_EQ(kept["task_id"], "t");
    const std::string ref = kept.value("backup_ref", "");
    EXPECT_TRUE(ref.starts_with("refs/velkor-backup/")) << kept.dump();
    EXPECT_EQ(repo.git({"show", ref + ":task.txt"}), "the task's work\n");
  }

  EngineGitEnv git_env;
  test::RunnerStage s;
  test::TempGitRepo repo;
  test::TempDir plan_dir, marks;
  // The plan is named after its folder: its branch is plan/Work.
  fs::path plan_folder = plan_dir.path() / "Work";
  fs::path hook_seen = marks.path() / "hook.seen";
  fs::path hook_pid = marks.path() / "hook.pid";
  fs::path git_pid = marks.path() / "git.pid";
  fs::path release = marks.path() / "release";
  fs::path gate = marks.path() / "gate";
  test::CommandHarness h;
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
  std::vector<json> seen;
  test::DaemonProcess daemon;
  std::optional<test::DaemonLink> link;
  std::string plan_id, first_plan_id;
};

// SIGTERM (a window's close, `daemon stop`) while the hook holds the merge:
// the quit backs it out, keeping what it staged, and says so before the
// windows are gone.
TEST_F(MergeCutShort, AQuitBacksOutTheMergeItCutShort) {
  ASSERT_NO_FATAL_FAILURE(start_held_merge());
  ASSERT_TRUE(staged());

  daemon.end_with(SIGTERM);
  expect_checkout_clean();
  EXPECT_EQ(repo.git({"rev-parse", "plan/Work"}), repo.git({"rev-parse", "main"}));
  const std::optional<json> kept = event("TaskWorkKept");
  ASSERT_TRUE(kept.has_value()) << daemon.output();
  expect_kept(*kept);
}

// `kill -9` while the hook holds the merge, git and its hook ending with
// it: the merge is left staged. The next plan step on the repository after
// the restart backs it out and announces the backup; the plan then runs.
TEST_F(MergeCutShort, TheNextPlanStepBacksOutAMergeACrashLeft) {
  ASSERT_NO_FATAL_FAILURE(start_held_merge());

  crash_in_merge();
  ASSERT_TRUE(staged());
  const std::string left_on = repo.git({"rev-parse", "HEAD"});

  ASSERT_NO_FATAL_FAILURE(restart_and_start_again());
  // Announced for the merge the crash cut short, of the first run.
  const json kept = wait_for_event("TaskWorkKept", first_plan_id);
  expect_kept(kept);
  wait_for_event("PlanExecutionCompleted");
  EXPECT_EQ(event("PlanExecutionCompleted")->value("final_status", ""), "Completed");
  expect_checkout_clean();
  EXPECT_EQ(repo.git({"show", "plan/Work:task.txt"}), "the task's work\n");
  EXPECT_EQ(repo.git({"rev-parse", "plan/Work^1"}), left_on);
}

// `kill -9` while the hook holds the merge; the user then stages work of
// their own. The next plan start backs out what the merge wrote and only
// that: the user's staged file stays staged, and the backup announced for
// the task holds the task's work.
TEST_F(MergeCutShort, TheUsersOwnStagedWorkOutlivesTheBackOut) {
  ASSERT_NO_FATAL_FAILURE(start_held_merge());
  crash_in_merge();
  ASSERT_TRUE(staged());
  repo.git({"add", "notes.txt"});
  fs::remove(gate);

  ASSERT_NO_FATAL_FAILURE(restart_and_start_again());
  const json kept = wait_for_event("TaskWorkKept", first_plan_id);
  expect_kept(kept);
  // Backed out before the new run's task works (it waits for the gate).
  EXPECT_FALSE(merge_in_progress());
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "notes.txt\n");
  EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "A  notes.txt\n");
  EXPECT_EQ(bytes_of(repo.path() / "notes.txt"), kNotes);
  EXPECT_FALSE(fs::exists(repo.path() / ".git" / "velkor-drom-merge"));
  EXPECT_EQ(daemon.output().find("may hold the user's"), std::string::npos) << daemon.output();

  write_bytes(gate, "");
  wait_for_event("PlanExecutionCompleted");
}

// A merge the user began by hand, in progress when a plan is started: the
// plan touches none of it.
TEST_F(MergeCutShort, AMergeTheUserBeganIsLeftAlone) {
  write_bytes(release, "");
  repo.git({"checkout", "-q", "-b", "side"});
  repo.commit_file("side.txt", "the user's side\n", "side");
  repo.git({"checkout", "-q", "main"});
  repo.git({"merge", "-q", "--no-ff", "--no-commit", "side"});
  const std::string merging = repo.git({"rev-parse", "MERGE_HEAD"});
  const std::string index = repo.git({"ls-files", "-s"});

  auto started = start_plan();
  if (started) wait_for_event("PlanExecutionCompleted");
  EXPECT_EQ(repo.git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}), merging);
  EXPECT_EQ(repo.git({"ls-files", "-s"}), index);
  EXPECT_EQ(bytes_of(repo.path() / "side.txt"), "the user's side\n");
  EXPECT_EQ(bytes_of(repo.path() / "notes.txt"), kNotes);
  EXPECT_FALSE(event("TaskWorkKept").has_value());
  ASSERT_FALSE(started) << "the plan ran over the user's merge";
  EXPECT_NE(started.error().find("did not start"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace velkor::git
