/*
 * Checks where the configuration directory is placed and how private it is, how files from two
 * older locations are copied into it, and in which order the folder of predefined agents is
 * searched. The tests point HOME, and where needed the working directory, at a temporary
 * directory, so the user's own files are not touched. Both are state of the whole process and have
 * to be put back before the next test. The migration tests share a fixture that lays out the three
 * locations and captures the printed report.
 */
#include "base/app_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velkor::base {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// Drops the file type bits so the result compares directly with values such as 0700. The set-id
// and sticky bits stay in, so a stray one fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ConfigDir, UnderHomeCreatedPrivate) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  // With the mask cleared, the 0700 expected below has to come from the code that creates the
  // directory; a usual mask such as 022 could hide part of a too open mode.
  auto old_mask = ::umask(0);
  auto dir = base::config_dir();
  ::umask(old_mask);
  EXPECT_EQ(dir, tmp.path() / ".velkor_drom");
  EXPECT_EQ(mode_of(dir), 0700u);
  // Deleted while running: the next caller creates it again.
  fs::remove(dir);
  EXPECT_EQ(base::get_settings_store_path(),
            (tmp.path() / ".velkor_drom" / "settings.json").string());
  EXPECT_TRUE(fs::is_directory(dir));
}

// HOME counts as unusable when it is unset and when its bytes are not valid UTF-8. Both give a
// path relative to the working directory, which is why the test first moves into its temporary
// directory.
TEST(ConfigDir, UnderWorkingDirectoryWhenHomeUnusable) {
  TempDir tmp;
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("\xff\xfe")}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(base::config_dir(), fs::path("./.velkor_drom"));
    EXPECT_EQ(base::get_settings_store_path(), "./.velkor_drom/settings.json");
  }
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".velkor_drom"));
  // Leaves the temporary directory before tmp removes it at the end of the scope; later tests
  // would otherwise start in a deleted directory.
  fs::current_path(cwd);
}

// Members are initialized in the order they are declared: tmp has to come first because home and
// the three paths are built from it. None of the three locations exists until a test writes into
// it.
struct Migration : ::testing::Test {
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  fs::path config = tmp.path() / ".velkor_drom";
  fs::path legacy1 = tmp.path() / "Library/Application Support/velkor-drom";
  fs::path legacy2 = tmp.path() / ".local/share/com.pelmor.velkor-drom";

  // Runs one migration and returns its stdout, which names the files copied, and its stderr, which
  // names the failures. Both captures are ended here, so a test can call this again.
  std::pair<std::string, std::string> migrate() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    base::migrate_legacy_files();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {out, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(Migration, PresentFileWinsLocationOneBeatsLocationTwo) {
  test::write_text_file(config / "env.json", "current");
  test::write_text_file(legacy1 / "env.json", "legacy");
  test::write_text_file(legacy1 / "settings.json", "settings-1");
  test::write_text_file(legacy2 / "settings.json", "settings-2");
  test::write_text_file(legacy1 / "mcp_servers.json", "mcp");
  fs::permissions(legacy1 / "mcp_servers.json", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);

  auto [out, err] = migrate();
  // Comparing the whole output also fixes the order of the lines and shows that neither the kept
  // file nor the absent one is reported.
  EXPECT_EQ(out, "[app_dirs] migrated settings.json\n[app_dirs] migrated mcp_servers.json\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(test::read_text_file(config / "env.json"), "current");
  EXPECT_EQ(test::read_text_file(config / "settings.json"), "settings-1");
  EXPECT_EQ(mode_of(config / "mcp_servers.json"), 0600u);
  EXPECT_FALSE(fs::exists(config / "session_ownership.json"));
  EXPECT_EQ(test::read_text_file(legacy1 / "settings.json"), "settings-1");  // left in place

  // Idempotent: a second start finds everything present.
  test::write_text_file(legacy1 / "settings.json", "newer");
  // The old file now says "newer", so a repeated copy would show in the content as well as in the
  // output.
  auto again = migrate();
  EXPECT_EQ(again.first, "");
  EXPECT_EQ(test::read_text_file(config / "settings.json"), "settings-1");
}

// The copies hold tokens and keys: private whatever the old files allowed.
TEST_F(Migration, CopiesArePrivateWhateverTheLegacyMode) {
  for (const char* name :
       {"env.json", "session_ownership.json", "settings.json", "mcp_servers.json"}) {
    test::write_text_file(legacy1 / name, "{}");
    // A copy that took over the source's mode would end up as 0644 and fail the check for 0600
    // below.
    fs::permissions(legacy1 / name, fs::perms(0644), fs::perm_options::replace);
  }
  auto [out, err] = migrate();
  EXPECT_EQ(err, "");
  EXPECT_EQ(mode_of(config), 0700u);
  for (const char* name :
       {"env.json", "session_ownership.json", "settings.json", "mcp_servers.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::read_text_file(config / name), "{}");
    EXPECT_EQ(mode_of(config / name), 0600u);
    EXPECT_EQ(mode_of(legacy1 / name), 0644u);  // the old file is left as it was
  }
}

TEST_F(Migration, SettingsOnlyInLocationTwo) {
  test::write_text_file(legacy2 / "settings.json", "settings-2");
  auto [out, err] = migrate();
  EXPECT_EQ(out, "[app_dirs] migrated settings.json\n");
  EXPECT_EQ(test::read_text_file(config / "settings.json"), "settings-2");
}

TEST_F(Migration, AFailedCopyIsReportedAndTheOthersStillMove) {
  fs::create_directories(legacy1 / "env.json");  // cannot be copied as a file
  test::write_text_file(legacy1 / "session_ownership.json", "{}");
  auto [out, err] = migrate();
  EXPECT_EQ(out, "[app_dirs] migrated session_ownership.json\n");
  std::string prefix = "[app_dirs] migrate " + (legacy1 / "env.json").string() + " \u2192 " +
                       (config / "env.json").string() + ": ";
  // The comparison stops after the colon, since the reason that follows is not fixed by this test.
  // The newline count then shows that just one failure was reported.
  EXPECT_EQ(err.substr(0, prefix.size()), prefix);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(test::read_text_file(config / "session_ownership.json"), "{}");
}

// Without HOME there is no old location to look in, so the configuration directory is created
// under the working directory and stays empty.
TEST(MigrationWithoutHome, CopiesNothing) {
  TempDir tmp;
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  ScopedEnv home("HOME", std::nullopt);
  ::testing::internal::CaptureStdout();
  base::migrate_legacy_files();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".velkor_drom"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / ".velkor_drom"));
  fs::current_path(cwd);
}

// The order is the project root above the source directory, the resource directory, the
// executable's directory, then a relative path. The resource and bin directories are never
// created, so the results show that those two are returned without a check that they exist.
TEST(PredefinedAgentsDir, SearchOrder) {
  TempDir tmp;
  fs::path root = tmp.path() / "project";
  fs::path source = root / "src";
  fs::path resources = tmp.path() / "resources";
  fs::path exe = tmp.path() / "bin" / "velkor-drom";
  fs::create_directories(source);

  // Source tree without agents: the resource directory, existing or not.
  EXPECT_EQ(base::resolve_predefined_agents_dir_from(source, resources, exe),
            resources / ".claude" / "agents");
  // No resource directory: beside the executable, existing or not.
  EXPECT_EQ(base::resolve_predefined_agents_dir_from(source, std::nullopt, exe),
            tmp.path() / "bin" / ".claude" / "agents");
  // An executable path without a parent, or none at all.
  EXPECT_EQ(base::resolve_predefined_agents_dir_from(source, std::nullopt, fs::path("velkor-drom")),
            fs::path(".claude/agents"));
  EXPECT_EQ(base::resolve_predefined_agents_dir_from(source, std::nullopt, std::nullopt),
            fs::path(".claude/agents"));
  // The build's project root wins once it holds the folder.
  fs::create_directories(root / ".claude" / "agents");
  // Same arguments as in the first call; the folder just created is the sole difference.
  EXPECT_EQ(base::resolve_predefined_agents_dir_from(source, resources, exe),
            root / ".claude" / "agents");
}

}  // namespace
}  // namespace velkor::base
