/*
 * Exercises the usage records held in memory under string keys, their JSON form, and the session
 * limit. Recording a turn raises the count of one key, while inserting a snapshot replaces the one
 * held before. The JSON tests convert snapshots through the nlohmann types and compare the exact
 * text.
 */
#include "model/usage.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workflow/session.h"

namespace velkor::model {
namespace {

TEST(WorkflowUsageMap, TurnsCountPerKey) {
  model::WorkflowUsageMap usage;
  EXPECT_EQ(usage.turns_for("workflow-e-t-coordinator"), 0u);
  for (int i = 0; i < 3; ++i) usage.record_turn("workflow-e-t-coordinator");
  EXPECT_EQ(usage.turns_for("workflow-e-t-coordinator"), 3u);
  EXPECT_EQ(usage.turns_for("workflow-e-other-coordinator"), 0u);
}

TEST(WorkflowUsageMap, NewerSnapshotReplacesTheOlder) {
  model::WorkflowUsageMap usage;
  EXPECT_FALSE(usage.snapshots.get("s"));
  usage.insert("s", model::UsageSnapshot{100, 200000, 0.25, "USD"});
  // This insert goes straight to the member map that the read below uses. The whole entry is
  // replaced, so the cost of 0.25 USD is not carried over.
  usage.snapshots.insert("s", model::UsageSnapshot{150, 200000, std::nullopt, std::nullopt});
  auto snapshot = usage.snapshots.get("s");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->tokens_used, 150u);
  EXPECT_FALSE(snapshot->cost_amount);
  EXPECT_FALSE(snapshot->cost_currency);
}

TEST(UsageSnapshotJson, LeavesOutAbsentAndNonFiniteCost) {
  EXPECT_EQ(nlohmann::ordered_json(model::UsageSnapshot{1, 2, 0.5, "USD"}).dump(),
            R"({"tokens_used":1,"context_size":2,"cost_amount":0.5,"cost_currency":"USD"})");
  // Plain json sorts its keys while ordered_json keeps the order in which they were added, hence
  // two texts for one snapshot.
  EXPECT_EQ(nlohmann::json(model::UsageSnapshot{1, 2, 0.5, "USD"}).dump(),
            R"({"context_size":2,"cost_amount":0.5,"cost_currency":"USD","tokens_used":1})");
  EXPECT_EQ(nlohmann::ordered_json(model::UsageSnapshot{1, 2, std::nullopt, std::nullopt}).dump(),
            R"({"tokens_used":1,"context_size":2})");
  // JSON has no number for NaN or infinity, so such an amount is dropped while the currency is
  // still written.
  model::UsageSnapshot nan{1, 2, std::numeric_limits<double>::quiet_NaN(), "USD"};
  EXPECT_EQ(nlohmann::ordered_json(nan).dump(),
            R"({"tokens_used":1,"context_size":2,"cost_currency":"USD"})");
  // The amount stays in memory all the same.
  EXPECT_TRUE(std::isnan(*nan.cost_amount));
  EXPECT_EQ(nlohmann::ordered_json(model::UsageSnapshot{1, 2, INFINITY, "USD"}).dump(),
            R"({"tokens_used":1,"context_size":2,"cost_currency":"USD"})");
}

TEST(SessionManager, IsAnEmptyHolderWithItsFixedCount) {
  workflow::SessionManager sessions;
  EXPECT_EQ(sessions.max_sessions(), 50u);
}

}  // namespace
}  // namespace velkor::model
