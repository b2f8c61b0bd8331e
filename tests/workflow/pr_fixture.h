// What the pull-request and plan-branch merge tests share: a checkout on
// "main" whose origin is a bare repository in a temp folder, a plan branch
// with one commit, and a recording `gh` (a shell script put first on PATH)
// that writes its working directory and arguments to a log and prints a
// pull-request address. `gh` is the one program faked here: the real one
// would talk to the code host.
//
// The recording `gh` reads GH_FAIL (fail pr create/view with "boom" on
// standard error), GH_SILENT (pr create succeeds printing nothing) and
// GH_VIEW_OUTPUT (what pr view prints) from its environment.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "git_engine_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"

namespace velkor::workflow::test_support {

inline constexpr const char* kRecordedPrUrl = "https://github.com/owner/repo/pull/7";

// Writes the recording gh into `bin`, logging to `log`.
inline void write_recording_gh(const fs::path& bin, const fs::path& log) {
  fs::create_directories(bin);
  const fs::path gh = bin / "gh";
  std::ofstream(gh) << "#!/bin/sh\n"
                    << "{ printf '%s\\037' \"$(pwd)\" \"$@\"; printf '\\036'; } >> '"
                    << log.string() << "'\n"
                    << "case \"$1 $2\" in\n"
                    << "  --version*) echo 'gh version 2.0.0'; exit 0;;\n"
                    << "  'pr create') [ -n \"$GH_FAIL\" ] && { echo boom >&2; exit 1; }\n"
                    << "    [ -n \"$GH_SILENT\" ] && exit 0; echo " << kRecordedPrUrl
                    << "; exit 0;;\n"
                    << "  'pr view') [ -n \"$GH_FAIL\" ] && { echo boom >&2; exit 1; }\n"
                    << "    printf '%s' \"$GH_VIEW_OUTPUT\"; exit 0;;\n"
                    << "esac\nexit 2\n";
  ::chmod(gh.c_str(), 0755);
}

// Each call the recording gh logged: its working directory, then its
// arguments.
inline std::vector<std::vector<std::string>> gh_calls(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::vector<std::string>> calls;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\036', at);
    const std::string record = all.substr(at, end - at);
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t sep; (sep = record.find('\037', from)) != std::string::npos; from = sep + 1) {
      fields.push_back(record.substr(from, sep - from));
    }
    calls.push_back(std::move(fields));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return calls;
}

// The calls other than "--version".
inline std::vector<std::vector<std::string>> gh_work(const fs::path& log) {
  std::vector<std::vector<std::string>> out;
  for (auto& call : gh_calls(log)) {
    if (call.size() >= 2 && call[1] != "--version") out.push_back(std::move(call));
  }
  return out;
}

// A PATH holding git and nothing else (no gh).
inline std::string path_without_gh(const fs::path& bin) {
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_symlink("/usr/bin/git", bin / "git", ec);
  return bin.string();
}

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
    return trim_nl(run.out);
  }
  std::string rev(const std::string& ref) {
    return trim_nl(repo.run_git({"rev-parse", "-q", "--verify", ref}).out);
  }
  std::string current() { return trim_nl(repo.git({"symbolic-ref", "--short", "HEAD"})); }
  const fs::path& path() const { return repo.path(); }

  fs::path origin;
  velkor::test::TempGitRepo repo;
};

}  // namespace velkor::workflow::test_support
