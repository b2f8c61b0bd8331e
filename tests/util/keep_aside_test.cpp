#include "util/keep_aside.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

// A second bad file never overwrites the backup of the first.
TEST(KeepAside, BackupsAreNumberedAndNeverOverwritten) {
  test::TempDir dir;
  fs::path file = dir / "settings.json";

  write_text_file(file, "{first");
  EXPECT_EQ(move_aside(file).value(), dir / "settings.json.unreadable");
  EXPECT_FALSE(fs::exists(file));
  write_text_file(file, "{second");
  EXPECT_EQ(move_aside(file).value(), dir / "settings.json.unreadable.1");
  EXPECT_EQ(keep_copy_aside(file, "{third").value(), dir / "settings.json.unreadable.2");

  EXPECT_EQ(read_text_file(dir / "settings.json.unreadable"), "{first");
  EXPECT_EQ(read_text_file(dir / "settings.json.unreadable.1"), "{second");
  EXPECT_EQ(read_text_file(dir / "settings.json.unreadable.2"), "{third");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.json.unreadable.2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A link is moved as a link; what it points to stays where it is, and a
// link lying in a backup's name is not written through.
TEST(KeepAside, LinksAreMovedAndNeverFollowed) {
  test::TempDir dir;
  write_text_file(dir / "elsewhere", "theirs");
  fs::create_symlink(dir / "elsewhere", dir / "f.md.velkor-backup");
  fs::create_symlink(dir / "nowhere", dir / "f.md");

  auto moved = move_aside(dir / "f.md", ".velkor-backup");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, dir / "f.md.velkor-backup.1");
  EXPECT_TRUE(fs::is_symlink(*moved));
  EXPECT_EQ(fs::read_symlink(*moved), dir / "nowhere");

  auto copied = keep_copy_aside(dir / "f.md", "bytes", ".velkor-backup");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, dir / "f.md.velkor-backup.2");
  EXPECT_EQ(read_text_file(dir / "elsewhere"), "theirs");
}

// A file of a project is moved in its folder, reached beneath the project
// through no link: a link in place of a folder on the way (into the
// user's home) is refused and the file behind it stays; a link at the
// name itself is moved as a link.
TEST(KeepAside, AProjectFileIsMovedInItsOwnFolderNeverThroughALink) {
  test::TempDir dir;
  const fs::path project = dir / "project";
  const fs::path home = dir / "home";
  fs::create_directories(project / ".claude");
  fs::create_directories(home / "agents");
  write_text_file(home / "agents" / "CLAUDE.md", "the user's own");
  write_text_file(project / ".claude" / "CLAUDE.md", "a foreign file");
  fs::create_directory_symlink(home, project / "linked");

  auto moved = move_aside(ProjectFile{project, ".claude/CLAUDE.md"}, ".velkor-backup");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, project / ".claude" / "CLAUDE.md.velkor-backup");
  EXPECT_EQ(read_text_file(*moved), "a foreign file");

  auto refused = move_aside(ProjectFile{project, "linked/agents/CLAUDE.md"}, ".velkor-backup");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("the path leads through a symbolic link"), std::string::npos)
      << refused.error();
  EXPECT_EQ(read_text_file(home / "agents" / "CLAUDE.md"), "the user's own");
  EXPECT_FALSE(fs::exists(home / "agents" / "CLAUDE.md.velkor-backup"));

  fs::create_symlink(home / "agents" / "CLAUDE.md", project / ".claude" / "CLAUDE.md");
  auto link = move_aside(ProjectFile{project, ".claude/CLAUDE.md"}, ".velkor-backup");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(*link, project / ".claude" / "CLAUDE.md.velkor-backup.1");
  EXPECT_TRUE(fs::is_symlink(*link));
  EXPECT_EQ(read_text_file(home / "agents" / "CLAUDE.md"), "the user's own");
}

TEST(KeepAside, AFileThatCannotBeMovedIsReported) {
  test::TempDir dir;
  auto missing = set_aside_unreadable(dir / "env.json", "not valid JSON", "Env");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos)
      << missing.error();
}

}  // namespace
}  // namespace velkor
