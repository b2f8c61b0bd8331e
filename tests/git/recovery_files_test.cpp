/*
 * Checks on real temporary folders that a path is accepted for recovery work only when it stays
 * inside the checkout, and that keeping a second file under a taken name leaves the first one
 * alone. Both answers come back as results whose path the caller must use, since it can differ
 * from the one asked for.
 */
#include "git/recovery_files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "git_engine_fixture.h"
#include "support/temp_dir.h"

namespace velkor::git {
namespace {

using namespace test_support;

TEST(RecoveryFiles, OnlyPathsInsideTheCheckoutAreActedOn) {
  test::TempDir dir;
  const fs::path checkout = dir.path() / "checkout";
  fs::create_directories(checkout / "src");
  fs::create_directories(dir.path() / "outside");
  // By its text "escape/file" lies inside the checkout; it takes a look at the disk to see that
  // the link leads out.
  fs::create_symlink(dir.path() / "outside", checkout / "escape");

  // The file does not exist yet, so containment cannot depend on finding it.
  auto inside = git::contained_path(checkout, "src/new.txt");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, checkout / "src/new.txt");

  // "./src/x" and "src/.." do not leave the checkout, yet they are refused too: a path has to be
  // in plain form. The explicit length keeps the NUL, without which the last entry would be just
  // "a".
  const std::string refused[] = {"",        "../x",        "/etc/passwd", "src/../../x",
                                 "./src/x", "escape/file", "src/..",      std::string("a\0b", 3)};
  for (const auto& path : refused) EXPECT_FALSE(git::contained_path(checkout, path)) << path;
}

TEST(RecoveryFiles, NothingAlreadyKeptIsEverReplaced) {
  test::TempDir dir;
  const fs::path target = dir.path() / "recovery" / "ts" / "a.txt";
  write_bytes(dir.path() / "first.txt", "first");
  write_bytes(dir.path() / "second.txt", "second");

  auto one = git::move_to_recovery(dir.path() / "first.txt", target);
  auto two = git::move_to_recovery(dir.path() / "second.txt", target);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->target, target);
  EXPECT_NE(two->target, target);
  EXPECT_EQ(bytes_of(target), "first");
  EXPECT_EQ(bytes_of(two->target), "second");
  EXPECT_FALSE(fs::exists(dir.path() / "first.txt"));

  auto p1 = git::write_recovery_file(dir.path() / "recovery", "dirty-tree-x.patch", "one");
  auto p2 = git::write_recovery_file(dir.path() / "recovery", "dirty-tree-x.patch", "two");
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(*p1, *p2);
  EXPECT_EQ(bytes_of(*p1), "one");
  EXPECT_EQ(bytes_of(*p2), "two");
}

}  // namespace
}  // namespace velkor::git
