// A throw-away git repository for tests, built with the git program: a fresh
// `git init` (branch "main") in a temp directory that is removed afterwards.
// Every git run gets a fixed identity, commit dates that advance one minute
// per commit from 2024-01-01T00:00:00Z, and no system or global config, so
// commit ids are the same on every machine.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace velkor::test {

class TempGitRepo {
 public:
  TempGitRepo();

  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes a file relative to the work tree (parents created).
  void write_file(const std::filesystem::path& relative, const std::string& content);
  // Stages everything and commits; returns the new commit's id.
  std::string commit(const std::string& message);
  // write_file, then commit.
  std::string commit_file(const std::filesystem::path& relative, const std::string& content,
                          const std::string& message) {
    write_file(relative, content);
    return commit(message);
  }
  // Creates branch `name` at HEAD (or at `start_point`) without checking it out.
  void branch(const std::string& name, const std::string& start_point = "HEAD");
  void checkout(const std::string& name);

  // Runs git in the work tree; throws with git's error output when it fails.
  // Returns standard output unchanged.
  std::string git(const std::vector<std::string>& args);
  // Runs git in the work tree and returns the whole run, failing or not.
  BinaryRun run_git(const std::vector<std::string>& args);

  // The environment every git run of this repository gets.
  std::map<std::string, std::string> git_env() const;

 private:
  TempDir dir_;
  int commits_ = 0;
};

}  // namespace velkor::test
