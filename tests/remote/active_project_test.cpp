/*
 * Pins down how a window label selects its project state and how that state steers path
 * translation. Setting a label remote stores a pair of roots, and translation swaps the first for
 * the second. Setting it local ends the rewriting, and a label that was never set behaves as
 * local.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/active_project.h"

namespace velkor::remote {
namespace {

TEST(ActiveProjectState, WindowsAreLocalUntilSet) {
  ActiveProjectState state;
  EXPECT_EQ(state.mode("main"), ProjectMode::Local);
  state.set_remote("main", {"/home/me/p", "/srv/p"});
  EXPECT_EQ(state.mode("main"), ProjectMode::Remote);
  EXPECT_EQ(state.mode("other"), ProjectMode::Local);
  state.set_local("main", "/home/me/p");
  EXPECT_EQ(state.mode("main"), ProjectMode::Local);
  EXPECT_EQ(mode_name(state.mode("main")), "Local");
  EXPECT_EQ(state.translate_path("main", "/home/me/p/a"), "/home/me/p/a");
}

TEST(ActiveProjectState, TranslatesPathsUnderTheProjectRoot) {
  ActiveProjectState state;
  state.set_remote("unix", {"/home/me/p", "/srv/p/"});
  state.set_remote("win", {"C:\\Users\\me\\p", "/srv/p"});
  state.set_remote("slash", {"/home/me/p/", "/srv/p"});
  state.set_remote("root", {"/home/me/p", "/"});
  struct Case {
    std::string window;
    std::string path;
    std::string translated;
  };
  // A match needs the whole root followed by a separator or the end of the path. For "unix",
  // "/home/me/p/src/a.c" leaves "/src/a.c", joined to "/srv/p/" without doubling the slash; the
  // bare root returns the remote root as stored, slash included. Backslashes in the rest become
  // slashes.
  const std::vector<Case> cases = {
      {"unix", "/home/me/p", "/srv/p/"},
      {"unix", "/home/me/p/src/a.c", "/srv/p/src/a.c"},
      {"unix", "/home/me/project2/a.c", "/home/me/project2/a.c"},  // a sibling sharing the prefix
      {"unix", "/etc/hosts", "/etc/hosts"},
      {"win", "C:\\Users\\me\\p", "/srv/p"},
      {"win", "C:\\Users\\me\\p\\src\\a.c", "/srv/p/src/a.c"},
      {"win", "C:/Users/me/p/src", "/srv/p/src"},
      {"win", "D:\\other", "D:\\other"},
      {"none", "/home/me/p/a", "/home/me/p/a"},
      {"unix", "/home/me/p/", "/srv/p/"},        // empty rest
      {"unix", "/Home/me/p/a", "/Home/me/p/a"},  // bytes, not case-folded
      {"win", "C:/Users/me/p\\src/a.ts", "/srv/p/src/a.ts"},
      {"slash", "/home/me/p/", "/srv/p"},  // a root ending in "/" matches only itself
      {"slash", "/home/me/p/a", "/home/me/p/a"},
      {"root", "/home/me/p/a", "/a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state.translate_path(c.window, c.path), c.translated) << c.path;
}

}  // namespace
}  // namespace velkor::remote
