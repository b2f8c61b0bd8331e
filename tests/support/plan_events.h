// Checks on the workflow events of a plan run, shared by the plan tests
// below the window and those through it.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velkor::test {

// Index of the first event of `type` for `task` (the events' end when none).
inline std::size_t index_of_task_event(const std::vector<nlohmann::json>& events,
                                       const std::string& type, const std::string& task) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["type"] == type && events[i]["data"].value("task_id", "") == task) return i;
  }
  return events.size();
}

// Each task of `rows` (anything with `id` and `depends_on`) was started,
// merging, merged and completed in that order, and started only after each
// of its dependencies completed. A merge that had a conflict had it on
// `clash_file` and was of a task in `clashing`. Returns how many merges had
// a conflict.
template <typename Rows>
int expect_tasks_in_event_order(const std::vector<nlohmann::json>& events, const Rows& rows,
                                const std::set<std::string>& clashing,
                                const std::string& clash_file = "shared.txt") {
  int conflicts = 0;
  for (const auto& row : rows) {
    const std::size_t started = index_of_task_event(events, "PlanTaskStarted", row.id);
    const std::size_t merging = index_of_task_event(events, "TaskMerging", row.id);
    const std::size_t merged = index_of_task_event(events, "WorktreeMerged", row.id);
    const std::size_t completed = index_of_task_event(events, "PlanTaskCompleted", row.id);
    EXPECT_LT(started, merging) << row.id;
    EXPECT_LT(merging, merged) << row.id;
    EXPECT_LT(merged, completed) << row.id;
    if (completed >= events.size()) {
      ADD_FAILURE() << row.id << " never completed";
      continue;
    }
    if (events[merged]["data"]["had_conflict"] == true) {
      ++conflicts;
      EXPECT_THAT(events[merged]["data"]["conflict_files"], ::testing::ElementsAre(clash_file));
      EXPECT_TRUE(clashing.count(row.id)) << row.id;
    }
    for (const auto& dep : row.depends_on) {
      EXPECT_LT(index_of_task_event(events, "PlanTaskCompleted", dep), started)
          << row.id << " after " << dep;
    }
  }
  return conflicts;
}

}  // namespace velkor::test
