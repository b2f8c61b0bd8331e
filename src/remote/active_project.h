// ActiveProjectState: the project mode of each window, kept as managed state
// (one per desktop process, built empty at start-up) and shared by every
// command. A window has no entry, and is local, until `remote_use_remote` or
// `remote_use_local` writes one; a later write replaces the entry whole and
// no entry is ever removed.
//
// `mode` and `translate_path` read under a shared lock, `set` writes under
// the exclusive one; the lock covers only the map lookup and the copy (or
// the insert), never a wait, so readers run in parallel and a reader sees
// either the old or the new entry. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velkor::remote {

enum class Mode { Local, Remote };
using ProjectMode = Mode;

// "Local" or "Remote", for log lines.
std::string_view mode_name(Mode mode);

// The remote side of a window's project. Only `remote_project_path` is read
// back (by `translate_path`); the rest is kept with the entry.
struct RemoteRef {
  std::string host;
  std::string user;
  std::string remote_project_path;
  std::string github_url;
  std::uint16_t port = 0;
};

// One window's entry: `mode` is Remote exactly when `remote` is present.
struct ActiveProject {
  std::string local_path;  // the project root exactly as the UI gave it
  std::optional<RemoteRef> remote;
  Mode mode = Mode::Local;
};

// Shorthand for `set_remote`: a remote project known only by its two roots.
struct RemoteProject {
  std::string local_root;
  std::string remote_path;
};

class ActiveProjectState {
 public:
  // Local when the window has no entry. Never fails.
  Mode mode(const std::string& window_label) const;

  // Replaces the window's entry whole.
  void set(const std::string& window_label, ActiveProject project);

  // The path as the daemon's host must see it: a path equal to the window's
  // local root becomes the remote root as stored; a path below it (after
  // turning backslashes into "/", comparing bytes) becomes the remote root
  // without trailing "/" joined by "/" to the rest. Anything else, and
  // every path of a window without a remote entry, comes back unchanged.
  std::string translate_path(const std::string& window_label, const std::string& path) const;

  // Shorthands over `set`.
  void set_remote(const std::string& window_label, RemoteProject project);
  void set_local(const std::string& window_label, std::string local_path = {});

 private:
  std::optional<ActiveProject> entry(const std::string& window_label) const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, ActiveProject, std::less<>> entries_;
};

}  // namespace velkor::remote
