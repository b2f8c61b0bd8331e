// YamlTask: reading a task entry (aliases, defaults, required keys, the
// depends_on rule, type errors) and the written form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "model/yaml_task.h"
#include "support/temp_dir.h"
#include "util/json/strict_reader.h"
#include "util/json/writer.h"

namespace velkor::model {
namespace {

// Text that is not JSON fails with the prefix "parse: ", so a fault in the test's own input cannot
// pass for one of the reader's messages compared below. The document stays in scope until the task
// has been read from its root.
Result<model::YamlTask> read(std::string text) {
  auto doc = parse_json(std::move(text));
  if (!doc) return Err("parse: " + doc.error());
  return model::read_yaml_task(doc->root());
}

// Keeps the order of the tasks, so a comparison with the result checks the reading order as well
// as the set of ids.
std::vector<std::string> ids(const std::vector<model::YamlTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& task : tasks) out.push_back(task.id);
  return out;
}

// Converts through ordered_json because plain json would sort the keys, and the tests compare the
// written key order too.
std::string written(const model::YamlTask& task) {
  return write_compact(nlohmann::ordered_json(task));
}

// The title comes from the alias `name`, and the unknown keys worktree_path, branch and usage are
// passed over without a fault. Fields that were not given are still written with their defaults:
// empty text, list or map, and null for agent and workflow_execution_id.
TEST(YamlTask, MinimalEntryTakesDefaultsAndWritesAllTenKeys) {
  auto task =
      read(R"({"id":"t1","name":"Build it","worktree_path":"/w","branch":"b","usage":{"x":1}})");
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->id, "t1");
  EXPECT_EQ(task->title, "Build it");
  EXPECT_TRUE(task->agent.is_null());
  EXPECT_TRUE(task->depends_on.empty());
  EXPECT_FALSE(task->workflow_execution_id);
  EXPECT_EQ(
      written(*task),
      R"({"id":"t1","phase":"","agent":null,"title":"Build it","description":"","depends_on":[],"status":"","model_overrides":{},"workflow_execution_id":null,"sessions":{}})");
}

TEST(YamlTask, FullEntryRoundTrips) {
  // The keys stand in written order without spaces, so the same text serves as input and as
  // expected output.
  std::string text =
      R"({"id":"t1","phase":"p","agent":["developer","tester"],"title":"T","description":"d","depends_on":["a","b"],"status":"running","model_overrides":{"developer":"m1","tester":"m2"},"workflow_execution_id":"","sessions":{"coordinator":"s"}})";
  auto task = read(text);
  ASSERT_TRUE(task) << task.error();
  // An empty workflow_execution_id is a value of its own: it is read as a present empty string and
  // written back as "", while an absent one is written as null.
  EXPECT_EQ(task->workflow_execution_id, std::optional<std::string>(""));
  EXPECT_EQ(written(*task), text);
  auto again = read(written(*task));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *task);
}

// `agents` is another name for `agent`. The value is kept as the JSON it was given as: a comma
// list stays one string here and is split only by yaml_task_agents.
TEST(YamlTask, AliasesAndAgentValues) {
  auto agents = read(R"({"id":"t","title":"T","agents":"developer, tester"})");
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->agent, nlohmann::json("developer, tester"));
  // The search includes both quotes, so the key "agent" in the output does not match it.
  EXPECT_EQ(written(*agents).find("\"agents\""), std::string::npos);
  auto object_agent = read(R"({"id":"t","title":"T","agent":{"b":1,"a":2}})");
  ASSERT_TRUE(object_agent);
  // Plain json compares objects by sorted key, so the order b, a in the input does not matter.
  EXPECT_EQ(object_agent->agent, nlohmann::json::parse(R"({"a":2,"b":1})"));
}

// A string is one id and is not split at commas, so "a, b" stays a single entry. Ids are trimmed,
// and those left empty are dropped; the no-break space and the em space count as blanks too. In an
// array, null is skipped and numbers become text: " x ",null,"",3," y ",2.5,"   " gives x, 3, y,
// 2.5. A null value gives an empty list.
TEST(YamlTask, DependsOn) {
  struct Case {
    const char* value;
    std::vector<std::string> expected;
  } cases[] = {
      {R"("  t1 ")", {"t1"}},
      {R"("")", {}},
      {"\"\\u00a0\\u2003\"", {}},
      {R"(null)", {}},
      {R"("a, b")", {"a, b"}},
      {R"([" x ",null,"",3," y ",2.5,"   "])", {"x", "3", "y", "2.5"}},
      {R"([])", {}},
  };
  for (const Case& c : cases) {
    // The value is spliced in as raw JSON, so a row has to bring its own quotes or brackets.
    auto task = read(std::string(R"({"id":"t","title":"T","depends_on":)") + c.value + "}");
    ASSERT_TRUE(task) << c.value << ": " << task.error();
    EXPECT_EQ(task->depends_on, c.expected) << c.value;
  }
}

// A field and its alias count as the same field, so title with name is a duplicate in either
// order, reported under the main name. Null is refused for status and model_overrides, although
// leaving the key out gives the default. When both id and title are absent, id is the one
// reported.
TEST(YamlTask, Faults) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"title":"T"})", "missing field `id`"},
      {R"({"id":"t"})", "missing field `title`"},
      {R"({"id":"t","title":"T","name":"N"})", "duplicate field `title`"},
      {R"({"id":"t","name":"N","title":"T"})", "duplicate field `title`"},
      {R"({"id":"t","title":"T","agent":1,"agents":2})", "duplicate field `agent`"},
      {R"({"id":"t","id":"u","title":"T"})", "duplicate field `id`"},
      {R"({"id":1,"title":"T"})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"t","title":"T","phase":2})", "invalid type: integer `2`, expected a string"},
      {R"({"id":"t","title":"T","status":null})", "invalid type: null, expected a string"},
      {R"({"id":"t","title":"T","model_overrides":null})", "invalid type: null, expected a map"},
      {R"({"id":"t","title":"T","sessions":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"t","title":"T","workflow_execution_id":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"t","title":"T","depends_on":["a",true]})",
       "depends_on entry must be a string, got true"},
      {R"({"id":"t","title":"T","depends_on":[[1]]})",
       "depends_on entry must be a string, got [1]"},
      {R"({"id":"t","title":"T","depends_on":[{"a":1}]})",
       "depends_on entry must be a string, got {\"a\":1}"},
      {R"({"id":"t","title":"T","depends_on":{"a":1}})",
       "invalid type: map, expected a string, an array of strings, null, or missing"},
      {R"({"id":"t","title":"T","depends_on":3})",
       "invalid type: integer `3`, expected a string, an array of strings, null, or missing"},
      {R"("t")", "invalid type: string \"t\", expected struct YamlTask"},
      {R"(3)", "invalid type: integer `3`, expected struct YamlTask"},
      {R"(null)", "invalid type: null, expected struct YamlTask"},
  };
  for (const Case& c : cases) {
    auto task = read(c.text);
    ASSERT_FALSE(task) << c.text;
    // The whole message is compared: read_yaml_task adds no position, unlike the tasks.json
    // reader, whose messages contain " at line ".
    EXPECT_EQ(task.error(), c.error) << c.text;
  }
}

// A task given as an array holds its fields by position, in written order.
TEST(YamlTask, ArrayForm) {
  auto full = read(
      R"(["t","p",["developer"],"T","d"," a ","running",{"developer":"m"},null,{"coordinator":"s"}])");
  ASSERT_TRUE(full) << full.error();
  // The object gives depends_on as the string "a" and leaves workflow_execution_id out, while the
  // array has " a " and null. Both pairs must read alike for the tasks to be equal.
  auto same = read(
      R"({"id":"t","phase":"p","agent":["developer"],"title":"T","description":"d","depends_on":"a","status":"running","model_overrides":{"developer":"m"},"sessions":{"coordinator":"s"}})");
  ASSERT_TRUE(same);
  EXPECT_EQ(*full, *same);

  // Four elements are the least that will do, since title is the last required field and stands
  // fourth. The six fields after it take their defaults.
  auto short_form = read(R"(["t","",null,"T"])");
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->title, "T");
  EXPECT_TRUE(short_form->agent.is_null());
  model::YamlTask bare;
  bare.id = "t";
  bare.title = "T";
  EXPECT_EQ(written(*short_form), written(bare));

  // For a short array the length named is the index of the first required field it lacks, not its
  // size: ["t"] holds one element but is reported as 3, since phase and agent at 1 and 2 may be
  // left out and title at 3 may not. For an array that is too long it is the real size, 11. A null
  // phase is a type fault, not a default.
  struct Case {
    const char* text;
    const char* error;
  } faults[] = {
      {R"([])", "invalid length 0, expected struct YamlTask with 10 elements"},
      {R"(["t"])", "invalid length 3, expected struct YamlTask with 10 elements"},
      {R"(["t","p",null])", "invalid length 3, expected struct YamlTask with 10 elements"},
      {R"(["t","p",null,"T","d",[],"s",{},null,{},"x"])",
       "invalid length 11, expected 10 elements in sequence"},
      {R"(["t",null,null,"T"])", "invalid type: null, expected a string"},
      {R"(["t","p",null,"T","d",[true]])", "depends_on entry must be a string, got true"},
  };
  for (const Case& c : faults) {
    auto task = read(c.text);
    ASSERT_FALSE(task) << c.text;
    EXPECT_EQ(task.error(), c.error) << c.text;
  }
}

// A string is split at commas, its pieces are trimmed and blank ones dropped, so "Developer,
// qa-bot , ,reviewer" gives three agents. Array entries are taken as they stand: " x" keeps its
// blank and "" becomes a custom agent. Known names match in upper or lower case, and other names
// become custom. One entry that is not a string empties the whole list, as do null, a number and
// an object.
TEST(YamlTask, AgentsOfATask) {
  struct Case {
    const char* agent;
    std::vector<model::AgentType> expected;
  } cases[] = {
      {R"("Developer, qa-bot , ,reviewer")",
       {model::AgentType::developer(), model::AgentType::custom("qa-bot"),
        model::AgentType::reviewer()}},
      {R"("developer, tester")", {model::AgentType::developer(), model::AgentType::tester()}},
      {R"(["DEVOPS","Tester"," x",""])",
       {model::AgentType::devops(), model::AgentType::tester(), model::AgentType::custom(" x"),
        model::AgentType::custom("")}},
      {R"(["developer",1])", {}},
      {R"(null)", {}},
      {R"(7)", {}},
      {R"({"developer":true})", {}},
      {R"("")", {}},
  };
  for (const Case& c : cases) {
    auto task = read(std::string(R"({"id":"t","title":"T","agent":)") + c.agent + "}");
    ASSERT_TRUE(task) << c.agent;
    // An agent value of the wrong shape is no fault when the task is read; it only shows here as
    // an empty list.
    EXPECT_EQ(model::yaml_task_agents(*task), c.expected) << c.agent;
  }
}

// `sessions` records earlier runs only: an entry of a shape this build does
// not know (an object a newer build writes, a number) is skipped, and the
// task, the other entries and the rest of the file are read as ever.
TEST(YamlTask, SessionsOfAnUnknownShapeAreSkipped) {
  auto task =
      read(R"({"id":"B","title":"T","sessions":{"developer":{"id":"s1","model":"m"},"tester":"s2",)"
           R"("reviewer":["s3"],"devops":7,"coordinator":null}})");
  ASSERT_TRUE(task) << task.error();
  // Of the five entries only the plain string survives. The null for coordinator is skipped as
  // well, not stored as empty text.
  EXPECT_EQ(task->sessions, (TextMap{{"tester", "s2"}}));

  // Task A loses its one session entry but keeps its place, and task B after it is still read.
  auto tasks = model::read_tasks_from_json_text(
      R"({"phases":[{"tasks":[{"id":"A","title":"A","status":"completed",)"
      R"("sessions":{"developer":{"id":"s1"}}},{"id":"B","title":"B"}]}]})");
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ(ids(*tasks), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE((*tasks)[0].sessions.empty());
}

// Keys inside a map may repeat, unlike the task's own fields, where a second id is a duplicate
// fault.
TEST(YamlTask, RepeatedMapKeyKeepsTheLaterValue) {
  auto task = read(R"({"id":"t","title":"T","sessions":{"a":"1","a":"2"}})");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->sessions.at("a"), "2");
}

// Tasks are gathered from the phases only. The top-level entry "root" has no title and would fail
// the read if it were looked at. A phase without tasks adds nothing, and its numeric id is not
// checked.
TEST(TasksJson, ReadsTheTasksOfEveryPhaseInOrder) {
  auto tasks = model::read_tasks_from_json_text(
      R"({"status":"running","tasks":[{"id":"root"}],"phases":[)"
      R"({"name":"one","tasks":[{"id":"t1","title":"A"},{"id":"t2","name":"B","usage":{}}]},)"
      R"({"id":7},{"tasks":[{"id":"t3","title":"C","phase":"x"}]}]})");
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ(ids(*tasks), (std::vector<std::string>{"t1", "t2", "t3"}));
  // This is the phase given in the task entry itself; the phase object around it has no name.
  EXPECT_EQ((*tasks)[2].phase, "x");

  // Having no phases is a valid, empty result and not an error, even with a top-level task list
  // beside it.
  for (const char* empty : {R"({})", R"({"phases":[]})", R"({"tasks":[{"id":"t"}]})"}) {
    auto none = model::read_tasks_from_json_text(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
}

// Both forms of a task may stand in one list, and the array form is held to the same length rule
// as in a lone task.
TEST(TasksJson, ReadsTasksGivenAsArrays) {
  auto tasks = model::read_tasks_from_json_text(
      R"({"phases":[{"tasks":[["a","p",null,"A"],{"id":"b","title":"B","depends_on":["a"]}]}]})");
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ(ids(*tasks), (std::vector<std::string>{"a", "b"}));
  auto short_task = model::read_tasks_from_json_text(R"({"phases":[{"tasks":[["a"]]}]})");
  ASSERT_FALSE(short_task);
  EXPECT_TRUE(short_task.error().starts_with(
      "Could not parse tasks.json: invalid length 3, expected struct YamlTask with 10 elements"))
      << short_task.error();
}

// Null for phases or tasks is a fault, although leaving the key out is not. In the third text a
// good task comes before the bad one and is still not returned. Text after the closing brace and
// empty input fail too.
TEST(TasksJson, AnyFaultFailsTheWholeFile) {
  for (const char* text : {R"({"phases":null})", R"({"phases":[{"tasks":null}]})",
                           R"({"phases":[{"tasks":[{"id":"t","title":"T"},{"title":"U"}]}]})",
                           R"({"phases":[5]})", R"([])", R"({} x)", ""}) {
    auto tasks = model::read_tasks_from_json_text(text);
    ASSERT_FALSE(tasks) << text;
    EXPECT_TRUE(tasks.error().starts_with("Could not parse tasks.json: ")) << tasks.error();
    // The position is looked for without its numbers, so the check holds for each text whatever
    // line and column it names.
    EXPECT_NE(tasks.error().find(" at line "), std::string::npos) << tasks.error();
  }
  auto missing = model::read_tasks_from_json_text(R"({"phases":[{"tasks":[{"title":"U"}]}]})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Could not parse tasks.json: missing field `id`"))
      << missing.error();
}

TEST(TasksJson, ReadsAFile) {
  velkor::test::TempDir dir;
  std::string path = (dir.path() / "tasks.json").string();
  // The path is only named so far and nothing has been written there, so the system's own reason
  // ends up in the message.
  auto missing = model::read_tasks_from_json_file(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not read " + path + ": No such file or directory");

  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the read. The byte 0xff occurs nowhere in valid UTF-8, and the fault is worded as a failed
  // read, not a failed parse.
  std::ofstream(path, std::ios::binary) << "{\"phases\":[{\"tasks\":[{\"id\":\"\xff\"}]}]}";
  auto not_utf8 = model::read_tasks_from_json_file(path);
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().starts_with("Could not read " + path + ": ")) << not_utf8.error();

  // Opening for output empties the file first, so nothing of the bad bytes remains.
  std::ofstream(path, std::ios::binary) << R"({"phases":[{"tasks":[{"id":"t1","title":"A"}]}]})";
  auto tasks = model::read_tasks_from_json_file(path);
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ(ids(*tasks), std::vector<std::string>{"t1"});

  auto directory = model::read_tasks_from_json_file(dir.path().string());
  ASSERT_FALSE(directory);
  // Only the start is compared, which leaves the reason open.
  EXPECT_TRUE(directory.error().starts_with("Could not read ")) << directory.error();
}

}  // namespace
}  // namespace velkor::model
