/*
 * Checks the writers that put a raised pull request and the token usage of a plan's sessions into
 * tasks.json. PlanPrState gives each test its own folder with kPrTasksJson in it; the tests call a
 * writer and compare the file and the captured log. PhaseUsageCommand builds on that fixture and
 * reaches the file through the command registry, with session keys in place of snapshots. A
 * missing or unparsable file still counts as success for the PR writer, so only the log and the
 * file tell the outcomes apart.
 */
#include "workflow/plan_pr_state.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "git/git_engine_fixture.h"
#include "model/usage.h"
#include "remote/active_project.h"
#include "support/command_harness.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "workflow/commands/plan_controller_commands.h"

namespace velkor::workflow {
namespace {

using namespace git::test_support;

// Authored out of order, with keys the system does not know.
constexpr const char* kPrTasksJson = R"({
  "title": "Checkout flow",
  "status": "completed",
  "pr_url": "https://example.invalid/old",
  "usage": {"planning": {"tokens_used": 1, "context_size": 2},
            "splitting": {"tokens_used": 3, "context_size": 4}},
  "phases": [{"tasks": [{"title": "A", "id": "a"}]}]
})";

model::UsageSnapshot snap(std::uint64_t tokens, std::uint64_t context, std::optional<double> cost,
                          std::optional<std::string> currency) {
  // Fields go in by position, and tokens and context are both 64-bit counts, so swapping them
  // would still compile.
  return model::UsageSnapshot{tokens, context, cost, std::move(currency)};
}

class PlanPrState : public ::testing::Test {
 protected:
  void SetUp() override { write_bytes(file(), kPrTasksJson); }
  fs::path file() const { return dir.path() / "tasks.json"; }
  // Throws when the file is not one whole JSON document, so a half-written file fails the test
  // too.
  json read() const { return json::parse(bytes_of(file())); }

  test::TempDir dir;
};

TEST_F(PlanPrState, PrStatusRecordsTheUrlAndKeepsEveryOtherKey) {
  LogCapture logs;
  ASSERT_TRUE(run_awaitable(
      persist_plan_pr_status_impl(dir.path().string(), "https://example.invalid/pr/7")));
  json expected = json::parse(kPrTasksJson);
  expected["status"] = "pr_raised";
  expected["pr_url"] = "https://example.invalid/pr/7";
  EXPECT_EQ(read(), expected);
  const std::string text = bytes_of(file());
  // Parsed values compare equal in any key order, so the order is checked on the text: pr_url
  // stands before phases in kPrTasksJson and after it once written.
  EXPECT_TRUE(text.find(R"("phases": [)") < text.find(R"("pr_url")")) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(logs.contains("[PRStatus] pr_raised + url persisted in " + file().string()));

  // An empty URL is stored as it is.
  ASSERT_TRUE(run_awaitable(persist_plan_pr_status_impl(dir.path().string(), "")));
  EXPECT_EQ(read()["pr_url"], "");
}

TEST_F(PlanPrState, ProblemsWithTheFileAreOnlyLogged) {
  test::TempDir empty;
  LogCapture logs;
  ASSERT_TRUE(run_awaitable(persist_plan_pr_status_impl(empty.path().string(), "u")));
  EXPECT_FALSE(fs::exists(empty.path() / "tasks.json"));
  EXPECT_TRUE(logs.contains("[PRStatus] Could not read " + (empty.path() / "tasks.json").string()));

  // A complete object with text after it is no valid document; the writer must leave those bytes
  // rather than keep the object and drop the rest.
  write_bytes(file(), "{\"status\": \"x\"} trailing");
  ASSERT_TRUE(run_awaitable(persist_plan_pr_status_impl(dir.path().string(), "u")));
  EXPECT_EQ(bytes_of(file()), "{\"status\": \"x\"} trailing");
  EXPECT_TRUE(logs.contains("[PRStatus] Could not parse " + file().string()));

  // The usage writer follows the same rule under its own prefix.
  run_awaitable(persist_plan_phase_usage((empty.path() / "tasks.json").string(),
                                         snap(1, 2, std::nullopt, std::nullopt), std::nullopt));
  EXPECT_FALSE(fs::exists(empty.path() / "tasks.json"));
  EXPECT_TRUE(logs.contains("[Usage] Could not read " + (empty.path() / "tasks.json").string()));
}

TEST_F(PlanPrState, EmptyInputsTouchNothing) {
  LogCapture logs;
  // A rewrite with the same bytes would pass the content check, so the time of the last write is
  // compared as well.
  const auto before = fs::last_write_time(file());
  ASSERT_TRUE(run_awaitable(persist_plan_pr_status_impl("", "u")));
  run_awaitable(persist_plan_phase_usage("", snap(1, 2, 0.5, "USD"), std::nullopt));
  // Without either snapshot there is nothing to record, and the usage already in the file stays.
  run_awaitable(persist_plan_phase_usage(file().string(), std::nullopt, std::nullopt));
  EXPECT_EQ(bytes_of(file()), kPrTasksJson);
  EXPECT_EQ(fs::last_write_time(file()), before);
  EXPECT_FALSE(logs.contains("[PRStatus]"));
  EXPECT_FALSE(logs.contains("[Usage]"));
}

TEST(SnapToJson, CostAndCurrencyOnlyWhenKnownAndFinite) {
  struct Case {
    model::UsageSnapshot snapshot;
    json expected;
  };
  // JSON has no NaN or infinity, so such a cost is left out while its currency stays. A context
  // size of 0 is still written, and the largest 64-bit count must come through exact, which a
  // double could not hold.
  const std::vector<Case> cases = {
      {snap(10, 20, 0.25, "USD"),
       {{"tokens_used", 10},
        {"context_size", 20},
        {"cost_amount", 0.25},
        {"cost_currency", "USD"}}},
      {snap(10, 20, std::nan(""), "USD"),
       {{"tokens_used", 10}, {"context_size", 20}, {"cost_currency", "USD"}}},
      {snap(10, 20, std::numeric_limits<double>::infinity(), std::nullopt),
       {{"tokens_used", 10}, {"context_size", 20}}},
      {snap(std::numeric_limits<std::uint64_t>::max(), 0, 1.5, std::nullopt),
       {{"tokens_used", std::numeric_limits<std::uint64_t>::max()},
        {"context_size", 0},
        {"cost_amount", 1.5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(snap_to_json(c.snapshot), c.expected);
}

// persist_phase_usage through the command registry, as the page calls it.
class PhaseUsageCommand : public PlanPrState {
 protected:
  // Only this override is called, so the base SetUp that writes tasks.json is called by hand. The
  // harness shares usage and projects with the test, which can change them after the harness is
  // built.
  void SetUp() override {
    PlanPrState::SetUp();
    base::CommandRegistry registry;
    register_plan_controller_commands(registry);
    harness = std::make_unique<test::CommandHarness>(std::move(registry));
    harness->manage(usage);
    harness->manage(projects);
    usage->insert("main:planner", snap(100, 2000, 0.75, "USD"));
  }
  Result<json> call(const std::string& window = "main") {
    return harness->run("persist_phase_usage",
                        {{"tasksJsonPath", file().string()},
                         {"planningSessionKey", "main:planner"},
                         {"splittingSessionKey", "main:splitter"}},
                        window);
  }

  std::shared_ptr<model::WorkflowUsageMap> usage = std::make_shared<model::WorkflowUsageMap>();
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::unique_ptr<test::CommandHarness> harness;
};

TEST_F(PhaseUsageCommand, ReplacesTheWholeUsageWithTheKnownSessions) {
  auto done = call();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, json(nullptr));
  json expected = json::parse(kPrTasksJson);
  // The authored usage also had a splitting entry. No usage is known for main:splitter yet, so
  // replacing the whole block drops that entry instead of keeping old numbers.
  expected["usage"] = {{"planning",
                        {{"tokens_used", 100},
                         {"context_size", 2000},
                         {"cost_amount", 0.75},
                         {"cost_currency", "USD"}}}};
  EXPECT_EQ(read(), expected);

  usage->insert("main:splitter", snap(7, 8, std::nullopt, std::nullopt));
  ASSERT_TRUE(call());
  EXPECT_EQ(read()["usage"]["splitting"], json({{"tokens_used", 7}, {"context_size", 8}}));
}

TEST_F(PhaseUsageCommand, ARemoteWindowWritesNothing) {
  // The path names a real local file, yet a call from a window on a remote project must not write
  // it; the command still answers success with null.
  projects->set_remote("remote-window", {"/home/me/p", "/srv/p"});
  auto done = call("remote-window");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, json(nullptr));
  EXPECT_EQ(bytes_of(file()), kPrTasksJson);
}

}  // namespace
}  // namespace velkor::workflow
