#include "workflow/dependencies.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace velkor::workflow {

namespace {

// Dependencies that name nodes, as node positions (map order), in the
// compact form of one flat list with an offset per node.
struct Edges {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> targets;
};

// Depth-first search with an explicit stack. It visits in the same order as
// the recursive form (nodes in map order, dependencies in list order), so it
// names the same closing edge. Unknown dependency ids are left out of
// `edges`: they have nothing to walk and can never be on the path.
VoidResult check_cycles(const std::vector<const DependencyNode*>& nodes, const Edges& edges) {
  enum Mark : unsigned char { unvisited, on_path, done };
  std::vector<unsigned char> marks(nodes.size(), unvisited);
  struct Frame {
    std::uint32_t node;
    std::uint32_t next;
  };
  std::vector<Frame> stack;
  for (std::uint32_t root = 0; root < nodes.size(); ++root) {
    if (marks[root] != unvisited) continue;
    marks[root] = on_path;
    stack.push_back(Frame{root, edges.offsets[root]});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == edges.offsets[frame.node + 1]) {
        marks[frame.node] = done;
        stack.pop_back();
        continue;
      }
      std::uint32_t dependency = edges.targets[frame.next++];
      if (marks[dependency] == on_path) {
        return Err("Circular dependency detected: " + nodes[frame.node]->task_id + " -> " +
                   nodes[dependency]->task_id);
      }
      if (marks[dependency] == done) continue;
      marks[dependency] = on_path;
      stack.push_back(Frame{dependency, edges.offsets[dependency]});
    }
  }
  return {};
}

}  // namespace

VoidResult DependencyGraph::build_graph(const std::map<std::string, model::TaskExecution>& tasks) {
  nodes_.clear();
  std::vector<const DependencyNode*> order;
  std::vector<DependencyNode*> mutable_order;
  std::unordered_map<std::string_view, std::uint32_t> position;
  order.reserve(tasks.size());
  mutable_order.reserve(tasks.size());
  position.reserve(tasks.size());
  for (const auto& [id, task] : tasks) {
    auto it =
        nodes_.emplace_hint(nodes_.end(), id, DependencyNode{id, task.depends_on, {}, task.status});
    position.emplace(it->first, static_cast<std::uint32_t>(order.size()));
    order.push_back(&it->second);
    mutable_order.push_back(&it->second);
  }

  Edges edges;
  edges.offsets.reserve(tasks.size() + 1);
  for (const auto& [id, task] : tasks) {
    edges.offsets.push_back(static_cast<std::uint32_t>(edges.targets.size()));
    for (const auto& dependency : task.depends_on) {
      auto found = position.find(dependency);
      if (found == position.end()) continue;  // an unknown id is no error
      mutable_order[found->second]->dependents.push_back(id);
      edges.targets.push_back(found->second);
    }
  }
  edges.offsets.push_back(static_cast<std::uint32_t>(edges.targets.size()));
  return check_cycles(order, edges);
}

void DependencyGraph::update_status(const std::string& task_id, model::TaskStatus status) {
  auto it = nodes_.find(task_id);
  if (it != nodes_.end()) it->second.status = status;
}

std::vector<std::string> DependencyGraph::get_dependents(const std::string& task_id) const {
  auto it = nodes_.find(task_id);
  if (it == nodes_.end()) return {};
  return it->second.dependents;
}

bool DependencyGraph::are_dependencies_satisfied(const std::string& task_id) const {
  auto it = nodes_.find(task_id);
  if (it == nodes_.end()) return true;
  for (const auto& dependency : it->second.dependencies) {
    auto dep = nodes_.find(dependency);
    if (dep != nodes_.end() && dep->second.status != model::TaskStatus::Completed) return false;
  }
  return true;
}

std::vector<std::string> DependencyGraph::get_ready_tasks() const {
  std::vector<std::string> ready;
  for (const auto& [id, node] : nodes_) {
    if ((node.status == model::TaskStatus::Created || node.status == model::TaskStatus::Ready) &&
        are_dependencies_satisfied(id)) {
      ready.push_back(id);
    }
  }
  return ready;
}

}  // namespace velkor::workflow
