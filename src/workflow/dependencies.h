// DependencyGraph: the dependencies between the tasks of one workflow or
// plan execution. Built from the tasks' `depends_on` lists (unknown ids are
// kept but never block), refuses cycles, and answers which tasks may start,
// whether a task's dependencies are complete and who waits for a task.
// Every walk is iterative, so a chain of any length is safe for the stack.
//
// A plain value with no lock: its owner guards it (the orchestrator keeps
// each graph behind an async mutex). All operations are synchronous.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/models.h"
#include "model/status.h"
#include "util/result.h"

namespace velkor::workflow {

struct DependencyNode {
  std::string task_id;
  std::vector<std::string> dependencies;  // as given: duplicates and unknown ids kept
  std::vector<std::string> dependents;    // in the order build_graph met them
  model::TaskStatus status = model::TaskStatus::Created;
};

class DependencyGraph {
 public:
  // Replaces every node by one per input task, links dependents, then
  // checks for cycles: "Circular dependency detected: {task} -> {dependency}"
  // naming the edge that closes the cycle. After a failure the built nodes
  // remain; callers discard the graph.
  VoidResult build_graph(const std::map<std::string, model::TaskExecution>& tasks);

  // An id without a node is ignored.
  void update_status(const std::string& task_id, model::TaskStatus status);
  // A copy of the node's dependents; empty for an unknown id.
  std::vector<std::string> get_dependents(const std::string& task_id) const;
  // Every Created or Ready node whose dependencies are satisfied, in node
  // order (callers must not rely on the order).
  std::vector<std::string> get_ready_tasks() const;
  // True when every dependency that is a node is Completed; true for an
  // unknown id.
  bool are_dependencies_satisfied(const std::string& task_id) const;

  const std::map<std::string, DependencyNode>& nodes() const { return nodes_; }

 private:
  std::map<std::string, DependencyNode> nodes_;
};

}  // namespace velkor::workflow
