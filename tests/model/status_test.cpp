/*
 * Checks how statuses and agent types turn into names and JSON and how they are read back. Status
 * texts go through read_text into the reader of one enumeration, and the tests pin both the
 * accepted forms and the full error wording. A round trip over the enumerations that have readers
 * here ties name_of, the writer and the reader together. The agent type tests cover matching by
 * name, the display, debug and JSON forms, and equality.
 */
#include "model/status.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_helpers.h"

namespace velkor::model {
namespace {

using velkor::test::read_text;

// The reading error of an unknown task status name.
std::string unknown_task_status(const std::string& name) {
  // The name goes in unchanged, so a leading space stays visible in the message. The list is part
  // of the compared text, so adding, renaming or reordering a status means changing it here.
  return "unknown variant `" + name +
         "`, expected one of `Created`, `Ready`, `Running`, `Paused`, `Stopped`, `Completed`, "
         "`Failed`";
}

// A status may be a bare string or an object with exactly one key whose value is null; both forms
// give the same result.
TEST(StatusReading, AcceptsNamesAndUnitObjectsAndRejectsTheRest) {
  struct Case {
    const char* json;
    std::optional<std::string> error;  // none: reads as Running
  };
  // Names must match exactly, without trimming or case folding, unlike AgentType::from_name below.
  // Waiting is refused because it belongs to the plan task statuses, not to these.
  const Case cases[] = {
      {R"("Running")", std::nullopt},
      {R"({"Running": null})", std::nullopt},
      {R"("running")", unknown_task_status("running")},
      {R"(" Running")", unknown_task_status(" Running")},
      {R"("Waiting")", unknown_task_status("Waiting")},
      {R"({"Running": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"Running": {}})", "invalid type: map, expected unit"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(["Running"])", "invalid type: sequence, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Running": null, "Paused": null})",
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto status = read_text(c.json, model::read_task_status);
    if (!c.error) {
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(*status, model::TaskStatus::Running);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), *c.error);
    }
  }
}

// The enumerations share names such as Running but not all of them: Waiting reads as a plan task
// status here and is an error for a task status above.
TEST(StatusReading, EachEnumerationKnowsOnlyItsOwnNames) {
  EXPECT_EQ(read_text(R"("Stopped")", model::read_plan_task_status).error(),
            "unknown variant `Stopped`, expected one of `Waiting`, `Ready`, `Running`, "
            "`Completed`, `Failed`");
  EXPECT_EQ(*read_text(R"("Waiting")", model::read_plan_task_status),
            model::PlanTaskStatus::Waiting);
  EXPECT_EQ(read_text(R"("Created")", model::read_execution_status).error(),
            "unknown variant `Created`, expected one of `Initializing`, `Running`, `Paused`, "
            "`Completed`, "
            "`Failed`, `Stopped`");
}

// Casts 0 to count - 1 to the enumeration, so its values must run from 0 without gaps. A count
// that is too small silently leaves the last statuses untested; one that is too large makes values
// that have no name.
template <typename Enum, typename Reader>
void expect_round_trip(int count, Reader reader) {
  for (int i = 0; i < count; ++i) {
    auto status = static_cast<Enum>(i);
    std::string written = nlohmann::json(status).dump();
    EXPECT_EQ(written, "\"" + std::string(name_of(status)) + "\"");
    auto back = read_text(written, reader);
    // A failed assertion leaves only this helper, so the caller still goes on to the next
    // enumeration.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, status) << written;
  }
}

TEST(StatusReading, WrittenStatusesReadBack) {
  // The counts equal the number of names in each reader's error list: 7, 6 and 5. Raise the
  // matching one when a status is added.
  expect_round_trip<model::TaskStatus>(7, model::read_task_status);
  expect_round_trip<model::ExecutionStatus>(6, model::read_execution_status);
  expect_round_trip<model::PlanTaskStatus>(5, model::read_plan_task_status);
}

TEST(StatusNames, AreTheVariantNamesInDeclarationOrder) {
  EXPECT_EQ(name_of(model::TaskStatus::Created), "Created");
  EXPECT_EQ(name_of(model::TaskStatus::Failed), "Failed");
  EXPECT_EQ(name_of(model::ExecutionStatus::Initializing), "Initializing");
  EXPECT_EQ(name_of(model::ExecutionStatus::Stopped), "Stopped");
  // Agent statuses and conversation entry types are not part of the round trip above, so their
  // names are pinned only here.
  EXPECT_EQ(name_of(model::AgentStatus::Skipped), "Skipped");
  EXPECT_EQ(name_of(model::ConversationEntryType::CoordinatorMessage), "CoordinatorMessage");
  EXPECT_EQ(name_of(model::ConversationEntryType::AgentPrompt), "AgentPrompt");
}

// Whatever does not match becomes a custom type with the spelling it was given, so from_name has
// no failure case, not even for an empty name.
TEST(AgentTypeFromName, MatchesOnlyTheFourWordsCaseInsensitively) {
  struct Case {
    const char* name;
    model::AgentType expected;
  };
  // Spaces and hyphens count: " developer" and "dev-ops" stay custom, while "devOps" matches
  // because only its case differs.
  const Case cases[] = {
      {"developer", model::AgentType::developer()},
      {"DEVELOPER", model::AgentType::developer()},
      {"Developer", model::AgentType::developer()},
      {"TESTER", model::AgentType::tester()},
      {"reViewer", model::AgentType::reviewer()},
      {"devOps", model::AgentType::devops()},
      {"DevOps", model::AgentType::devops()},
      {" developer", model::AgentType::custom(" developer")},
      {"", model::AgentType::custom("")},
      {"Dev Ops", model::AgentType::custom("Dev Ops")},
      {"dev-ops", model::AgentType::custom("dev-ops")},
      {"Security Auditor", model::AgentType::custom("Security Auditor")},
      // Lower-casing is Unicode-aware but only the four whole words match.
      {"DEVELOPER\xC3\x96", model::AgentType::custom("DEVELOPER\xC3\x96")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model::AgentType::from_name(c.name), c.expected);
  }
}

// A built-in type looks the same in display and debug form. A custom one shows its bare name for
// display, but is wrapped in Custom("...") for debug and in an object for JSON.
TEST(AgentTypeForms, DisplayNameDebugTextAndJson) {
  model::AgentType devops = model::AgentType::devops();
  EXPECT_EQ(devops.display_name(), "DevOps");
  EXPECT_EQ(devops.debug_text(), "DevOps");
  EXPECT_EQ(nlohmann::json(devops).dump(), R"("DevOps")");

  model::AgentType coordinator = model::AgentType::custom("Coordinator");
  EXPECT_EQ(coordinator.display_name(), "Coordinator");
  EXPECT_EQ(coordinator.debug_text(), R"(Custom("Coordinator"))");
  EXPECT_EQ(nlohmann::json(coordinator).dump(), R"({"Custom":"Coordinator"})");
  EXPECT_EQ(nlohmann::ordered_json(model::AgentType::custom("qa")).dump(), R"({"Custom":"qa"})");

  // Quotes inside a name are escaped in the debug text only; the display name returns them
  // untouched.
  model::AgentType quoted = model::AgentType::custom("say \"hi\"");
  EXPECT_EQ(quoted.display_name(), "say \"hi\"");
  EXPECT_EQ(quoted.debug_text(), R"(Custom("say \"hi\""))");
}

TEST(AgentTypeForms, DebugTextEscapes) {
  struct Case {
    // A std::string and not a C string, because one name contains a zero byte; its length of 7 is
    // passed explicitly so that the text does not end at that byte.
    std::string name;
    std::string debug;
  };
  const Case cases[] = {
      {"back\\slash", R"(Custom("back\\slash"))"},
      {"a\tb\rc\nd", R"(Custom("a\tb\rc\nd"))"},
      {std::string("nul\0end", 7), R"(Custom("nul\0end"))"},
      {"bell\x07", R"(Custom("bell\u{7}"))"},
      {"e\xCC\x81", R"(Custom("e\u{301}"))"},                       // combining acute accent
      {"zero\xE2\x80\x8Bwidth", R"(Custom("zero\u{200b}width"))"},  // format character
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80",
       "Custom(\"caf\xC3\xA9 \xF0\x9F\x9A\x80\")"},  // printable, kept
      {"it's", R"(Custom("it's"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(model::AgentType::custom(c.name).debug_text(), c.debug);
  }
}

// custom does not look for built-in names, so custom("Developer") stays different from
// developer(), although from_name("Developer") returns the built-in type.
TEST(AgentTypeEquality, CustomNamesCompareByteForByte) {
  EXPECT_EQ(model::AgentType::custom("qa"), model::AgentType::custom("qa"));
  EXPECT_NE(model::AgentType::custom("qa"), model::AgentType::custom("QA"));
  EXPECT_NE(model::AgentType::custom("Developer"), model::AgentType::developer());
}

}  // namespace
}  // namespace velkor::model
