/*
 * Checks how a program search path is put together in three stages: a list of candidate folders
 * built from a home folder and an optional Node version folder, a filter that puts the candidates
 * that exist before the old value, and a wrapper that does both from HOME, NVM_DIR and PATH and
 * sets PATH. The first two take plain arguments; the wrapper reads the process environment, so its
 * tests set or unset all three variables before calling it.
 */
#include "base/path_env.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velkor::base {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

TEST(PathCandidates, FixedThenHomeRelativeByStringFormatting) {
  TempDir tmp;
  auto c = base::path_candidates("", std::nullopt);
  // Only a lower bound, because Node version folders found on the machine may follow the seven
  // fixed entries.
  ASSERT_GE(c.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 7),
            (std::vector<std::string>{"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                      "/usr/local/sbin", "/.npm-global/bin", "/.local/bin",
                                      "/Library/pnpm"}));
  // A trailing slash in HOME is kept: the candidates are formatted, not joined.
  auto slash = base::path_candidates(tmp.path().string() + "/", std::nullopt);
  // Index 4 is the first candidate under the home folder, after four absolute ones.
  EXPECT_EQ(slash[4], tmp.path().string() + "//.npm-global/bin");
}

TEST(PathCandidates, NodeVersionsComeFromNvmDirOrHomeNvm) {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path nvm = tmp.path() / "nvm";
  for (auto v : {"v18.0.0", "v20.1.0"}) {
    fs::create_directories(nvm / "versions" / "node" / v / "bin");
    // No "bin" is created under these versions, yet it is expected in the list: candidates are not
    // checked for existence at this stage.
    fs::create_directories(home / ".nvm" / "versions" / "node" / ("home-" + std::string(v)));
  }
  // Directory iteration has no specified order, so the expectation is read from the disk the same
  // way instead of being written out.
  auto listing = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back((e.path() / "bin").string());
    return out;
  };
  struct Case {
    std::optional<std::string> nvm_dir;
    std::vector<std::string> expected;
  };
  Case cases[] = {
      {nvm.string(), listing(nvm / "versions" / "node")},
      {std::nullopt, listing(home / ".nvm" / "versions" / "node")},
      {(tmp.path() / "missing").string(), {}},
  };
  for (const auto& c : cases) {
    auto got = base::path_candidates(home.string(), c.nvm_dir);
    // Skips the seven fixed entries. The last case shows that a set but missing NVM_DIR yields
    // nothing, with no fallback to the versions present under home.
    EXPECT_EQ(std::vector<std::string>(got.begin() + 7, got.end()), c.expected)
        << c.nvm_dir.value_or("(unset)");
  }
}

TEST(ExtendedPath, KeepsExistingCandidatesInOrderBeforeTheOldValue) {
  TempDir tmp;
  fs::path dir_a = tmp.path() / "a";
  fs::path dir_b = tmp.path() / "b";
  fs::path file = tmp.path() / "file";
  fs::path link = tmp.path() / "link";
  fs::path dangling = tmp.path() / "dangling";
  fs::create_directories(dir_a);
  fs::create_directories(dir_b);
  test::write_text_file(file, "x");
  fs::create_directory_symlink(dir_b, link);
  fs::create_symlink(tmp.path() / "nowhere", dangling);
  std::string missing = (tmp.path() / "missing").string();

  struct Case {
    std::vector<std::string> candidates;
    std::string old_path;
    std::optional<std::string> expected;
  };
  // With no candidate left the result is nullopt, not the old value. An empty old value still gets
  // its colon, and files, links and duplicates stay.
  Case cases[] = {
      {{missing, dangling.string()}, "/bin", std::nullopt},
      {{missing, dir_a.string()}, "", dir_a.string() + ":"},
      {{dir_b.string(), missing, file.string(), link.string(), dangling.string(), dir_b.string()},
       "/bin:/usr/bin",
       dir_b.string() + ":" + file.string() + ":" + link.string() + ":" + dir_b.string() +
           ":/bin:/usr/bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::extended_path(c.candidates, c.old_path), c.expected) << c.old_path;
  }
}

TEST(ExtendPath, SetsPathFromHomeAndNvmDirOnly) {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path nvm = tmp.path() / "nvm";
  fs::create_directories(home / ".local" / "bin");
  fs::create_directories(nvm / "versions" / "node" / "v20" / "bin");
  ScopedEnv h("HOME", home.string());
  ScopedEnv n("NVM_DIR", nvm.string());
  ScopedEnv p("PATH", "/bin");
  base::extend_path();
  std::string path = std::getenv("PATH");
  std::string tail = (home / ".local" / "bin").string() + ":" +
                     (nvm / "versions" / "node" / "v20" / "bin").string() + ":/bin";
  // Fixed folders that exist on this machine may come first, so only the end of PATH is compared.
  ASSERT_GE(path.size(), tail.size());
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
  EXPECT_EQ(path.find(".npm-global"), std::string::npos);
}

TEST(ExtendPath, UnsetPathBecomesCandidatesAndAnEmptyTail) {
  TempDir tmp;
  fs::create_directories(tmp.path() / ".local" / "bin");
  ScopedEnv h("HOME", tmp.path().string());
  ScopedEnv n("NVM_DIR", std::nullopt);
  ScopedEnv p("PATH", std::nullopt);
  base::extend_path();
  std::string path = std::getenv("PATH");
  // An unset PATH counts as empty, which leaves the bare colon at the end.
  std::string tail = (tmp.path() / ".local" / "bin").string() + ":";
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
}

}  // namespace
}  // namespace velkor::base
