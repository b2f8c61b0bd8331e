// Every plan and workflow execution command of this layer, asked from a
// local window (run here) and from a remote window (run by the real daemon
// executable over its own orchestrator), on the same folders: the answers,
// errors included, and the files left behind must be the same byte for
// byte; ids made by two different orchestrators are compared by form.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "handler/services.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "workflow/commands/execution_commands.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/session.h"
#include "workflow/window_fixture.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

const json kLimits = {{"max_concurrent_tasks", 4}, {"task_timeout_secs", 60}};

class BothSides : public OrchestratorWindowTest {
 protected:
  BothSides() {
    register_execution_commands(h.registry());
    // The same folder on both sides: translated paths are the paths given.
    projects->set_remote("remote", {root.path().string(), root.path().string()});
  }

  struct Answer {
    Result<nlohmann::ordered_json> reply;
    std::string file;  // tasks.json afterwards, "<none>" when there is none
  };

  Answer ask(const std::string& window, const std::string& command, const json& args,
             const std::function<void()>& prepare) {
    prepare();
    Answer out{h.run_ordered(command, args, window), "<none>"};
    if (fs::is_regular_file(tasks_file)) out.file = bytes_of(tasks_file);
    return out;
  }

  // Asks both sides after the same preparation and compares.
  Answer same(
      const std::string& command, const json& args, const std::function<void()>& prepare = [] {}) {
    Answer local = ask("local", command, args, prepare);
    Answer remote = ask("remote", command, args, prepare);
    EXPECT_EQ(text(local.reply), text(remote.reply)) << command << " " << args.dump();
    EXPECT_EQ(local.file, remote.file) << command << " " << args.dump();
    return local;
  }

  velkor::test::DaemonProcess daemon;
  velkor::test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};
  velkor::test::TempDir root;
  fs::path folder = root.path() / "plans" / "-feature-";
  fs::path tasks_file = folder / "tasks.json";
};

TEST_F(BothSides, PlanLevelRecords) {
  const std::string authored = R"({"status":"x","phases":[],"b":{"d":1,"c":2}})";
  auto fresh = [&] {
    fs::remove_all(folder);
    write_bytes(tasks_file, authored);
  };
  auto no_file = [&] {
    fs::remove_all(folder);
    fs::create_directories(folder);
  };
  auto no_folder = [&] { fs::remove_all(folder); };
  auto not_json = [&] {
    fs::remove_all(folder);
    write_bytes(tasks_file, "{");
  };
  const std::string f = folder.string();
  for (const auto& prepare : {std::function<void()>(fresh), std::function<void()>(no_file),
                              std::function<void()>(no_folder), std::function<void()>(not_json)}) {
    same("persist_plan_status_cmd", {{"planFolderPath", f}, {"status", "done"}}, prepare);
    same("persist_plan_status_cmd", {{"planFolderPath", ""}, {"status", "done"}}, prepare);
    same("save_plan_session_id", {{"planFolder", f}, {"sessionId", "s1"}}, prepare);
    same("save_plan_session_id", {{"planFolder", ""}, {"sessionId", "s1"}}, prepare);
    same("save_langfuse_session_id", {{"planFolder", f}, {"sessionId", ""}}, prepare);
    same("save_langfuse_state",
         {{"planFolder", f}, {"attemptCount", 3}, {"taskAttempts", {{"t", {1, 2}}}}}, prepare);
    same("save_langfuse_state", {{"planFolder", f}, {"summaryTraceId", nullptr}}, prepare);
  }
  Answer written =
      same("save_langfuse_state",
           {{"planFolder", f}, {"summaryTraceId", "tr"}, {"attemptCount", 4294967295u}}, fresh);
  EXPECT_EQ(written.file,
            "{\n  \"b\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"langfuse_attempt_count\": "
            "4294967295,\n  \"langfuse_summary_trace_id\": \"tr\",\n  \"phases\": [],\n"
            "  \"status\": \"x\"\n}");
  // Arguments the IPC layer refuses, before anything is done on either side.
  for (const json& count : {json(-1), json(2.5), json(4294967296u), json("3")}) {
    Answer refused =
        same("save_langfuse_state", {{"planFolder", f}, {"attemptCount", count}}, fresh);
    EXPECT_FALSE(refused.reply);
    EXPECT_EQ(refused.file, authored);
  }
}

// No task here ever starts: each side's runs would write the file at
// their own pace.
TEST_F(BothSides, PlanCreationStartResumeAndRerun) {
  const std::string plan_path = (folder / "plan.md").string();
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  const std::string cwd = work.string();
  const json done = json::parse(R"([{"id":"a","title":"A","status":"completed"},
      {"id":"b","name":"B","agents":"developer","depends_on":" a ","status":"success"},
      ["c","p",null,"C","",["b"],"completed"]])");
  auto tasks_json = [&](const json& tasks) {
    return [&, tasks] {
      fs::remove_all(folder);
      write_bytes(tasks_file, json{{"phases", {{{"tasks", tasks}}}}}.dump());
    };
  };
  auto create = [&](json args) {
    json full = {{"planPath", plan_path}, {"tasks", done}, {"cwd", cwd}, {"limits", kLimits}};
    full.update(args);
    return full;
  };
  // Failures, in the order the checks run.
  for (const json& args :
       {create({{"planPath", ""}, {"tasks", json::array()}}), create({{"planPath", "a/b..c/p.md"}}),
        create({{"cwd", cwd + "/missing"}}), create({{"limits", json::object()}}),
        create({{"tasks", json::array()}}), create({{"baseBranch", "-main"}}),
        create({{"startPoint", "a b"}}), create({{"tasks", {{{"id", "a"}}}}}),
        create({{"tasks", json::parse(R"([{"id":"a","title":"A","depends_on":"a"}])")}}),
        create({{"tasks", json::parse(R"([[]])")}})}) {
    Answer failed = same("create_plan_execution", args, tasks_json(done));
    EXPECT_FALSE(failed.reply) << args.dump();
  }

  // Success: an id of the same form on each side, each on its own
  // orchestrator; starts and resumes of it answer alike.
  tasks_json(done)();
  auto local_id = h.run("create_plan_execution", create({{"baseBranch", ""}}), "local");
  auto remote_id = h.run("create_plan_execution", create({{"baseBranch", ""}}), "remote");
  ASSERT_TRUE(local_id) << local_id.error();
  ASSERT_TRUE(remote_id) << remote_id.error();
  for (const json& id : {*local_id, *remote_id}) {
    EXPECT_TRUE(id.get<std::string>().starts_with("plan-exec-")) << id;
    EXPECT_EQ(id.get<std::string>().size(), 46u);
  }
  // Each was registered where its window runs plans.
  EXPECT_TRUE(h.await(orchestrator->plan_store->get_plan(local_id->get<std::string>())));
  EXPECT_FALSE(h.await(orchestrator->plan_store->get_plan(remote_id->get<std::string>())));
  EXPECT_EQ(text(h.run_ordered("start_plan_execution", {{"planExecutionId", *local_id}}, "local")),
            "ok null");
  EXPECT_EQ(
      text(h.run_ordered("start_plan_execution", {{"planExecutionId", *remote_id}}, "remote")),
      "ok null");
  same("start_plan_execution", {{"planExecutionId", "plan-exec-none"}});
  same("resume_plan_execution", {{"planExecutionId", "plan-exec-none"}});
  same("rerun_plan_execution_from_start", {{"planExecutionId", "plan-exec-none"}});

  // A resume answers a record; the ids the two sides gave are set aside.
  auto resumed_local =
      ask("local", "resume_plan_execution", {{"planExecutionId", *local_id}}, tasks_json(done));
  auto resumed_remote =
      ask("remote", "resume_plan_execution", {{"planExecutionId", *remote_id}}, tasks_json(done));
  ASSERT_TRUE(resumed_local.reply) << resumed_local.reply.error();
  ASSERT_TRUE(resumed_remote.reply) << resumed_remote.reply.error();
  EXPECT_EQ((*resumed_local.reply)["plan_execution_id"], *local_id);
  EXPECT_EQ((*resumed_remote.reply)["plan_execution_id"], *remote_id);
  (*resumed_local.reply)["plan_execution_id"] = "<id>";
  (*resumed_remote.reply)["plan_execution_id"] = "<id>";
  EXPECT_EQ(resumed_local.reply->dump(), resumed_remote.reply->dump());
  EXPECT_EQ(resumed_local.reply->dump(),
            R"({"kind":"all_completed","plan_execution_id":"<id>","total_tasks":3})");
  EXPECT_EQ(resumed_local.file, resumed_remote.file);

  // With the working directory gone the new registration fails on each
  // side after the same rewrite of the statuses.
  fs::remove_all(work);
  json open = done;
  open[1]["status"] = "failed";
  for (const char* command : {"resume_plan_execution", "rerun_plan_execution_from_start"}) {
    auto on_local = ask("local", command, {{"planExecutionId", *local_id}}, tasks_json(open));
    auto on_remote = ask("remote", command, {{"planExecutionId", *remote_id}}, tasks_json(open));
    EXPECT_EQ(text(on_local.reply), "error Working directory does not exist: " + cwd) << command;
    EXPECT_EQ(text(on_local.reply), text(on_remote.reply)) << command;
    EXPECT_EQ(on_local.file, on_remote.file) << command;
    EXPECT_NE(on_local.file.find("\"status\": \"pending\""), std::string::npos) << command;
  }
}

TEST_F(BothSides, WorkflowExecutionsAndInertControls) {
  const std::string cwd = root.path().string();
  const fs::path plan = root.path() / "plan.yaml";
  write_bytes(plan, "---\ntitle: P\ntasks:\n  - id: a\n    title: A\n---\n");
  auto args = [&](std::string path, json limits = kLimits) {
    return json{{"planPath", std::move(path)}, {"cwd", cwd}, {"limits", std::move(limits)}};
  };
  for (const json& failing : {args(""), args("plan.YML"), args(plan.string(), json::object()),
                              args(plan.string(), {{"max_concurrent_tasks", 101}}),
                              args((root.path() / "none.yaml").string()),
                              args(plan.string(), {{"task_timeout_secs", -1}}),
                              json{{"planPath", plan.string()}, {"cwd", cwd}}}) {
    Answer failed = same("create_workflow_execution", failing);
    EXPECT_FALSE(failed.reply) << failing.dump();
  }
  for (const char* window : {"local", "remote"}) {
    auto id = h.run("create_workflow_execution", args(plan.string()), window);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(id->get<std::string>().starts_with("exec-"));
    // The controls accept the execution they know, and name a task they do not.
    EXPECT_EQ(text(h.run_ordered("pause_all_tasks", {{"executionId", *id}}, window)), "ok null");
    EXPECT_EQ(text(h.run_ordered("pause_task", {{"executionId", *id}, {"taskId", "nope"}}, window)),
              "error Task not found: nope in execution " + id->get<std::string>());
  }

  // No coordinator agent is installed on either side.
  Answer chat = same("run_interactive_with_coordinator",
                     {{"message", "hi"}, {"cwd", cwd}, {"agentSlugs", json::array()}});
  EXPECT_FALSE(chat.reply);

  // Unknown ids are named in the error, on both sides alike.
  const json ids = {{"executionId", "exec-none"}, {"taskId", ""}};
  for (const char* command : {"pause_task", "retry_task", "resume_task", "stop_task"}) {
    EXPECT_EQ(text(same(command, ids).reply), "error Execution not found: exec-none") << command;
    same(command, {{"executionId", "exec-none"}});  // the argument error
  }
  for (const char* command : {"pause_all_tasks", "resume_all_tasks", "pause_workflow_execution",
                              "resume_workflow_execution"}) {
    EXPECT_EQ(text(same(command, {{"executionId", ""}}).reply), "error Execution not found: ")
        << command;
    same(command, {{"executionId", 5}});
  }
}

}  // namespace
}  // namespace velkor::workflow
