// What the worktree engine's tests share: an identity for the commits the
// engine makes itself (in this process's environment, with no system or
// global git config), a main checkout with a few files, byte reads, and a
// capture of log lines.
#pragma once

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "support/test_names.h"
#include "util/logging.h"

namespace velkor::git::test_support {

using namespace velkor::test::names;

// Git identity and config isolation for the engine's own git runs.
class EngineGitEnv {
 public:
  EngineGitEnv() {
    env_.set("GIT_AUTHOR_NAME", "Engine Test");
    env_.set("GIT_AUTHOR_EMAIL", "engine@velkor.invalid");
    env_.set("GIT_COMMITTER_NAME", "Engine Test");
    env_.set("GIT_COMMITTER_EMAIL", "engine@velkor.invalid");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.set("HOME", home_.path().string());
  }

 private:
  velkor::test::TempDir home_;
  velkor::test::ScopedEnv env_;
};

inline std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string trim_nl(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A bare repository in `dir` as the "origin" of `repo`, holding its main.
inline void add_bare_origin(velkor::test::TempGitRepo& repo, const fs::path& dir) {
  repo.git({"init", "-q", "--bare", dir.string()});
  repo.git({"remote", "add", "origin", dir.string()});
  repo.git({"push", "-q", "origin", "main"});
}

// A main checkout on "main" with a text file, a binary file and a
// README, committed.
class Checkout {
 public:
  Checkout() {
    repo.write_file("README.md", "readme\n");
    repo.write_file("src/app.txt", "line 1\nline 2\nline 3\n");
    write_bytes(repo.path() / "img.bin", std::string("\x89PNG\0\x01\x02\x03", 8));
    repo.commit("initial");
  }

  const fs::path& path() const { return repo.path(); }
  std::string head() { return trim_nl(repo.git({"rev-parse", "HEAD"})); }
  std::string rev(const std::string& ref) { return trim_nl(repo.git({"rev-parse", ref})); }
  std::string status() { return repo.git({"status", "--porcelain=v1", "-uall"}); }

  // A task branch "worktree/<plan>/<task>" from `from`, with `change` run on
  // a checkout of it and committed; the checkout returns to `back`.
  template <typename F>
  void task_branch(const std::string& plan, const std::string& task, F change,
                   const std::string& from = "main", const std::string& back = "main") {
    const std::string name = "worktree/" + plan + "/" + task;
    repo.git({"checkout", "-q", "-b", name, from});
    change();
    repo.commit("task " + task);
    repo.git({"checkout", "-q", back});
  }

  fs::path worktree(const std::string& plan, const std::string& task) const {
    return path() / "worktrees" / plan / task;
  }

  velkor::test::TempGitRepo repo;
};

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    id_ = log::add_sink([this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lk(mutex_);
      lines_.emplace_back(message);
    });
  }
  ~LogCapture() { log::remove_sink(id_); }
  bool contains(std::string_view part) {
    std::lock_guard lk(mutex_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int id_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace velkor::git::test_support
