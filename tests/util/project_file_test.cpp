#include "util/project_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every way in: a link at the name and a link on the way are refused, what
// they lead to stays as it was; the project folder itself may be a link.
TEST(ProjectFile, NothingBelowTheProjectIsReachedThroughALink) {
  test::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "secret") << "secret";
  std::ofstream(outside / "sub" / "f") << "outside";
  const fs::path project = dir / "project";
  fs::create_directories(project / "real");
  fs::create_symlink(outside / "secret", project / "real" / "f");
  fs::create_directory_symlink(outside / "sub", project / "linked");

  for (const fs::path& relative : {fs::path("real/f"), fs::path("linked/f")}) {
    const ProjectFile file{project, relative};
    auto read = read_project_file(file);
    ASSERT_FALSE(read) << relative;
    EXPECT_TRUE(read.error().link()) << relative << ": " << read.error().reason;
    auto written = write_project_file(file, "new");
    ASSERT_FALSE(written) << relative;
    auto removed = remove_project_file(file);
    ASSERT_FALSE(removed) << relative;
  }
  EXPECT_EQ(text_of(outside / "secret"), "secret");
  EXPECT_EQ(text_of(outside / "sub" / "f"), "outside");
  EXPECT_TRUE(fs::is_symlink(project / "real" / "f"));
  EXPECT_FALSE(make_project_dirs({project, "linked/deeper"}));
  EXPECT_FALSE(fs::exists(outside / "sub" / "deeper"));

  // The project reached through a link: its files are its own.
  fs::create_directory_symlink(project, dir / "alias");
  const ProjectFile own{dir / "alias", "made/own.txt"};
  ASSERT_TRUE(write_project_file(own, "mine", {}, true));
  EXPECT_EQ(*read_project_file(own), "mine");
  auto st = stat_project_file(own);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  ASSERT_TRUE(remove_project_file(own));
  auto gone = read_project_file(own);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().missing());
  EXPECT_TRUE(remove_project_file(own).error().missing());
}

}  // namespace
}  // namespace velkor
