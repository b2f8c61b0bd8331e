#include "workflow/dependencies.h"

#include <string_view>
#include <unordered_map>

namespace velkor::workflow {

VoidResult DependencyGraph::build_graph(const std::map<std::string, TaskExecution>& tasks) {
  nodes_.clear();
  for (const auto& [id, task] : tasks) {
    nodes_.emplace_hint(nodes_.end(), id, DependencyNode{id, task.depends_on, {}, task.status});
  }
  for (const auto& [id, task] : tasks) {
    for (const auto& dependency : task.depends_on) {
      auto it = nodes_.find(dependency);
      if (it != nodes_.end()) it->second.dependents.push_back(id);
    }
  }
  return check_cycles();
}

// Depth-first search with an explicit stack. It visits in the same order as
// the recursive form (dependencies in list order, nodes in map order), so it
// names the same closing edge.
VoidResult DependencyGraph::check_cycles() const {
  enum class Mark : unsigned char { on_path, done };
  std::unordered_map<std::string_view, Mark> marks;
  marks.reserve(nodes_.size() * 2);

  struct Frame {
    const DependencyNode* node;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;

  for (const auto& [root_id, root] : nodes_) {
    if (marks.contains(root_id)) continue;
    marks.emplace(root_id, Mark::on_path);
    stack.push_back(Frame{&root});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.node->dependencies.size()) {
        marks[frame.node->task_id] = Mark::done;
        stack.pop_back();
        continue;
      }
      const std::string& dependency = frame.node->dependencies[frame.next++];
      auto mark = marks.find(dependency);
      if (mark != marks.end()) {
        if (mark->second == Mark::on_path) {
          return Err("Circular dependency detected: " + frame.node->task_id + " -> " + dependency);
        }
        continue;
      }
      auto node = nodes_.find(dependency);
      if (node == nodes_.end()) {
        // An unknown id has nothing to walk; it is visited and done at once.
        marks.emplace(dependency, Mark::done);
        continue;
      }
      marks.emplace(dependency, Mark::on_path);
      stack.push_back(Frame{&node->second});
    }
  }
  return {};
}

void DependencyGraph::update_status(const std::string& task_id, TaskStatus status) {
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
    if (dep != nodes_.end() && dep->second.status != TaskStatus::Completed) return false;
  }
  return true;
}

std::vector<std::string> DependencyGraph::get_ready_tasks() const {
  std::vector<std::string> ready;
  for (const auto& [id, node] : nodes_) {
    if ((node.status == TaskStatus::Created || node.status == TaskStatus::Ready) && are_dependencies_satisfied(id)) {
      ready.push_back(id);
    }
  }
  return ready;
}

}  // namespace velkor::workflow
