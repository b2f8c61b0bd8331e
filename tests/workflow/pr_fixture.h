// What the pull-request and plan-branch merge tests share: a checkout on
// "main" whose origin is a bare repository in a temp folder, a plan branch
// with one commit, and the recording `gh` (support/recording_gh.h).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "git/git_engine_fixture.h"
#include "support/recording_gh.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "workflow/test_names.h"

namespace velkor::workflow::test_support {

using velkor::test::gh_calls;
using velkor::test::gh_work;
using velkor::test::kRecordedPrUrl;
using velkor::test::path_without_gh;
using velkor::test::write_recording_gh;

// A checkout on main (a.txt, docs/b.md) pushed to a bare origin, and
// "plan/add-login" with one commit that changes a.txt and adds login.txt.
class PlanRepo {
 public:
  explicit PlanRepo(const fs::path& origin_dir) : origin(origin_dir) {
    repo.write_file("a.txt", "one\ntwo\n");
    repo.write_file("docs/b.md", "# B\n");
    repo.commit("initial");
    repo.git({"init", "-q", "--bare", origin.string()});
    repo.git({"remote", "add", "origin", origin.string()});
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"checkout", "-q", "-b", "plan/add-login"});
    repo.write_file("a.txt", "one\ntwo\nthree\n");
    repo.write_file("login.txt", "login\n");
    repo.commit("add login");
    repo.git({"checkout", "-q", "main"});
  }

  std::string in_origin(const std::vector<std::string>& args) {
    std::vector<std::string> full{"--git-dir", origin.string()};
    full.insert(full.end(), args.begin(), args.end());
    auto run = repo.run_git(full);
    return git::test_support::trim_nl(run.out);
  }
  std::string rev(const std::string& ref) {
    return git::test_support::trim_nl(repo.run_git({"rev-parse", "-q", "--verify", ref}).out);
  }
  std::string current() {
    return git::test_support::trim_nl(repo.git({"symbolic-ref", "--short", "HEAD"}));
  }
  const fs::path& path() const { return repo.path(); }

  fs::path origin;
  velkor::test::TempGitRepo repo;
};

}  // namespace velkor::workflow::test_support
