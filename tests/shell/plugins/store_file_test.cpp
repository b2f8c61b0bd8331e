// The store plugin's settings file: what a start makes of a file that is
// missing, good or unreadable, and what a write then does.
#include "shell/plugins/store_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velkor::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text_file;
using test::write_text_file;

TEST(StoreFile, MissingIsEmptyAndAGoodFileIsRead) {
  test::TempDir dir;
  fs::path path = dir / "cfg" / "settings.json";
  auto missing = load_store_file(path);
  EXPECT_EQ(missing.data, json::object());
  EXPECT_FALSE(missing.blocked);

  ASSERT_TRUE(save_store_file(path, json{{"theme", "dark"}}));
  EXPECT_EQ(read_text_file(path), "{\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(load_store_file(path).data, json({{"theme", "dark"}}));
}

// A malformed file is never lost: it is kept aside before the store starts
// empty and writes, and a second malformed file gets a backup of its own.
TEST(StoreFile, UnreadableSettingsAreKeptBeforeTheyAreReplaced) {
  test::TempDir dir;
  fs::path path = dir / "settings.json";
  for (const std::string bad : {"{\"theme\": \"dark\",}", "[1, 2]"}) {
    SCOPED_TRACE(bad);
    write_text_file(path, bad);
    auto file = load_store_file(path);
    EXPECT_EQ(file.data, json::object());
    EXPECT_FALSE(file.blocked);
    ASSERT_TRUE(save_store_file(path, json{{"k", 1}}));
  }
  EXPECT_EQ(read_text_file(dir / "settings.json.unreadable"), "{\"theme\": \"dark\",}");
  EXPECT_EQ(read_text_file(dir / "settings.json.unreadable.1"), "[1, 2]");
  EXPECT_EQ(read_text_file(path), "{\n  \"k\": 1\n}");
}

// When the bad file cannot be moved aside, the store refuses to write over
// it.
TEST(StoreFile, AFileThatCannotBeKeptIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  test::TempDir dir;
  fs::path folder = dir / "cfg";
  fs::path path = folder / "settings.json";
  write_text_file(path, "{broken");
  fs::permissions(folder, fs::perms(0500), fs::perm_options::replace);
  auto file = load_store_file(path);
  fs::permissions(folder, fs::perms(0700), fs::perm_options::replace);
  ASSERT_TRUE(file.blocked);
  EXPECT_NE(file.blocked->find("not replacing it"), std::string::npos) << *file.blocked;
  EXPECT_EQ(read_text_file(path), "{broken");
}

}  // namespace
}  // namespace velkor::shell
