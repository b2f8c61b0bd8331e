/*
 * Checks how a plan file's text becomes a plan or an error message. Input goes through the
 * fixture's helper, which writes it to a real file and hands the path to the parser, so reading,
 * header splitting, YAML parsing and field checks run together; only the missing-file and
 * directory cases pass a path directly. The YAML header ends at a line starting with three dashes,
 * and an opening line of dashes is optional. Tests then compare the resulting fields, or the error
 * by exact text or by prefix.
 */
#include "workflow/parser.h"
#include "test_names.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace velkor::workflow {
namespace {

using namespace test_support;

class PlanFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep directories apart when tests run in parallel processes.
    dir_ = fs::temp_directory_path() /
           ("plan-parser-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Runs even after a fatal assertion in the test body, so a failed test leaves no directory
  // behind.
  void TearDown() override { fs::remove_all(dir_); }

  Result<model::Plan> parse(const std::string& text) {
    fs::path path = dir_ / "plan.md";
    // Binary mode keeps CRLF and invalid UTF-8 bytes exactly as the test wrote them. The temporary
    // stream closes at the end of this statement, so the text is on disk before the parser opens
    // the file. A second call in the same test replaces the earlier content.
    std::ofstream(path, std::ios::binary) << text;
    return parse_plan_file(path.string());
  }

  fs::path dir_;
};

TEST_F(PlanFile, FrontMatterWithBody) {
  // The body holds an unclosed bracket on purpose: parsing would fail if anything after the second
  // separator reached the YAML parser.
  auto plan = parse(
      "---\n"
      "title: Auth\n"
      "description: Login flow\n"
      "tasks:\n"
      "  - id: api\n"
      "    title: Build API\n"
      "    description: endpoints\n"
      "    agents: [Developer, TESTER, devOps, Security Auditor]\n"
      "    depends_on: [schema, \"7\"]\n"
      "  - id: \"7\"\n"
      "    title: Defaults\n"
      "    unknown: [1, 2]\n"
      "---\n"
      "# Body\nanything: [unbalanced\n");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->title, "Auth");
  EXPECT_EQ(plan->description, "Login flow");
  ASSERT_EQ(plan->tasks.size(), 2u);
  const auto& api = plan->tasks[0];
  EXPECT_EQ(api.id, "api");
  EXPECT_EQ(api.title, "Build API");
  EXPECT_EQ(api.description, "endpoints");
  // Built-in agent names match in any letter case, while an unknown name becomes a custom agent
  // with its spelling kept.
  EXPECT_EQ(api.agents,
            (std::vector<model::AgentType>{model::AgentType::developer(),
                                           model::AgentType::tester(), model::AgentType::devops(),
                                           model::AgentType::custom("Security Auditor")}));
  // No task here has the id "schema", so the parser does not check that dependencies exist.
  EXPECT_EQ(api.depends_on, (std::vector<std::string>{"schema", "7"}));
  const auto& defaults = plan->tasks[1];
  EXPECT_EQ(defaults.id, "7");
  EXPECT_EQ(defaults.description, "");
  // An absent agents key gives these three defaults, and the unknown key in the same task is
  // ignored.
  EXPECT_EQ(defaults.agents, (std::vector<model::AgentType>{model::AgentType::developer(),
                                                            model::AgentType::tester(),
                                                            model::AgentType::reviewer()}));
  EXPECT_TRUE(defaults.depends_on.empty());
}

TEST_F(PlanFile, PlanDefaultsAndLooseTypes) {
  // The number and the list are not strings, so title and description fall back to their defaults
  // instead of failing. An empty task list is accepted, unlike a missing one.
  auto plan = parse("title: 42\ndescription: [a, b]\ntasks: []\n---");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->title, "Untitled Plan");
  EXPECT_EQ(plan->description, "");
  EXPECT_TRUE(plan->tasks.empty());

  auto empty_title = parse(
      "title: ''\ntasks:\n  - id: a\n    title: t\n    agents: []\n    description: 3\n---\n");
  ASSERT_TRUE(empty_title) << empty_title.error();
  // An empty string is still a string, so it is kept and "Untitled Plan" does not replace it.
  // Likewise an explicit empty agents list stays empty instead of taking the defaults.
  EXPECT_EQ(empty_title->title, "");
  EXPECT_TRUE(empty_title->tasks[0].agents.empty());
  EXPECT_EQ(empty_title->tasks[0].description, "");
}

TEST_F(PlanFile, SeparatorPlacementAndLineEndings) {
  // The separator as the very last thing, and one followed by a non-ASCII
  // character.
  EXPECT_TRUE(parse("tasks: []\n---"));
  EXPECT_TRUE(parse("tasks: []\n---\xC3\xA9t\xC3\xA9"));
  // CRLF: the carriage return stays in the header.
  auto crlf = parse("title: T\r\ntasks:\r\n  - id: a\r\n    title: b\r\n---\r\nbody\r\n");
  ASSERT_TRUE(crlf) << crlf.error();
  EXPECT_EQ(crlf->title, "T");
  EXPECT_EQ(crlf->tasks[0].title, "b");
  // Duplicate ids are both kept, blanks around agent names too.
  auto dup =
      parse("tasks:\n  - {id: a, title: x, agents: [' developer']}\n  - {id: a, title: y}\n---\n");
  ASSERT_TRUE(dup) << dup.error();
  ASSERT_EQ(dup->tasks.size(), 2u);
  // The leading blank stops the match with the built-in developer, which shows that names are not
  // trimmed.
  EXPECT_EQ(dup->tasks[0].agents,
            std::vector<model::AgentType>{model::AgentType::custom(" developer")});
}

TEST_F(PlanFile, ErrorMessages) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Structural errors come first, then the id, title, agents and depends_on checks. A key with no
  // value is null, so "agents:" is an error although leaving the key out is allowed.
  const Case cases[] = {
      {"title: only yaml\ntasks: []\n", "Invalid plan file format"},
      {"---\n---\nbody", "No tasks found in plan"},
      {"title: x\n---\n", "No tasks found in plan"},
      {"tasks: {a: 1}\n---\n", "No tasks found in plan"},
      {"- a\n- b\n---\n", "No tasks found in plan"},
      {"tasks:\n  - title: t\n---\n", "Task missing 'id' field"},
      {"tasks:\n  - id: 7\n    title: t\n---\n", "Task missing 'id' field"},
      {"tasks:\n  - id: true\n    title: t\n---\n", "Task missing 'id' field"},
      {"tasks:\n  - id: ~\n    title: t\n---\n", "Task missing 'id' field"},
      {"tasks:\n  - just a string\n---\n", "Task missing 'id' field"},
      {"tasks:\n  - id: a\n---\n", "Task missing 'title' field"},
      {"tasks:\n  - id: a\n    title: 1.5\n---\n", "Task missing 'title' field"},
      {"tasks:\n  - id: a\n    title: t\n    agents: developer\n---\n",
       "'agents' must be an array"},
      {"tasks:\n  - id: a\n    title: t\n    agents:\n---\n", "'agents' must be an array"},
      {"tasks:\n  - id: a\n    title: t\n    agents: [developer, 3]\n---\n",
       "Agent must be a string"},
      {"tasks:\n  - id: a\n    title: t\n    depends_on: b\n---\n",
       "'depends_on' must be an array"},
      {"tasks:\n  - id: a\n    title: t\n    depends_on: [1]\n---\n",
       "Dependency must be a string"},
      // The first failing item stops the parse.
      {"tasks:\n  - id: a\n    title: t\n  - id: b\n---\n", "Task missing 'title' field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = parse(c.text);
    // A fatal assertion ends the whole test, so later cases do not run; the trace above names the
    // input that failed.
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST_F(PlanFile, UnreadableFilesAndBadYaml) {
  auto missing = parse_plan_file((dir_ / "absent.md").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read plan file: No such file or directory");

  auto directory = parse_plan_file(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Failed to read plan file: Is a directory");

  // The byte 0xFF cannot occur in UTF-8, and the failure is reported as a read error, not a YAML
  // one.
  auto bad_utf8 = parse("title: \xFF\ntasks: []\n---\n");
  ASSERT_FALSE(bad_utf8);
  // rfind with position 0 matches only at the start, making this a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(bad_utf8.error().rfind("Failed to read plan file: ", 0), 0u) << bad_utf8.error();

  // A blank line or a lone comment before the separator is a YAML failure here, whereas a header
  // with nothing between two separators reports missing tasks.
  for (const char* text :
       {"\n---\nbody", "# only a comment\n\n---\n", "tasks: [a\n---\n", "a: b: c\n---\n"}) {
    SCOPED_TRACE(text);
    auto plan = parse(text);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().rfind("Failed to parse YAML: ", 0), 0u) << plan.error();
  }
}

TEST_F(PlanFile, QuotedAndTaggedScalars) {
  // Quotes or a tag make each of these values a string, so the 7 that is rejected as a plain id
  // passes here.
  auto plan = parse(
      "tasks:\n"
      "  - id: !!str 7\n"
      "    title: 'true'\n"
      "    agents: [\"7\", !custom qa]\n"
      "---\n");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->tasks[0].id, "7");
  EXPECT_EQ(plan->tasks[0].title, "true");
  EXPECT_EQ(plan->tasks[0].agents, (std::vector<model::AgentType>{model::AgentType::custom("7"),
                                                                  model::AgentType::custom("qa")}));
}

// How a plain scalar resolves: strings are kept, numbers, booleans and null
// are not strings (an `id` must be a string).
TEST_F(PlanFile, PlainScalarsFollowTheCoreSchema) {
  const char* not_strings[] = {"7",    "-7",   "+7",      "0o17", "0x1F",  "1.5",   ".5",
                               "5.",   "1e3",  "-1.5E-3", ".inf", "-.Inf", "+.INF", ".NaN",
                               "null", "Null", "~",       "TRUE", "false"};
  // Near misses of the number, boolean and null forms: 8 is no octal digit, .nan takes no sign,
  // and "TRue" is none of the three accepted casings. "yes", "1_000" and "0b101" had special
  // meaning in YAML 1.1 but are plain strings in the core schema.
  const char* strings[] = {"0o",    "0x",    "0o8", "0xG",   ".",     "1e",   "e5",
                           ".e5",   "1.2.3", "+-1", "-.nan", "yes",   "TRue", "nul",
                           "1_000", "0b101", "inf", "1e+",   "0x1F.5"};
  // The id is inserted without quotes, so its type depends on its spelling alone.
  auto plan_with_id = [](const std::string& id) {
    return "tasks:\n  - id: " + id + "\n    title: t\n---\n";
  };
  for (const char* id : not_strings) {
    SCOPED_TRACE(id);
    auto plan = parse(plan_with_id(id));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "Task missing 'id' field");
  }
  for (const char* id : strings) {
    SCOPED_TRACE(id);
    auto plan = parse(plan_with_id(id));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->tasks[0].id, id);
  }
}

// A value of a million characters is classified without deep recursion
// (a pattern matcher that recurses per character overflows the stack).
TEST_F(PlanFile, MegabyteValues) {
  // Far beyond any integer type, yet it must still count as a number and not fall back to a
  // string.
  const std::string digits(1'000'000, '7');
  auto number = parse("tasks:\n  - id: " + digits + "\n    title: t\n---\n");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "Task missing 'id' field");

  // Both values look numeric up to their last character, so the classifier must scan them to the
  // end before deciding they are strings.
  auto text =
      parse("tasks:\n  - id: " + digits + "x\n    title: 1." + digits + "e" + digits + "z\n---\n");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->tasks[0].id, digits + "x");
  // Two runs of 1,000,000 digits plus the characters "1", ".", "e" and "z" give 2,000,004, so
  // nothing was cut off.
  EXPECT_EQ(text->tasks[0].title.size(), 2 * digits.size() + 4);
}

}  // namespace
}  // namespace velkor::workflow
