#include "remote/active_project.h"

#include <algorithm>
#include <mutex>

namespace velkor::remote {

namespace {

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

std::string ActiveProjectState::translate_path(const std::string& window_label,
                                               const std::string& path) const {
  std::shared_lock lock(mutex_);
  auto it = projects_.find(window_label);
  if (it == projects_.end()) return path;
  std::string local = forward_slashes(path);
  std::string root = forward_slashes(it->second.local_root);
  std::string remote = it->second.remote_path;
  if (local == root) return remote;
  // Below the root: the root followed by "/" (a root written with a
  // trailing "/" already ends with it).
  std::string prefix = root.ends_with('/') ? root : root + "/";
  if (!root.empty() && local.starts_with(prefix)) {
    while (remote.ends_with('/')) remote.pop_back();
    return remote + "/" + local.substr(prefix.size());
  }
  return path;
}

void ActiveProjectState::set_remote(const std::string& window_label, RemoteProject project) {
  std::unique_lock lock(mutex_);
  modes_[window_label] = ProjectMode::Remote;
  projects_[window_label] = std::move(project);
}

void ActiveProjectState::set_local(const std::string& window_label) {
  std::unique_lock lock(mutex_);
  modes_.erase(window_label);
  projects_.erase(window_label);
}

}  // namespace velkor::remote
