/*
 * Checks that new ids are version 4 UUIDs behind their prefix, and that threads making them at
 * once get no repeats.
 */
#include "util/ids.h"

#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(Ids, PrefixedVersion4Uuids) {
  for (const char* prefix : {"plan-exec-", "exec-", "task-exec-", "workflow-", ""}) {
    std::string id = velkor::new_id(prefix);
    // With a start position of 0, rfind tests only the beginning of the id; the empty prefix
    // matches there too.
    ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
    EXPECT_TRUE(std::regex_match(id.substr(std::string(prefix).size()), kUuidV4)) << id;
  }
  EXPECT_TRUE(std::regex_match(velkor::new_uuid(), kUuidV4));
}

TEST(Ids, UniqueAcrossThreads) {
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Ids gather in a local vector so that the lock does not serialise their creation. One
      // repeat would leave the set below 8 * 2000 = 16000.
      std::vector<std::string> mine;
      for (int i = 0; i < 2000; ++i) mine.push_back(velkor::new_uuid());
      std::lock_guard lk(mutex);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 16000u);
}

}  // namespace
