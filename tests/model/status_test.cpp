#include "model/status.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_helpers.h"

namespace velkor::workflow {
namespace {

using velkor::test::read_text;

// The reading error of an unknown task status name.
std::string unknown_task_status(const std::string& name) {
  return "unknown variant `" + name +
         "`, expected one of `Created`, `Ready`, `Running`, `Paused`, `Stopped`, `Completed`, "
         "`Failed`";
}

TEST(StatusReading, AcceptsNamesAndUnitObjectsAndRejectsTheRest) {
  struct Case {
    const char* json;
    std::optional<std::string> error;  // none: reads as Running
  };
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
    auto status = read_text(c.json, read_task_status);
    if (!c.error) {
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(*status, TaskStatus::Running);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), *c.error);
    }
  }
}

TEST(StatusReading, EachEnumerationKnowsOnlyItsOwnNames) {
  EXPECT_EQ(read_text(R"("Stopped")", read_plan_task_status).error(),
            "unknown variant `Stopped`, expected one of `Waiting`, `Ready`, `Running`, "
            "`Completed`, `Failed`");
  EXPECT_EQ(*read_text(R"("Waiting")", read_plan_task_status), PlanTaskStatus::Waiting);
  EXPECT_EQ(read_text(R"("Created")", read_execution_status).error(),
            "unknown variant `Created`, expected one of `Initializing`, `Running`, `Paused`, "
            "`Completed`, "
            "`Failed`, `Stopped`");
}

template <typename Enum, typename Reader>
void expect_round_trip(int count, Reader reader) {
  for (int i = 0; i < count; ++i) {
    auto status = static_cast<Enum>(i);
    std::string written = nlohmann::json(status).dump();
    EXPECT_EQ(written, "\"" + std::string(name_of(status)) + "\"");
    auto back = read_text(written, reader);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, status) << written;
  }
}

TEST(StatusReading, WrittenStatusesReadBack) {
  expect_round_trip<TaskStatus>(7, read_task_status);
  expect_round_trip<ExecutionStatus>(6, read_execution_status);
  expect_round_trip<PlanTaskStatus>(5, read_plan_task_status);
}

TEST(StatusNames, AreTheVariantNamesInDeclarationOrder) {
  EXPECT_EQ(name_of(TaskStatus::Created), "Created");
  EXPECT_EQ(name_of(TaskStatus::Failed), "Failed");
  EXPECT_EQ(name_of(ExecutionStatus::Initializing), "Initializing");
  EXPECT_EQ(name_of(ExecutionStatus::Stopped), "Stopped");
  EXPECT_EQ(name_of(AgentStatus::Skipped), "Skipped");
  EXPECT_EQ(name_of(ConversationEntryType::CoordinatorMessage), "CoordinatorMessage");
  EXPECT_EQ(name_of(ConversationEntryType::AgentPrompt), "AgentPrompt");
}

TEST(AgentTypeFromName, MatchesOnlyTheFourWordsCaseInsensitively) {
  struct Case {
    const char* name;
    AgentType expected;
  };
  const Case cases[] = {
      {"developer", AgentType::developer()},
      {"DEVELOPER", AgentType::developer()},
      {"Developer", AgentType::developer()},
      {"TESTER", AgentType::tester()},
      {"reViewer", AgentType::reviewer()},
      {"devOps", AgentType::devops()},
      {"DevOps", AgentType::devops()},
      {" developer", AgentType::custom(" developer")},
      {"", AgentType::custom("")},
      {"Dev Ops", AgentType::custom("Dev Ops")},
      {"dev-ops", AgentType::custom("dev-ops")},
      {"Security Auditor", AgentType::custom("Security Auditor")},
      // Lower-casing is Unicode-aware but only the four whole words match.
      {"DEVELOPER\xC3\x96", AgentType::custom("DEVELOPER\xC3\x96")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AgentType::from_name(c.name), c.expected);
  }
}

TEST(AgentTypeForms, DisplayNameDebugTextAndJson) {
  AgentType devops = AgentType::devops();
  EXPECT_EQ(devops.display_name(), "DevOps");
  EXPECT_EQ(devops.debug_text(), "DevOps");
  EXPECT_EQ(nlohmann::json(devops).dump(), R"("DevOps")");

  AgentType coordinator = AgentType::custom("Coordinator");
  EXPECT_EQ(coordinator.display_name(), "Coordinator");
  EXPECT_EQ(coordinator.debug_text(), R"(Custom("Coordinator"))");
  EXPECT_EQ(nlohmann::json(coordinator).dump(), R"({"Custom":"Coordinator"})");
  EXPECT_EQ(nlohmann::ordered_json(AgentType::custom("qa")).dump(), R"({"Custom":"qa"})");

  AgentType quoted = AgentType::custom("say \"hi\"");
  EXPECT_EQ(quoted.display_name(), "say \"hi\"");
  EXPECT_EQ(quoted.debug_text(), R"(Custom("say \"hi\""))");
}

TEST(AgentTypeForms, DebugTextEscapes) {
  struct Case {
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
    EXPECT_EQ(AgentType::custom(c.name).debug_text(), c.debug);
  }
}

TEST(AgentTypeEquality, CustomNamesCompareByteForByte) {
  EXPECT_EQ(AgentType::custom("qa"), AgentType::custom("qa"));
  EXPECT_NE(AgentType::custom("qa"), AgentType::custom("QA"));
  EXPECT_NE(AgentType::custom("Developer"), AgentType::developer());
}

}  // namespace
}  // namespace velkor::workflow
