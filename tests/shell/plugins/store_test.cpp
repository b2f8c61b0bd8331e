// The store plugin as two processes of the user run it on one settings
// file: neither loses the other's keys.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/plugins/plugins.h"
#include "support/sibling_processes.h"
#include "support/temp_dir.h"

namespace velkor::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kSetsPerProcess = 150;

std::unique_ptr<Plugin> store_at(const fs::path& path) {
  auto store = make_store_plugin([path] { return path; });
  EXPECT_TRUE(store->setup(AppHandle{}));
  return store;
}

// The page's call, unanswered: what counts here is the file.
void call(Plugin& store, const std::string& command, json args) {
  store.invoke(
      command,
      Invocation{
          .command = command, .args = std::move(args), .window = "main", .reply = {}, .app = {}});
}

// Two processes set keys at once while a third store, set up before them,
// sets one of its own after: the file holds every key.
TEST(StorePlugin, ProcessesKeepEachOthersKeys) {
  test::TempDir dir;
  const fs::path path = dir / "cfg" / "settings.json";
  auto early = store_at(path);
  auto runs = test::run_sibling_processes("StorePluginSibling.DISABLED_SetsItsOwnKeys", 2,
                                          {{"VELKOR_TEST_STORE", path.string()}});
  for (const auto& run : runs) ASSERT_EQ(run.status, 0) << test::sibling_report(run);
  call(*early, "set", {{"key", "early"}, {"value", "yes"}});

  json file = json::parse(test::read_text_file(path));
  EXPECT_EQ(file.value("early", ""), "yes");
  for (int sibling = 0; sibling < 2; ++sibling) {
    for (int i = 0; i < kSetsPerProcess; ++i) {
      const std::string key = "p" + std::to_string(sibling) + "_" + std::to_string(i);
      EXPECT_EQ(file.value(key, -1), i) << key;
    }
  }
  // A delete removes only its key.
  call(*early, "delete", {{"key", "p0_0"}});
  file = json::parse(test::read_text_file(path));
  EXPECT_FALSE(file.contains("p0_0"));
  EXPECT_EQ(file.size(), 2u * kSetsPerProcess);
}

// One of the processes above.
TEST(StorePluginSibling, DISABLED_SetsItsOwnKeys) {
  auto store = store_at(std::getenv("VELKOR_TEST_STORE"));
  const int me = test::sibling_start();
  for (int i = 0; i < kSetsPerProcess; ++i) {
    call(*store, "set",
         {{"key", "p" + std::to_string(me) + "_" + std::to_string(i)}, {"value", i}});
  }
}

}  // namespace
}  // namespace velkor::shell
