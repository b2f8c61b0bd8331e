// Real repositories for the repository-query tests: a working repository
// (fixed identity and commit dates, see support/temp_git_repo.h) with a
// bare origin, and small helpers to ask the git program the same questions
// the queries answer.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"

namespace velkor::git::test_scene {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// A repository whose `origin` is a bare repository beside it.
struct RepoWithOrigin {
  RepoWithOrigin() {
    auto run = velkor::test::run_process(
        {"git", "init", "-q", "--bare", "-b", "main", origin.path().string()}, repo.git_env());
    if (run.status != 0) throw std::runtime_error("git init --bare failed: " + run.err);
    repo.git({"remote", "add", "origin", origin.path().string()});
  }

  std::string git(const std::vector<std::string>& args) { return repo.git(args); }
  std::string rev(const std::string& what) { return trimmed(repo.git({"rev-parse", what})); }
  std::filesystem::path path() const { return repo.path(); }

  velkor::test::TempGitRepo repo;
  velkor::test::TempDir origin;
};

}  // namespace velkor::git::test_scene
