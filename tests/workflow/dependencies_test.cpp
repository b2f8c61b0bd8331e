/*
 * Checks how a dependency graph decides which tasks may start, which tasks wait on a given one,
 * and which inputs it refuses. Most tests build a task map with the two helpers, hand it to
 * build_graph and then query the graph, in some cases after update_status has moved a task on.
 * Answers follow the statuses held at the time of the query, so the order build, update, query
 * matters. The last test takes the same path with a chain of 100,000 tasks.
 */
#include "workflow/dependencies.h"
#include "test_names.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velkor::workflow {
namespace {

using namespace test_support;

// The id serves as the title too. The status is written after create, so a test can start from
// Failed or Paused directly.
model::TaskExecution task(const std::string& id, std::vector<std::string> depends_on,
                          model::TaskStatus status = model::TaskStatus::Created) {
  auto t =
      model::TaskExecution::create({.id = id, .title = id, .depends_on = std::move(depends_on)});
  t.status = status;
  return t;
}

// Keys the tasks by task_id, the form build_graph takes. A repeated id keeps the later task, and
// the graph sees them in sorted key order, not list order.
std::map<std::string, model::TaskExecution> tasks(
    std::initializer_list<model::TaskExecution> list) {
  std::map<std::string, model::TaskExecution> out;
  for (const auto& t : list) out.insert_or_assign(t.task_id, t);
  return out;
}

TEST(DependencyGraph, ChainBecomesReadyOneStepAtATime) {
  DependencyGraph graph;
  ASSERT_TRUE(graph.build_graph(tasks({task("A", {"B"}), task("B", {"C"}), task("C", {})})));
  EXPECT_THAT(graph.get_ready_tasks(), ElementsAre("C"));
  EXPECT_THAT(graph.get_dependents("C"), ElementsAre("B"));
  EXPECT_THAT(graph.get_dependents("B"), ElementsAre("A"));
  EXPECT_THAT(graph.get_dependents("A"), IsEmpty());
  graph.update_status("C", model::TaskStatus::Completed);
  EXPECT_THAT(graph.get_ready_tasks(), ElementsAre("B"));
  // B is satisfied because C is Completed. A is not: B may start now but has not completed.
  EXPECT_TRUE(graph.are_dependencies_satisfied("B"));
  EXPECT_FALSE(graph.are_dependencies_satisfied("A"));
}

TEST(DependencyGraph, UnknownDependenciesAreSatisfiedAndLinkNothing) {
  DependencyGraph graph;
  // "ghost" is no key of the map, so only B holds A back, and completing B frees it.
  ASSERT_TRUE(graph.build_graph(tasks({task("A", {"ghost", "B"}), task("B", {})})));
  EXPECT_THAT(graph.get_ready_tasks(), ElementsAre("B"));
  EXPECT_THAT(graph.get_dependents("ghost"), IsEmpty());
  EXPECT_EQ(graph.nodes().count("ghost"), 0u);
  graph.update_status("B", model::TaskStatus::Completed);
  EXPECT_THAT(graph.get_ready_tasks(), ElementsAre("A"));
}

TEST(DependencyGraph, FailedDependencyNeverReady) {
  DependencyGraph graph;
  // A is stored as Ready, yet its own status is not enough: a Failed dependency does not count as
  // satisfied.
  ASSERT_TRUE(graph.build_graph(tasks(
      {task("A", {"B"}, model::TaskStatus::Ready), task("B", {}, model::TaskStatus::Failed)})));
  EXPECT_THAT(graph.get_ready_tasks(), IsEmpty());
  EXPECT_FALSE(graph.are_dependencies_satisfied("A"));
}

TEST(DependencyGraph, OnlyCreatedAndReadyTasksAreReady) {
  DependencyGraph graph;
  // None of these tasks has a dependency, so the status alone decides.
  ASSERT_TRUE(graph.build_graph(
      tasks({task("c", {}, model::TaskStatus::Created), task("r", {}, model::TaskStatus::Ready),
             task("run", {}, model::TaskStatus::Running), task("p", {}, model::TaskStatus::Paused),
             task("s", {}, model::TaskStatus::Stopped), task("d", {}, model::TaskStatus::Completed),
             task("f", {}, model::TaskStatus::Failed)})));
  EXPECT_THAT(graph.get_ready_tasks(), UnorderedElementsAre("c", "r"));
}

TEST(DependencyGraph, DuplicateDependencyIsListedTwice) {
  DependencyGraph graph;
  // Edges are not deduplicated: each mention of B in A's list adds A to B's dependents again.
  ASSERT_TRUE(graph.build_graph(tasks({task("A", {"B", "B"}), task("B", {})})));
  EXPECT_THAT(graph.get_dependents("B"), ElementsAre("A", "A"));
}

TEST(DependencyGraph, CycleMessagesNameTheClosingEdge) {
  DependencyGraph graph;
  auto self = graph.build_graph(tasks({task("X", {"X"})}));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), "Circular dependency detected: X -> X");

  auto pair = graph.build_graph(tasks({task("A", {"B"}), task("B", {"A"})}));
  ASSERT_FALSE(pair);
  // Either edge may close the cycle: a walk from A meets B -> A last, a walk from B meets A -> B.
  EXPECT_THAT(pair.error(), ::testing::AnyOf("Circular dependency detected: B -> A",
                                             "Circular dependency detected: A -> B"));

  // A longer cycle entered from a task outside it: the edge back to the
  // first task of the cycle on the path closes it.
  auto longer = graph.build_graph(
      tasks({task("a", {"b"}), task("b", {"c"}), task("c", {"d"}), task("d", {"b"})}));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "Circular dependency detected: d -> b");

  // A diamond is no cycle.
  EXPECT_TRUE(graph.build_graph(
      tasks({task("a", {"b", "c"}), task("b", {"d"}), task("c", {"d"}), task("d", {})})));
}

TEST(DependencyGraph, UnknownIdsAndEmptyGraph) {
  DependencyGraph graph;
  EXPECT_TRUE(graph.are_dependencies_satisfied("nothing"));
  ASSERT_TRUE(graph.build_graph({}));
  EXPECT_THAT(graph.get_ready_tasks(), IsEmpty());
  // Updating an id the graph does not hold must not create a node for it.
  graph.update_status("nothing", model::TaskStatus::Completed);
  EXPECT_TRUE(graph.nodes().empty());
  EXPECT_THAT(graph.get_dependents("nothing"), IsEmpty());
}

TEST(DependencyGraph, RebuildStartsFromNothing) {
  DependencyGraph graph;
  ASSERT_TRUE(graph.build_graph(tasks({task("old", {})})));
  ASSERT_TRUE(graph.build_graph(tasks({task("new", {})})));
  EXPECT_THAT(graph.get_ready_tasks(), ElementsAre("new"));
}

// Ids chosen so that map order walks the chain from its far end (t000000
// depends on t000001, and so on): the walk goes 100,000 deep.
std::string chain_id(int i) {
  // Zero padding keeps text order equal to number order; without it t10 would sort before t2. The
  // letter, six digits and terminator take 8 of the 16 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "t%06d", i);
  return buf;
}

TEST(DependencyGraph, LongChainDoesNotOverflowTheStack) {
  constexpr int kLength = 100'000;
  std::map<std::string, model::TaskExecution> input;
  for (int i = 0; i < kLength; ++i) {
    std::vector<std::string> deps;
    // The last task, t099999, gets no dependency and is therefore the only one ready.
    if (i + 1 < kLength) deps.push_back(chain_id(i + 1));
    input.emplace(chain_id(i), task(chain_id(i), std::move(deps)));
  }
  DependencyGraph graph;
  ASSERT_TRUE(graph.build_graph(input));
  EXPECT_THAT(graph.get_ready_tasks(), ElementsAre(chain_id(kLength - 1)));

  // Closing the chain into a cycle is found at its far end.
  input.at(chain_id(kLength - 1)).depends_on = {chain_id(0)};
  auto cycle = graph.build_graph(input);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(),
            "Circular dependency detected: " + chain_id(kLength - 1) + " -> " + chain_id(0));
}

}  // namespace
}  // namespace velkor::workflow
