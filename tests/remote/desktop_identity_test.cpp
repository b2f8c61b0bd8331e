#include "remote/desktop_identity.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/window_header.h"
#include "support/temp_dir.h"

namespace velkor::remote {
namespace {

namespace fs = std::filesystem;

mode_t id_file_mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Made once, private, and the same for every later read, however many
// processes of the user ask at once; a file that holds no id gets one.
TEST(DesktopIdentity, IsMadeOnceKeptPrivateAndReadTheSameEveryTime) {
  test::TempDir dir;
  std::vector<std::future<Result<std::string>>> asking;
  for (int i = 0; i < 4; ++i)
    asking.push_back(std::async(std::launch::async, [&] { return desktop_identity(dir.path()); }));
  std::vector<std::string> ids;
  for (auto& one : asking) {
    auto id = one.get();
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
  }
  const fs::path file = dir.path() / kDesktopIdFile;
  EXPECT_TRUE(proto::is_desktop_id(ids[0])) << ids[0];
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(id_file_mode(file), 0600u);
  EXPECT_EQ(desktop_identity(dir.path()).value(), ids[0]);

  for (const char* broken : {"", "short\n", "not an id at all, with spaces\n"}) {
    std::ofstream(file) << broken;
    auto fresh = desktop_identity(dir.path());
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_TRUE(proto::is_desktop_id(*fresh)) << broken;
    EXPECT_NE(*fresh, ids[0]);
    EXPECT_EQ(desktop_identity(dir.path()).value(), *fresh);
  }
}

}  // namespace
}  // namespace velkor::remote
