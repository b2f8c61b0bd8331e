// A repository of its own that an agent made inside its task worktree (a
// dependency cloned into vendor/lib, a folder it ran `git init` in), on real
// repositories: before the worktree goes, the clone's commits, its branch
// and its uncommitted edit are kept under backup refs of the repository
// that the answer names; when they cannot be kept the worktree stays; and a
// task whose worktree holds one is not taken as done.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/task_worktree_fixture.h"
#include "git/work_door.h"
#include "git/work_on_branch.h"
#include "git/worktree_manager.h"
#include "support/scoped_env.h"

namespace velkor::git {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The task worktree "t" of plan "p" on a checkout of main, holding a clone
// of the checkout in vendor/lib with a commit of the agent's on main, one
// on a branch of its own, a stashed edit, an edit and a new file not
// committed, and (in the clone) a folder the agent ran `git init` in,
// holding a file.
class NestedRepos : public TaskWorktreeTest {
 protected:
  NestedRepos() {
    lib = worktree / "vendor" / "lib";
    co.repo.git({"clone", "-q", co.path().string(), lib.string()});
    write_bytes(lib / "patch.txt", "the agent's patch\n");
    in_lib({"add", "patch.txt"});
    in_lib({"commit", "-q", "-m", "patch"});
    patch = trim_nl(in_lib({"rev-parse", "HEAD"}));
    in_lib({"checkout", "-q", "-b", "agent-fix"});
    write_bytes(lib / "fix.txt", "the agent's fix\n");
    in_lib({"add", "fix.txt"});
    in_lib({"commit", "-q", "-m", "fix"});
    fix = trim_nl(in_lib({"rev-parse", "HEAD"}));
    in_lib({"checkout", "-q", "main"});
    write_bytes(lib / "README.md", "the clone's readme, put aside\n");
    in_lib({"stash", "-q"});
    write_bytes(lib / "README.md", "the clone's readme, edited\n");
    write_bytes(lib / "notes.txt", "new in the clone\n");
    co.repo.git({"init", "-q", (lib / "scratch").string()});
    write_bytes(lib / "scratch" / "draft.txt", "a draft in a repository with no commit\n");
  }

  std::string in_lib(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", lib.string()});
    return co.repo.git(args);
  }
  bool contains(const std::string& ref, const std::string& commit) {
    return co.repo.run_git({"merge-base", "--is-ancestor", commit, ref}).status == 0;
  }

  fs::path lib;
  std::string patch;
  std::string fix;
};

const KeptWork* kept_as(const std::vector<KeptWork>& kept, const std::string& label) {
  auto found =
      std::find_if(kept.begin(), kept.end(), [&](const KeptWork& k) { return k.branch == label; });
  return found == kept.end() ? nullptr : &*found;
}

// The clean-up's removal keeps the clone's work (its HEAD with the edit on
// top, its branch, its stash, the repository inside it) in the repository,
// under refs the answer names and the caller is told of; the worktree's own
// snapshot holds its other changes and no gitlink to the clone.
TEST_F(NestedRepos, AClonesWorkIsKeptInTheRepositoryBeforeItsWorktreeGoes) {
  write_bytes(worktree / "todo.md", "the task's own notes\n");
  std::vector<std::string> told;
  auto removed = remove_worktree(told);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(worktree));
  const std::vector<KeptWork>& kept = removed->kept;
  std::vector<std::string> refs;
  for (const KeptWork& k : kept) {
    refs.push_back(k.backup_ref);
    EXPECT_THAT(removed->describe(), HasSubstr(k.backup_ref));
    // No backup records a gitlink that only the clone could resolve.
    EXPECT_THAT(co.repo.git({"ls-tree", "-r", k.backup_ref}), Not(HasSubstr(" commit ")))
        << k.branch;
  }
  EXPECT_EQ(told, refs);

  const KeptWork* head = kept_as(kept, "repository vendor/lib");
  ASSERT_NE(head, nullptr) << removed->describe();
  EXPECT_THAT(head->backup_ref,
              StartsWith("refs/velkor-backup/worktree/p/task_t/repos/vendor/lib/"));
  EXPECT_TRUE(head->had_uncommitted);
  EXPECT_TRUE(contains(head->backup_ref, patch));
  EXPECT_EQ(co.repo.git({"show", head->backup_ref + ":README.md"}), "the clone's readme, edited\n");
  EXPECT_EQ(co.repo.git({"show", head->backup_ref + ":notes.txt"}), "new in the clone\n");

  const KeptWork* branch = kept_as(kept, "repository vendor/lib, branch agent-fix");
  ASSERT_NE(branch, nullptr) << removed->describe();
  EXPECT_TRUE(contains(branch->backup_ref, fix));

  const KeptWork* stash = kept_as(kept, "repository vendor/lib, stash");
  ASSERT_NE(stash, nullptr) << removed->describe();
  EXPECT_EQ(co.repo.git({"show", stash->backup_ref + ":README.md"}),
            "the clone's readme, put aside\n");

  const KeptWork* scratch = kept_as(kept, "repository vendor/lib/scratch");
  ASSERT_NE(scratch, nullptr) << removed->describe();
  EXPECT_EQ(co.repo.git({"show", scratch->backup_ref + ":draft.txt"}),
            "a draft in a repository with no commit\n");

  const KeptWork* own = kept_as(kept, "worktree/p/task_t");
  ASSERT_NE(own, nullptr) << removed->describe();
  EXPECT_EQ(co.repo.git({"show", own->backup_ref + ":todo.md"}), "the task's own notes\n");
}

// Every ref of the clone leads to work of its own: a commit only a tag
// (annotated, so peeled), a remote-tracking ref or the notes reach, and an
// older stash entry besides the newest. Each is kept under its own name
// below the clone's, the branch and the newest stash under theirs as
// before. With the user's protocol.version=0 too, which refuses a fetch of
// a commit no ref advertises (the clone's uncommitted snapshot is one).
TEST_F(NestedRepos, EveryRefAndStashEntryOfACloneIsKept) {
  velkor::test::TempDir settings;
  write_bytes(settings.path() / "gitconfig", "[protocol]\n\tversion = 0\n");
  velkor::test::ScopedEnv global("GIT_CONFIG_GLOBAL", (settings.path() / "gitconfig").string());
  const std::string tree = trim_nl(in_lib({"rev-parse", "HEAD^{tree}"}));
  auto lone_commit = [&](const std::string& message) {
    return trim_nl(in_lib({"commit-tree", tree, "-m", message}));
  };
  const std::string tagged = lone_commit("only a tag reaches this");
  in_lib({"tag", "-a", "-m", "a release", "v-lost", tagged});
  const std::string tracked = lone_commit("only a remote-tracking ref reaches this");
  in_lib({"update-ref", "refs/remotes/origin/gone", tracked});
  in_lib({"notes", "add", "-m", "a note", "HEAD"});
  const std::string notes = trim_nl(in_lib({"rev-parse", "refs/notes/commits"}));
  const std::string older_stash = trim_nl(in_lib({"rev-parse", "refs/stash"}));
  in_lib({"stash", "-q"});  // the edited README: the stash's newest entry now
  const std::string newest_stash = trim_nl(in_lib({"rev-parse", "refs/stash"}));

  auto removed = run_awaitable(git::door_remove_worktree(co.path(), worktree, {"a test"}));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(worktree));
  const std::string base = "refs/velkor-backup/worktree/p/task_t/repos/vendor/lib/";
  struct Case {
    std::string label;
    std::string name;  // the backup's name below the clone's
    std::string commit;
  };
  const std::vector<Case> cases = {
      {"repository vendor/lib, branch agent-fix", "branches/agent-fix/", fix},
      {"repository vendor/lib, refs/tags/v-lost", "refs/tags/v-lost/", tagged},
      {"repository vendor/lib, refs/remotes/origin/gone", "refs/remotes/origin/gone/", tracked},
      {"repository vendor/lib, refs/notes/commits", "refs/notes/commits/", notes},
      {"repository vendor/lib, stash", "stash/", newest_stash},
      {"repository vendor/lib, stash@{1}", "stash/1/", older_stash},
  };
  for (const Case& c : cases) {
    const KeptWork* kept = kept_as(removed->kept, c.label);
    ASSERT_NE(kept, nullptr) << c.label << "\n" << removed->describe();
    EXPECT_THAT(kept->backup_ref, StartsWith(base + c.name)) << c.label;
    EXPECT_EQ(kept->backup_ref.find('/', base.size() + c.name.size()), std::string::npos)
        << kept->backup_ref;
    EXPECT_EQ(co.rev(kept->backup_ref), c.commit) << c.label;
  }
  const KeptWork* older = kept_as(removed->kept, "repository vendor/lib, stash@{1}");
  EXPECT_EQ(co.repo.git({"show", older->backup_ref + ":README.md"}),
            "the clone's readme, put aside\n");
  // The clone's origin/main is on its HEAD's history, kept with it.
  EXPECT_EQ(kept_as(removed->kept, "repository vendor/lib, refs/remotes/origin/main"), nullptr);
}

// A repository whose folder's name is no UTF-8, or ends in a space, is
// kept as any other: git names its folder in bytes, which are compared as
// they are.
TEST_F(NestedRepos, AReposFolderNameIsTakenAsItsBytes) {
  for (const std::string& name : {std::string("ff\377"), std::string("trail ")}) {
    co.repo.git({"init", "-q", (worktree / name).string()});
    write_bytes(worktree / name / "draft.txt", "a draft in " + name + "\n");
  }
  auto removed = run_awaitable(git::door_remove_worktree(co.path(), worktree, {"a test"}));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(worktree));
  const std::vector<std::pair<std::string, std::string>> shown = {{"repository ff\uFFFD", "ff\377"},
                                                                  {"repository trail ", "trail "}};
  for (const auto& [label, name] : shown) {
    const KeptWork* kept = kept_as(removed->kept, label);
    ASSERT_NE(kept, nullptr) << label << "\n" << removed->describe();
    EXPECT_EQ(co.repo.git({"show", kept->backup_ref + ":draft.txt"}), "a draft in " + name + "\n");
  }
}

// A repository inside a folder the worktree ignores (git lists only the
// folder) is kept like any other: its commit and its uncommitted draft.
// Both where a pattern ignores the folder itself and where only what is in
// the folder is ignored, down to a folder a pattern names.
TEST_F(NestedRepos, ARepositoryInAnIgnoredFolderIsKeptToo) {
  write_bytes(worktree / ".gitignore", "ign/\n*.o\nbuild-cache/\n");
  write_bytes(worktree / "objs" / "a.o", "object\n");
  write_bytes(worktree / "objs" / "deep" / "b.o", "object\n");
  const std::vector<std::string> places = {"ign/cache/deep", "objs/deep/build-cache/r"};
  for (const std::string& place : places) {
    const fs::path deep = worktree / place;
    co.repo.git({"init", "-q", deep.string()});
    write_bytes(deep / "kept.txt", "committed in an ignored folder\n");
    co.repo.git({"-C", deep.string(), "add", "kept.txt"});
    co.repo.git({"-C", deep.string(), "commit", "-q", "-m", "deep work"});
    write_bytes(deep / "draft.txt", "a draft in an ignored folder\n");
  }
  auto removed = run_awaitable(git::door_remove_worktree(co.path(), worktree, {"a test"}));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(worktree));
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    const KeptWork* kept = kept_as(removed->kept, "repository " + place);
    ASSERT_NE(kept, nullptr) << removed->describe();
    EXPECT_EQ(co.repo.git({"show", kept->backup_ref + ":kept.txt"}),
              "committed in an ignored folder\n");
    EXPECT_EQ(co.repo.git({"show", kept->backup_ref + ":draft.txt"}),
              "a draft in an ignored folder\n");
  }
}

// Folder names that make one plain ref name ("a b", "a.b", ...) keep their
// backups apart: more of them than the backups kept per name lose none.
TEST_F(NestedRepos, NamesThatReadAlikeInARefKeepEachRepository) {
  std::vector<std::string> names;
  for (const char c : std::string(" !#%&'()+,.;=@[]^_{}~$"))
    names.push_back(std::string("a") + c + "b");
  for (const std::string& name : names) {
    co.repo.git({"init", "-q", (worktree / name).string()});
    write_bytes(worktree / name / "draft.txt", "a draft in " + name + "\n");
  }
  auto removed = run_awaitable(git::door_remove_worktree(co.path(), worktree, {"a test"}));
  ASSERT_TRUE(removed) << removed.error().message;
  for (const std::string& name : names) {
    const KeptWork* kept = kept_as(removed->kept, "repository " + name);
    ASSERT_NE(kept, nullptr) << name << "\n" << removed->describe();
    EXPECT_EQ(co.repo.git({"show", kept->backup_ref + ":draft.txt"}), "a draft in " + name + "\n");
  }
}

// When the clone's work cannot be brought into the repository (an object
// of its history is missing, so the fetch fails), neither the clean-up nor
// the relaunch drops anything: the worktree and the clone stay as they
// were, and the error says which repository and why.
TEST_F(NestedRepos, NothingIsDroppedWhenAClonesWorkCannotBeKept) {
  write_bytes(lib / "old.txt", "soon lost\n");
  in_lib({"add", "old.txt"});
  in_lib({"commit", "-q", "-m", "old"});
  const std::string blob = trim_nl(in_lib({"rev-parse", "HEAD:old.txt"}));
  in_lib({"rm", "-q", "old.txt"});
  in_lib({"commit", "-q", "-m", "gone"});
  const std::string tip = trim_nl(in_lib({"rev-parse", "HEAD"}));
  fs::remove(lib / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2));

  struct Path {
    std::string name;
    std::function<Result<std::string>()> run;
  };
  const std::vector<Path> paths = {
      {"clean-up",
       [&]() -> Result<std::string> {
         auto removed = run_awaitable(git::remove_worktree(co.path(), "t", worktree));
         if (!removed) return Err(removed.error());
         return std::string();
       }},
      {"relaunch",
       [&] {
         return run_awaitable(
                    git::create_task_worktree_keeping_work(co.path(), "t", "p", std::nullopt))
             .path;
       }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    Result<std::string> result = path.run();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), HasSubstr("Could not keep the repository vendor/lib"));
    EXPECT_THAT(result.error(), HasSubstr("git fetch failed"));
    EXPECT_EQ(trim_nl(in_lib({"rev-parse", "HEAD"})), tip);
    EXPECT_EQ(bytes_of(lib / "README.md"), "the clone's readme, edited\n");
    EXPECT_EQ(bytes_of(lib / "scratch" / "draft.txt"), "a draft in a repository with no commit\n");
    EXPECT_TRUE(fs::exists(worktree / ".git"));
  }
}

// At a task's end its worktree's changes are committed and checked to be
// on a commit: a clone in it is not committed as a bare gitlink (the plan
// branch would name a commit only the folder holds), and the check says
// what is left out.
TEST_F(NestedRepos, ATaskWithACloneInItsWorktreeIsNotTakenAsDone) {
  in_lib({"checkout", "-q", "--", "README.md"});
  fs::remove(lib / "notes.txt");
  fs::remove_all(lib / "scratch");
  auto committed = run_awaitable(git::commit_task_worktree_changes(worktree.string(), "t"));
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(co.repo.git({"ls-tree", "worktree/p/task_t", "vendor"}), "");

  auto checked = run_awaitable(git::check_work_committed(co.path(), worktree));
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(),
              HasSubstr("vendor/lib/ (a git repository of its own, not a submodule)"));
}

// The agent commits its clone itself (git adds it as a gitlink): the check
// names it rather than take a commit no other checkout could get as done.
TEST_F(NestedRepos, ACloneTheTaskCommittedAsABareGitlinkIsNotTakenAsDone) {
  in_lib({"checkout", "-q", "--", "README.md"});
  fs::remove(lib / "notes.txt");
  fs::remove_all(lib / "scratch");
  const std::string at = worktree.string();
  co.repo.git({"-C", at, "add", "vendor/lib"});
  co.repo.git({"-C", at, "commit", "-q", "-m", "vendor the clone"});
  EXPECT_THAT(co.repo.git({"-C", at, "ls-tree", "HEAD", "vendor/lib"}), HasSubstr("160000 commit"));
  auto checked = run_awaitable(git::check_work_committed(co.path(), worktree));
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), HasSubstr("holds the repository vendor/lib as a bare gitlink"));

  // A .gitmodules that registers other paths does not make it a submodule;
  // one that registers its path does.
  for (const std::string& registered : {std::string("vendor/other"), std::string("vendor/lib")}) {
    SCOPED_TRACE(registered);
    write_bytes(worktree / ".gitmodules",
                "[submodule \"lib\"]\n\tpath = " + registered + "\n\turl = ./vendor/lib\n");
    co.repo.git({"-C", at, "add", ".gitmodules"});
    co.repo.git({"-C", at, "commit", "-q", "-m", "register " + registered});
    auto again = run_awaitable(git::check_work_committed(co.path(), worktree));
    if (registered == "vendor/lib") {
      EXPECT_TRUE(again) << again.error();
    } else {
      ASSERT_FALSE(again);
      EXPECT_THAT(again.error(), HasSubstr("as a bare gitlink, with no entry in .gitmodules"));
    }
  }
}

}  // namespace
}  // namespace velkor::git
