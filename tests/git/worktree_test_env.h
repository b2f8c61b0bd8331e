// What the worktree engine's tests share: an environment in which the
// engine's own git commits work the same on every machine (a fixed identity,
// no system or global configuration), short pauses for the engine's
// retries, and a byte-for-byte picture of a user's checkout.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "git/worktree_manager.h"
#include "git_engine_fixture.h"
#include "support/scoped_env.h"

namespace velkor::git::test_env {

namespace fs = std::filesystem;

// The engine tests' git identity and config isolation.
using GitIdentity = test_support::EngineGitEnv;

inline git::WorktreeManagerOptions fast_options() {
  git::WorktreeManagerOptions options;
  options.git.initial_interval = std::chrono::milliseconds(5);
  options.git.budget = std::chrono::milliseconds(2000);
  options.branch_delete_pause = std::chrono::milliseconds(1);
  options.lock.poll_interval = std::chrono::milliseconds(5);
  return options;
}

inline std::string file_bytes(const fs::path& path) { return test_support::bytes_of(path); }

// Every entry below `root` except git's own folder and the folders the
// system owns (worktrees/, .velkordrom/): files by content, links by target,
// folders by name.
inline std::map<std::string, std::string> checkout_picture(const fs::path& root) {
  std::map<std::string, std::string> picture;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    const std::string first = rel.begin()->string();
    if (first == ".git" || first == "worktrees" || first == ".velkordrom") {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      picture[rel.string()] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      picture[rel.string()] = "dir";
    } else {
      picture[rel.string()] = file_bytes(it->path());
    }
  }
  return picture;
}

}  // namespace velkor::git::test_env
