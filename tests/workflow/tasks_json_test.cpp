/*
 * Exercises the functions that edit a plan's tasks.json, from locating the file to rewriting it
 * under contention. Path tests check where the file lies and which project folder it is opened
 * beneath. The fixture tests write a file into a temporary folder, run one or more persist
 * coroutines to their end, then compare the bytes or parsed JSON left on disk and the captured
 * log. Edits build on one another, since every call works on what the previous one left in the
 * file. The last test drops that order and runs the writers from several threads at once.
 */
#include "workflow/tasks_json.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "support/fifo.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace velkor::workflow {
namespace {

using namespace git::test_support;

// Binary mode keeps the bytes as they are, so comparisons cover indentation and invalid UTF-8 too.
// A file that can't be opened yields an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The temporary stream truncates the old content and closes at the end of the statement, so the
// text is on disk before a coroutine reads it.
void write_all(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// No test creates plan.md: its path only serves to find tasks.json beside it.
class TasksJsonEditor : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "tasks.json"; }
  std::string plan() const { return (dir.path() / "plan.md").string(); }

  test::TempDir dir;
  git::test_support::LogCapture log;
};

TEST(TasksJsonPath, LiesBesideThePlanFile) {
  EXPECT_EQ(tasks_json_path("/p/plan.md"), fs::path("/p/tasks.json"));
  EXPECT_EQ(tasks_json_path("plan.md"), fs::path("tasks.json"));
  // Neither an empty path nor the root names a file, so there is no folder to look in. A bare
  // "plan.md" has an empty parent too, yet still gives a relative "tasks.json".
  EXPECT_EQ(tasks_json_path(""), std::nullopt);
  EXPECT_EQ(tasks_json_path("/"), std::nullopt);
}

// The project a tasks.json is opened beneath: the folder above the first
// ".plans", else the file's own folder.
TEST(TasksJsonPath, IsOpenedBeneathItsProject) {
  // Joining project and relative must lead back to the same file. With two ".plans" folders the
  // outer one decides, "plans" without the dot doesn't count, and a relative path with nothing
  // above it gets "." rather than an empty project.
  struct Case {
    const char* file;
    const char* project;
    const char* relative;
  } cases[] = {
      {"/w/repo/.plans/p/tasks.json", "/w/repo", ".plans/p/tasks.json"},
      {"/w/.plans/repo/.plans/p/tasks.json", "/w", ".plans/repo/.plans/p/tasks.json"},
      {"/w/plans/p/tasks.json", "/w/plans/p", "tasks.json"},
      {"/w/.plans/tasks.json", "/w", ".plans/tasks.json"},
      {"tasks.json", ".", "tasks.json"},
      {".plans/p/tasks.json", ".", ".plans/p/tasks.json"},
  };
  for (const Case& c : cases) {
    ProjectFile file = tasks_json_project_file(c.file);
    EXPECT_EQ(file.project, fs::path(c.project)) << c.file;
    EXPECT_EQ(file.relative, fs::path(c.relative)) << c.file;
  }
}

TEST_F(TasksJsonEditor, StatusIsWrittenToEveryMatchingTaskInTheWrittenForm) {
  // The number 7 and the string "7" are both present because only a string id may match. The input
  // also has unsorted keys and 1.50, which come back sorted and as 1.5 since the whole document is
  // parsed and written again.
  write_all(file(), R"({"title":"x","phases":[{"tasks":[{"title":"a","id":"t1","n":1.50},
    {"id":7},{"id":"7"}]},{"name":"p2","tasks":[{"id":"t1","extra":{"b":1,"a":"é"}}]}]})");
  run_awaitable(persist_task_status(plan(), "t1", "failed"));
  run_awaitable(persist_task_status(plan(), "7", "running"));
  EXPECT_EQ(read_all(file()), R"({
  "phases": [
    {
      "tasks": [
        {
          "id": "t1",
          "n": 1.5,
          "status": "failed",
          "title": "a"
        },
        {
          "id": 7
        },
        {
          "id": "7",
          "status": "running"
        }
      ]
    },
    {
      "name": "p2",
      "tasks": [
        {
          "extra": {
            "a": "é",
            "b": 1
          },
          "id": "t1",
          "status": "failed"
        }
      ]
    }
  ],
  "title": "x"
})");
  EXPECT_TRUE(log.contains("[Status] Persisted task t1 → failed in " + file().string()));
}

TEST_F(TasksJsonEditor, FilesThatCannotBeReadOrParsedOrHoldNoSuchTaskAreLeftAsTheyWere) {
  // The last case starts with a byte order mark. nlohmann's parser skips one by default, so the
  // expected refusal has to come from the code under test.
  struct Case {
    std::string content;
    std::string logged;
  } cases[] = {
      {R"({"title":"no phases"})", "[Status] Task t1 not found in "},
      {R"({"phases":[{"tasks":[{"id":"other"}]}]})", "[Status] Task t1 not found in "},
      {R"({"phases":[]} trailing)", "[Status] Could not parse "},
      {"", "[Status] Could not parse "},
      {"\xEF\xBB\xBF{\"phases\":[{\"tasks\":[{\"id\":\"t1\"}]}]}", "[Status] Could not parse "},
  };
  for (const auto& c : cases) {
    write_all(file(), c.content);
    run_awaitable(persist_task_status(plan(), "t1", "failed"));
    EXPECT_EQ(read_all(file()), c.content);
    EXPECT_TRUE(log.contains(c.logged + file().string())) << c.content;
  }
  // The byte 0xFF can't occur in UTF-8, so this counts as a failed read, not a failed parse.
  const std::string not_utf8 = "{\"phases\":[{\"tasks\":[{\"id\":\"t1\",\"x\":\"\xff\"}]}]}";
  write_all(file(), not_utf8);
  run_awaitable(persist_task_status(plan(), "t1", "failed"));
  EXPECT_EQ(read_all(file()), not_utf8);
  EXPECT_TRUE(log.contains("[Status] Could not read " + file().string() +
                           ": stream did not contain valid UTF-8"));
  // A missing file must be reported and not created.
  fs::remove(file());
  run_awaitable(persist_task_status(plan(), "t1", "failed"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(log.contains("[Status] Could not read " + file().string()));
}

TEST_F(TasksJsonEditor, AFifoInPlaceOfTheFileFailsAtOnce) {
  // Reading a FIFO can block until data arrives or its writers close, so the call returning at all
  // is part of what is checked.
  test::FifoWithWriter fifo(file());
  run_awaitable(persist_task_status(plan(), "t1", "failed"));
  EXPECT_TRUE(log.contains("[Status] Could not read " + file().string()));
}

TEST_F(TasksJsonEditor, SessionIdsAreAddedPerAgentAndANonObjectIsKept) {
  write_all(file(), R"({"phases":[{"tasks":[{"id":"a"},{"id":"b","sessions":null}]}]})");
  // The order matters: s3 replaces s1 for the developer, while the coordinator's s2 added in
  // between must survive.
  run_awaitable(persist_task_agent_session_id(plan(), "a", "developer", "s1"));
  run_awaitable(persist_task_agent_session_id(plan(), "a", "coordinator", "s2"));
  run_awaitable(persist_task_agent_session_id(plan(), "a", "developer", "s3"));
  run_awaitable(persist_task_agent_session_id(plan(), "b", "developer", "s4"));
  run_awaitable(persist_task_agent_session_id(plan(), "a", "tester", ""));  // nothing
  auto value = nlohmann::json::parse(read_all(file()));
  EXPECT_EQ(value["phases"][0]["tasks"][0]["sessions"],
            (nlohmann::json{{"coordinator", "s2"}, {"developer", "s3"}}));
  EXPECT_TRUE(value["phases"][0]["tasks"][1]["sessions"].is_null());
  EXPECT_TRUE(log.contains("[Session] Persisted session_id for b/developer/s4"));
}

TEST_F(TasksJsonEditor, PlanStatusRewritesAnyRootAndSetsItOnObjects) {
  // An array has no place for a status key, but it is still rewritten in the indented form.
  write_all(file(), R"([1,2])");
  run_awaitable(persist_plan_status(plan(), "merged"));
  EXPECT_EQ(read_all(file()), "[\n  1,\n  2\n]");
  write_all(file(), R"({"b":1,"a":2})");
  run_awaitable(persist_plan_status(plan(), "merged"));
  EXPECT_EQ(read_all(file()), "{\n  \"a\": 2,\n  \"b\": 1,\n  \"status\": \"merged\"\n}");
}

// Tasks of one plan launching and finishing together: 200 writers of four
// kinds on 50 tasks, run from four threads, all keep their edits.
TEST_F(TasksJsonEditor, TwoHundredConcurrentWritersLoseNothing) {
  const int tasks = 50;
  nlohmann::json root = {{"phases", nlohmann::json::array()}};
  nlohmann::json phase = {{"tasks", nlohmann::json::array()}};
  for (int t = 0; t < tasks; ++t) phase["tasks"].push_back({{"id", "t" + std::to_string(t)}});
  root["phases"].push_back(phase);
  write_all(file(), root.dump());

  // Nothing runs until a thread calls run(), so all the writers are queued before the first one
  // starts. Detached coroutines report no result, which leaves the final file as the only evidence
  // of a lost edit.
  boost::asio::io_context io;
  for (int t = 0; t < tasks; ++t) {
    const std::string id = "t" + std::to_string(t);
    const std::string n = std::to_string(t);
    boost::asio::co_spawn(io, persist_task_status(plan(), id, "status" + n), boost::asio::detached);
    boost::asio::co_spawn(io, persist_task_agent_session_id(plan(), id, "agent", "s" + n),
                          boost::asio::detached);
    boost::asio::co_spawn(io, persist_task_worktree(plan(), id, "/w/" + n, "b" + n),
                          boost::asio::detached);
    boost::asio::co_spawn(io, persist_task_workflow_id(plan(), id, "exec-" + n),
                          boost::asio::detached);
  }
  std::vector<std::thread> threads;
  // The spawned coroutines count as outstanding work, so run() returns only once they have
  // finished and the joins below guarantee that the file is final.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();

  auto value = nlohmann::json::parse(read_all(file()));
  const auto& written = value["phases"][0]["tasks"];
  // Must stop the test on a mismatch, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(written.size(), static_cast<std::size_t>(tasks));
  for (int t = 0; t < tasks; ++t) {
    const std::string n = std::to_string(t);
    const auto& task = written[t];
    // The empty default turns a missing key into a plain mismatch instead of an exception. Task 7,
    // for example, must hold status7, s7, /w/7, b7 and exec-7: five values from four writers, as
    // the worktree call stores both path and branch.
    EXPECT_EQ(task.value("status", ""), "status" + n);
    EXPECT_EQ(task["sessions"].value("agent", ""), "s" + n);
    EXPECT_EQ(task.value("worktree_path", ""), "/w/" + n);
    EXPECT_EQ(task.value("branch", ""), "b" + n);
    EXPECT_EQ(task.value("workflow_execution_id", ""), "exec-" + n);
  }
}

}  // namespace
}  // namespace velkor::workflow
