// A repository stopped in a merge with one conflict of each kind, for the
// tests of conflict versions and their resolution:
//   both.txt    modified on both sides          (stages 1, 2, 3)
//   theirs_del.txt  modified here, deleted there (stages 1, 2)
//   ours_del.txt    deleted here, modified there (stages 1, 3)
//   added.txt   added on both sides              (stages 2, 3)
//   img.bin     binary, modified on both sides   (stages 1, 2, 3)
//   run.sh      executable, modified on both sides
//   README.md   no conflict
// The merge of branch "other" into "main" is left unfinished.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_engine_fixture.h"
#include "support/temp_git_repo.h"

namespace velkor::test {

inline const std::string kBinBase("\x89PNG\0base\x01\xff", 11);
inline const std::string kBinOurs("\x89PNG\0ours\x02\xfe", 11);
inline const std::string kBinTheirs("\x89PNG\0theirs\x03\xfd", 13);

class ConflictRepo {
 public:
  ConflictRepo() {
    using git::test_support::write_bytes;
    repo.write_file("README.md", "readme\n");
    repo.write_file("both.txt", "base\n");
    repo.write_file("theirs_del.txt", "keep\n");
    repo.write_file("ours_del.txt", "keep too\n");
    repo.write_file("run.sh", "#!/bin/sh\necho base\n");
    write_bytes(path() / "img.bin", kBinBase);
    std::filesystem::permissions(path() / "run.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    repo.commit("base");

    repo.git({"checkout", "-q", "-b", "other"});
    repo.write_file("both.txt", "theirs\n");
    repo.git({"rm", "-q", "theirs_del.txt"});
    repo.write_file("ours_del.txt", "changed there\n");
    repo.write_file("added.txt", "added there\n");
    repo.write_file("run.sh", "#!/bin/sh\necho theirs\n");
    write_bytes(path() / "img.bin", kBinTheirs);
    repo.commit("theirs");

    repo.git({"checkout", "-q", "main"});
    repo.write_file("both.txt", "ours\n");
    repo.write_file("theirs_del.txt", "changed here\n");
    repo.git({"rm", "-q", "ours_del.txt"});
    repo.write_file("added.txt", "added here\n");
    repo.write_file("run.sh", "#!/bin/sh\necho ours\n");
    write_bytes(path() / "img.bin", kBinOurs);
    repo.commit("ours");

    auto merge = repo.run_git({"merge", "-q", "other"});
    if (merge.status == 0) throw std::runtime_error("the merge did not stop with conflicts");
  }

  const std::filesystem::path& path() const { return repo.path(); }
  std::string root() const { return path().string(); }
  // `git ls-files --stage -- <path>`: what the index holds for it.
  std::string staged(const std::string& file) {
    return repo.git({"ls-files", "--stage", "--", file});
  }
  // The stage-0 blob's bytes.
  std::string staged_bytes(const std::string& file) { return repo.git({"show", ":0:" + file}); }

  TempGitRepo repo;
};

// A repository stopped in a merge in which each of `names` was modified on
// both sides ("base\n", then "ours\n" here and "theirs\n" on "other"), and a
// link "gd" to its git directory, committed like any other file.
class NamedConflictRepo {
 public:
  explicit NamedConflictRepo(const std::vector<std::string>& names) {
    for (const auto& name : names) repo.write_file(name, "base\n");
    std::filesystem::create_directory_symlink(".git", path() / "gd");
    repo.commit("base");
    repo.git({"checkout", "-q", "-b", "other"});
    for (const auto& name : names) repo.write_file(name, "theirs\n");
    repo.commit("theirs");
    repo.git({"checkout", "-q", "main"});
    for (const auto& name : names) repo.write_file(name, "ours\n");
    repo.commit("ours");
    auto merge = repo.run_git({"merge", "-q", "other"});
    if (merge.status == 0) throw std::runtime_error("the merge did not stop with conflicts");
  }

  const std::filesystem::path& path() const { return repo.path(); }
  std::string root() const { return path().string(); }

  TempGitRepo repo;
};

// A repository stopped in a merge whose conflicted path "cfg" is a link to
// "target.txt" here and a file changed on "other"; the working tree holds
// the link.
class LinkConflictRepo {
 public:
  LinkConflictRepo() {
    repo.write_file("target.txt", "precious\n");
    repo.write_file("cfg", "base\n");
    repo.commit("base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write_file("cfg", "theirs\n");
    repo.commit("theirs");
    repo.git({"checkout", "-q", "main"});
    std::filesystem::remove(path() / "cfg");
    std::filesystem::create_symlink("target.txt", path() / "cfg");
    repo.commit("ours");
    auto merge = repo.run_git({"merge", "-q", "other"});
    if (merge.status == 0) throw std::runtime_error("the merge did not stop with conflicts");
  }

  const std::filesystem::path& path() const { return repo.path(); }

  TempGitRepo repo;
};

}  // namespace velkor::test
