/*
 * Keeps one project entry per window label in a map behind a shared mutex and maps local paths to
 * remote ones. Writers replace an entry under the exclusive lock; readers look it up under the
 * shared one. Path translation works on a copy, so its string work holds no lock.
 */
#include "remote/active_project.h"

#include <algorithm>
#include <mutex>

#include "util/utf8.h"

namespace velkor::remote {

namespace {

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

std::string_view mode_name(Mode mode) { return mode == Mode::Remote ? "Remote" : "Local"; }

std::optional<ActiveProject> ActiveProjectState::entry(const std::string& window_label) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(window_label);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy, since a reference into the map could be overwritten once the lock is gone.
  return it->second;
}

Mode ActiveProjectState::mode(const std::string& window_label) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(window_label);
  return it == entries_.end() ? Mode::Local : it->second.mode;
}

void ActiveProjectState::set(const std::string& window_label, ActiveProject project) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(window_label, std::move(project));
}

// With local root C:\app and remote root /srv/app/, C:\app\src\a.c becomes /srv/app/src/a.c.
std::string ActiveProjectState::translate_path(const std::string& window_label,
                                               const std::string& path) const {
  auto project = entry(window_label);  // the lock is released here
  if (!project || !project->remote) return path;
  const std::string& remote = project->remote->remote_project_path;
  std::string local = forward_slashes(path);
  std::string root = forward_slashes(lossy_utf8(project->local_path));
  if (local == root) return remote;
  // Below the root: the root followed by "/", whatever the root ends with,
  // so a sibling sharing the root's text is never taken for a child.
  std::string prefix = root + "/";
  // Returns the caller's text, not `local`, so its backslashes survive.
  if (!local.starts_with(prefix)) return path;
  // A remote root of "/" strips to nothing, and the join still gives "/x".
  std::string stripped = remote;
  while (stripped.ends_with('/')) stripped.pop_back();
  return stripped + "/" + local.substr(prefix.size());
}

void ActiveProjectState::set_remote(const std::string& window_label, RemoteProject project) {
  // Host, user, URL and port keep their defaults.
  RemoteRef ref;
  ref.remote_project_path = std::move(project.remote_path);
  set(window_label, ActiveProject{std::move(project.local_root), std::move(ref), Mode::Remote});
}

void ActiveProjectState::set_local(const std::string& window_label, std::string local_path) {
  set(window_label, ActiveProject{std::move(local_path), std::nullopt, Mode::Local});
}

}  // namespace velkor::remote
