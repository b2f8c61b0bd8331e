// ActiveProjectState: the project mode of each window. Built empty at
// start-up (every window local) and kept as managed state.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

namespace velkor::remote {

enum class ProjectMode { Local, Remote };

class ActiveProjectState {
 public:
  ProjectMode mode(const std::string& window_label) const {
    std::shared_lock lock(mutex_);
    auto it = modes_.find(window_label);
    return it == modes_.end() ? ProjectMode::Local : it->second;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, ProjectMode> modes_;
};

}  // namespace velkor::remote
