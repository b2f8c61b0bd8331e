/*
 * Each operation starts a separate git process on the repository's directory, with an environment
 * built anew for that run. The constructor, commit, branch and checkout go through git(), which
 * turns a non-zero exit status into an exception, while run_git hands the status back. The commit
 * counter ties the runs together, because the dates are computed from it.
 */
#include "support/temp_git_repo.h"

#include <cstdio>
#include <stdexcept>

namespace velkor::test {

TempGitRepo::TempGitRepo() { git({"init", "-q", "-b", "main"}); }

std::map<std::string, std::string> TempGitRepo::git_env() const {
  char date[32];
  // With 61 commits made, the next is dated 01:01. The hour wraps at 24, so after 1440 commits the
  // time is 00:00 again on the same day.
  std::snprintf(date, sizeof date, "2024-01-01T%02d:%02d:00Z", commits_ / 60 % 24, commits_ % 60);
  return {
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_AUTHOR_NAME", "Velkor Test"},
      {"GIT_AUTHOR_EMAIL", "test@velkor.invalid"},
      {"GIT_AUTHOR_DATE", date},
      {"GIT_COMMITTER_NAME", "Velkor Test"},
      {"GIT_COMMITTER_EMAIL", "test@velkor.invalid"},
      {"GIT_COMMITTER_DATE", date},
  };
}

BinaryRun TempGitRepo::run_git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, git_env());
}

std::string TempGitRepo::git(const std::vector<std::string>& args) {
  BinaryRun run = run_git(args);
  if (run.status != 0) {
    std::string joined;
    for (auto& a : args) joined += " " + a;
    throw std::runtime_error("git" + joined + " failed: " + run.err);
  }
  return run.out;
}

void TempGitRepo::write_file(const std::filesystem::path& relative, const std::string& content) {
  write_text_file(path() / relative, content);
}

std::string TempGitRepo::commit(const std::string& message) {
  git({"add", "-A"});
  git({"commit", "-q", "--allow-empty", "-m", message});
  // Reached only when git commit succeeded, so a failed commit leaves the next date unchanged.
  ++commits_;
  std::string id = git({"rev-parse", "HEAD"});
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

void TempGitRepo::branch(const std::string& name, const std::string& start_point) {
  git({"branch", name, start_point});
}

// The trailing "--" makes git read the name as a revision, never as a file path.
void TempGitRepo::checkout(const std::string& name) { git({"checkout", "-q", name, "--"}); }

}  // namespace velkor::test
