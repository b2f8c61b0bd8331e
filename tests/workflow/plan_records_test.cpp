// The plan-level records of tasks.json that the user interface writes: what
// each of the four edits does with an empty folder, a missing or unreadable
// file, a root that is no object, and the folder checks that come first.
#include "workflow/plan_records.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_test_env.h"
#include "git/git_engine_fixture.h"
#include "orchestrator_fixture.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

class PlanRecords : public ::testing::Test {
 protected:
  using Edit = std::function<boost::asio::awaitable<VoidResult>(std::string folder)>;

  struct Command {
    const char* name;
    Edit edit;
  };

  std::vector<Command> commands() {
    return {
        {"persist_plan_status_cmd",
         [](std::string folder) {
           return persist_plan_status_cmd_impl(std::move(folder), "done");
         }},
        {"save_plan_session_id",
         [](std::string folder) { return save_plan_session_id_impl(std::move(folder), "s1"); }},
        {"save_langfuse_session_id",
         [](std::string folder) { return save_langfuse_session_id_impl(std::move(folder), "l1"); }},
        {"save_langfuse_state",
         [](std::string folder) {
           return save_langfuse_state_impl(std::move(folder), "trace", 3, json{{"a", 1}});
         }},
    };
  }

  // The outcome of each command on a fresh folder prepared by `prepare`,
  // with the file's bytes afterwards ("<none>" when there is none).
  void expect_each(const std::function<void(const fs::path& folder)>& prepare,
                   const std::function<std::string(const fs::path& folder)>& folder_arg,
                   const std::vector<std::pair<std::string, std::string>>& expected) {
    auto list = commands();
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      velkor::test::TempDir dir;
      const fs::path folder = dir.path() / "plan";
      prepare(folder);
      VoidResult done = f.run(list[i].edit(folder_arg(folder)));
      const fs::path file = folder / "tasks.json";
      const std::string bytes = fs::is_regular_file(file) ? bytes_of(file) : std::string("<none>");
      const std::string got = done ? "ok" : done.error();
      EXPECT_TRUE(got.starts_with(expected[i].first)) << list[i].name << ": " << got;
      EXPECT_EQ(bytes, expected[i].second) << list[i].name;
    }
  }

  OrchestratorFixture f;
};

TEST_F(PlanRecords, EmptyFolderAndMissingFile) {
  auto folder_itself = [](const fs::path& folder) { return folder.string(); };
  // An empty folder touches nothing, wherever the process stands.
  const bool had_file = fs::exists("tasks.json");
  expect_each([](const fs::path& folder) { fs::create_directories(folder); },
              [](const fs::path&) { return std::string(); },
              {{"ok", "<none>"}, {"ok", "<none>"}, {"ok", "<none>"}, {"ok", "<none>"}});
  EXPECT_EQ(fs::exists("tasks.json"), had_file);

  // Only the plan session id makes the file.
  expect_each([](const fs::path& folder) { fs::create_directories(folder); }, folder_itself,
              {{"Could not read tasks.json: No such file or directory", "<none>"},
               {"ok", "{\n  \"plan_session_id\": \"s1\"\n}"},
               {"ok", "<none>"},
               {"ok", "<none>"}});

  // A folder that is not there is refused before any file is looked at.
  expect_each([](const fs::path&) {}, folder_itself,
              {{"Plan folder does not exist: ", "<none>"},
               {"Plan folder does not exist: ", "<none>"},
               {"Plan folder does not exist: ", "<none>"},
               {"Plan folder does not exist: ", "<none>"}});
}

TEST_F(PlanRecords, UnreadableFilesAreLeftAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Could not parse tasks.json: "},
      {"{} x", "Could not parse tasks.json: "},
      {"\xEF\xBB\xBF{}", "Could not parse tasks.json: "},
      {"{\"status\":\"\xff\"}", "Could not read tasks.json: stream did not contain valid UTF-8"},
  };
  for (const auto& [content, error] : cases) {
    for (const auto& command : commands()) {
      velkor::test::TempDir dir;
      write_bytes(dir.path() / "tasks.json", content);
      VoidResult done = f.run(command.edit(dir.path().string()));
      ASSERT_FALSE(done) << command.name;
      EXPECT_TRUE(done.error().starts_with(error)) << command.name << ": " << done.error();
      EXPECT_EQ(bytes_of(dir.path() / "tasks.json"), content) << command.name;
    }
  }
  for (const auto& command : commands()) {
    velkor::test::TempDir dir;
    fs::create_directory(dir.path() / "tasks.json");
    VoidResult done = f.run(command.edit(dir.path().string()));
    ASSERT_FALSE(done) << command.name;
    EXPECT_TRUE(done.error().starts_with("Could not read tasks.json: ")) << done.error();
  }
}

TEST_F(PlanRecords, RootKeysAreSetAndEverythingElseKept) {
  const std::string authored =
      R"({"status":7,"phases":[{"tasks":[{"title":"T","id":"a"}]}],"extra":{"z":1,"b":[1.50]}})";
  auto fresh = [&](const fs::path& folder) {
    fs::create_directories(folder);
    write_bytes(folder / "tasks.json", authored);
  };
  auto with = [&](const char* key, json value) {
    json root = json::parse(authored);
    root[key] = std::move(value);
    return root.dump(2);
  };
  json state = json::parse(authored);
  state["langfuse_summary_trace_id"] = "trace";
  state["langfuse_attempt_count"] = 3;
  state["langfuse_task_attempts"] = {{"a", 1}};
  LogCapture logs;
  expect_each(fresh, [](const fs::path& folder) { return folder.string(); },
              {{"ok", with("status", "done")},
               {"ok", with("plan_session_id", "s1")},
               {"ok", with("langfuse_session_id", "l1")},
               {"ok", state.dump(2)}});
  EXPECT_TRUE(logs.contains("[Status] Plan status → done in "));

  // A root that is no object is written back as it was, in the written form.
  expect_each(
      [](const fs::path& folder) {
        fs::create_directories(folder);
        write_bytes(folder / "tasks.json", "[1,{\"b\":2,\"a\":1}]");
      },
      [](const fs::path& folder) { return folder.string(); },
      std::vector<std::pair<std::string, std::string>>(
          4, {"ok", "[\n  1,\n  {\n    \"a\": 1,\n    \"b\": 2\n  }\n]"}));
}

TEST_F(PlanRecords, TracingStateSetsOnlyWhatIsGiven) {
  velkor::test::TempDir dir;
  const fs::path file = dir.path() / "tasks.json";
  write_bytes(
      file,
      R"({"langfuse_summary_trace_id":"t0","langfuse_task_attempts":[1],"langfuse_attempt_count":1})");
  ASSERT_TRUE(f.run(save_langfuse_state_impl(dir.path().string(), std::nullopt, 3, std::nullopt)));
  EXPECT_EQ(json::parse(bytes_of(file)),
            json::parse(R"({"langfuse_summary_trace_id":"t0","langfuse_task_attempts":[1],)"
                        R"("langfuse_attempt_count":3})"));
  ASSERT_TRUE(f.run(
      save_langfuse_state_impl(dir.path().string(), std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_EQ(bytes_of(file),
            "{\n  \"langfuse_attempt_count\": 3,\n  \"langfuse_summary_trace_id\": \"t0\",\n"
            "  \"langfuse_task_attempts\": [\n    1\n  ]\n}");
  ASSERT_TRUE(f.run(
      save_langfuse_state_impl(dir.path().string(), "t1", std::nullopt, json{{"x", nullptr}})));
  EXPECT_EQ(json::parse(bytes_of(file))["langfuse_task_attempts"], json({{"x", nullptr}}));
  EXPECT_EQ(json::parse(bytes_of(file))["langfuse_summary_trace_id"], "t1");
}

// A cloned project may hold a link at a plan's tasks.json (aimed at the
// user's env.json) or at its ".plans" folder: the page's plan records
// refuse it, and the file it leads to stays as it was.
TEST(PlanRecordLinks, ATasksJsonReachedThroughALinkIsRefused) {
  velkor::test::TempDir dir;
  velkor::test::Dispatch d;
  const fs::path env = dir.path() / "config/env.json";
  const std::string env_text = "{\n  \"K\": \"V\"\n}";
  write_bytes(env, env_text);
  const fs::path linked_file = dir.path() / "project/.plans/a";
  fs::create_directories(linked_file);
  fs::create_symlink(env, linked_file / "tasks.json");
  const std::string elsewhere_text = "{\"status\": \"x\"}";
  write_bytes(dir.path() / "outside/plans/b/tasks.json", elsewhere_text);
  fs::create_directories(dir.path() / "other");
  fs::create_directory_symlink(dir.path() / "outside/plans", dir.path() / "other/.plans");
  const fs::path linked_folder = dir.path() / "other/.plans/b";
  // A ".plans" below the plan's own: the project is above the first one,
  // so a link at ".plans/a" into the user's home (which holds a ".plans/b"
  // of its own) is not followed either.
  write_bytes(dir.path() / "home/.plans/b/tasks.json", elsewhere_text);
  fs::create_directories(dir.path() / "nested/.plans");
  fs::create_directory_symlink(dir.path() / "home", dir.path() / "nested/.plans/a");
  const fs::path nested = dir.path() / "nested/.plans/a/.plans/b";

  for (const fs::path& folder : {linked_file, linked_folder, nested}) {
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"persist_plan_status_cmd", {{"planFolderPath", folder.string()}, {"status", "done"}}},
             {"save_plan_session_id", {{"planFolder", folder.string()}, {"sessionId", "s1"}}}}) {
      auto done = d.run(command, args);
      ASSERT_FALSE(done) << command << " in " << folder;
      EXPECT_EQ(done.error(), "Could not read tasks.json: the path leads through a symbolic link")
          << command << " in " << folder;
    }
  }
  EXPECT_EQ(bytes_of(env), env_text);
  EXPECT_TRUE(fs::is_symlink(linked_file / "tasks.json"));
  EXPECT_EQ(bytes_of(dir.path() / "outside/plans/b/tasks.json"), elsewhere_text);
  EXPECT_EQ(bytes_of(dir.path() / "home/.plans/b/tasks.json"), elsewhere_text);
}

}  // namespace
}  // namespace velkor::workflow
