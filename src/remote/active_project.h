// ActiveProjectState: the project mode of each window. Built empty at
// start-up (every window local) and kept as managed state. A window becomes
// remote when its project is opened on a daemon's host; its entry then also
// holds the local project root and the project's path on that host, for
// `translate_path`. Thread-safe: reads take the shared lock.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

namespace velkor::remote {

enum class ProjectMode { Local, Remote };

// A window's project on the daemon's host.
struct RemoteProject {
  std::string local_root;   // the project folder as the desktop names it
  std::string remote_path;  // the same project on the daemon's host
};

class ActiveProjectState {
 public:
  // Local when the window has no entry. Never fails.
  ProjectMode mode(const std::string& window_label) const {
    std::shared_lock lock(mutex_);
    auto it = modes_.find(window_label);
    return it == modes_.end() ? ProjectMode::Local : it->second;
  }

  // The path as the daemon's host must see it (see the .cpp); unchanged for
  // a window without a remote project. Never fails.
  std::string translate_path(const std::string& window_label, const std::string& path) const;

  void set_remote(const std::string& window_label, RemoteProject project);
  void set_local(const std::string& window_label);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, ProjectMode> modes_;
  std::map<std::string, RemoteProject> projects_;
};

}  // namespace velkor::remote
