/*
 * Exercises the store of environment variables, a JSON file in the configuration directory, mostly
 * through the env_get_all, env_set and env_delete commands and partly by loading the file
 * directly. A change reads the whole file, alters one entry and writes it all back, so the tests
 * look at what that cycle could lose: entries of concurrent calls, of a second process, or content
 * it could not read. For a window marked remote the same commands go to a daemon, whose replies
 * are checked before they reach the caller.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_test_env.h"
#include "base/env_store.h"
#include "proto/messages.h"
#include "support/real_daemon.h"
#include "support/remote_window.h"
#include "support/sibling_processes.h"

namespace velkor::base {
namespace {

using namespace test::dispatch_names;
using proto::WsResponse;

// Gives each test an empty HOME. The member env is declared after home, so it is destroyed first,
// while the directory still exists.
class EnvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("HOME", home.path().string()); }
  std::filesystem::path env_file() const { return home.path() / ".velkor_drom" / "env.json"; }
  TempDir home;
  ScopedEnv env;
};

TEST_F(EnvStoreTest, MissingFileReadsEmptyAndDeleteCreatesIt) {
  Dispatch d;
  EXPECT_EQ(*d.run("env_get_all"), json::object());
  // Deleting an unknown key is no error, and it still writes the store, which is how the file and
  // its directory come to exist with the private modes checked below.
  EXPECT_EQ(*d.run("env_delete", {{"key", "NOPE"}}), json(nullptr));
  EXPECT_EQ(read_text(env_file()), "{}");
  struct stat st;
  ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(env_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EnvStoreTest, MalformedFilesReadAsEmpty) {
  // Covers a wrong top-level type, trailing text, a trailing comma, an empty file and values that
  // are no strings. An object such as {"A": 1} is valid JSON but has no string value to keep, so
  // it loads as empty too.
  for (const std::string text : {"[1, 2]", "{\"A\": 1}", "{\"A\": {\"B\": \"c\"}}",
                                 "{\"A\": \"1\"} x", "not json", "", "{\"A\": \"1\",}", "\"A\""}) {
    write_text(env_file(), text);
    EXPECT_TRUE(base::load_env().empty()) << text;
  }
}

// A file as an editor or a hand may write it: a byte-order mark, a value
// that is no string. The other variables still reach the agents, and the
// first change keeps the user's file aside before writing the store whole.
TEST_F(EnvStoreTest, AByteOrderMarkAndAValueThatIsNoStringKeepTheOtherVariables) {
  const std::string original =
      "\xEF\xBB\xBF{\"GITHUB_TOKEN\": \"t0k\", \"PORT\": 8080, \"OPTS\": [1], \"B\": \"2\"}";
  write_text(env_file(), original);
  EXPECT_EQ(base::load_env(), (base::EnvMap{{"GITHUB_TOKEN", "t0k"}, {"B", "2"}}));
  Dispatch d;
  EXPECT_EQ(*d.run("env_get_all"), json({{"GITHUB_TOKEN", "t0k"}, {"B", "2"}}));
  ASSERT_TRUE(d.run("env_set", {{"key", "X"}, {"value", "1"}}));
  EXPECT_EQ(base::load_env(), (base::EnvMap{{"GITHUB_TOKEN", "t0k"}, {"B", "2"}, {"X", "1"}}));
  // The backup is byte for byte the old file, with the mark and with PORT and OPTS, which the
  // rewritten store no longer holds.
  EXPECT_EQ(read_text(env_file().parent_path() / "env.json.unreadable"), original);
}

TEST_F(EnvStoreTest, ChangesKeepOtherEntriesAndTheFileFormat) {
  Dispatch d;
  ASSERT_TRUE(d.run("env_set", {{"key", "B"}, {"value", "2"}}));
  ASSERT_TRUE(d.run("env_set", {{"key", "A"}, {"value", "old"}}));
  ASSERT_TRUE(d.run("env_set", {{"key", "A"}, {"value", "new \"quoted\" ünï"}}));
  // An empty name is no environment variable: refused, nothing written.
  EXPECT_FALSE(d.run("env_set", {{"key", ""}, {"value", ""}}));
  EXPECT_EQ(*d.run("env_get_all"), json({{"A", "new \"quoted\" ünï"}, {"B", "2"}}));
  // B was set first, yet A comes first: keys are written sorted, with an indent of two spaces and
  // no newline at the end. Quotes are escaped, while ü and ï stay as they are.
  EXPECT_EQ(read_text(env_file()), "{\n  \"A\": \"new \\\"quoted\\\" ünï\",\n  \"B\": \"2\"\n}");
  ASSERT_TRUE(d.run("env_delete", {{"key", "A"}}));
  EXPECT_EQ(base::load_env(), (base::EnvMap{{"B", "2"}}));
}

// Starts 41 calls before waiting for the first result. If two of them read the same state, the
// later write would drop the key of the earlier one.
TEST_F(EnvStoreTest, ConcurrentChangesAreNotLost) {
  Dispatch d;
  ASSERT_TRUE(d.run("env_set", {{"key", "DOOMED"}, {"value", "x"}}));
  std::vector<Dispatch::Outcome> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back(
        d.call("env_set", {{"key", "K" + std::to_string(i)}, {"value", std::to_string(i)}}));
  }
  calls.push_back(d.call("env_delete", {{"key", "DOOMED"}}));
  for (auto& c : calls) ASSERT_TRUE(c.get());
  base::EnvMap env = base::load_env();
  // Checked before the lookups below, because operator[] adds an empty entry for a missing key and
  // would raise the count.
  EXPECT_EQ(env.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(env["K" + std::to_string(i)], std::to_string(i));
  EXPECT_FALSE(env.contains("DOOMED"));
}

// Two processes of the user set variables at once: every set that
// succeeded is in the file at the end.
constexpr int kSetsPerProcess = 150;

// Starts the disabled test below twice, as processes of their own with the same HOME. Each leaves
// a file named 0 or 1 that lists the keys it set, and the parent looks each of them up in the
// final store.
TEST_F(EnvStoreTest, TwoProcessesLoseNoSet) {
  TempDir done;
  auto runs = test::run_sibling_processes(
      "EnvStoreSibling.DISABLED_SetsItsOwnKeys", 2,
      {{"HOME", home.path().string()}, {"VELKOR_TEST_DONE_DIR", done.path().string()}});
  for (const auto& run : runs) ASSERT_EQ(run.status, 0) << test::sibling_report(run);
  base::EnvMap env = base::load_env();
  std::size_t succeeded = 0;
  for (int sibling = 0; sibling < 2; ++sibling) {
    std::istringstream keys(read_text(done / std::to_string(sibling)));
    for (std::string key; std::getline(keys, key);) {
      ++succeeded;
      EXPECT_EQ(env[key], "v") << key;
    }
  }
  // The two lists must hold 2 × 150 = 300 keys, so no set may have been refused either; without
  // this check, empty lists would pass.
  EXPECT_EQ(succeeded, 2u * kSetsPerProcess);
}

// One of the processes above: sets its own keys and lists those whose set
// succeeded.
TEST(EnvStoreSibling, DISABLED_SetsItsOwnKeys) {
  // The DISABLED_ prefix keeps this test out of ordinary runs, since it needs the environment that
  // the parent test passes in.
  Dispatch d;
  const int me = test::sibling_start();
  std::ofstream done(std::filesystem::path(std::getenv("VELKOR_TEST_DONE_DIR")) /
                     std::to_string(me));
  for (int i = 0; i < kSetsPerProcess; ++i) {
    // The process number is part of the key, as in P0_7 and P1_7, so the processes never set the
    // same key and a missing one means a lost write.
    const std::string key = "P" + std::to_string(me) + "_" + std::to_string(i);
    // A key is listed after its set succeeded, and flushed at once, so the list never promises
    // more than the store was told to hold.
    if (d.run("env_set", {{"key", key}, {"value", "v"}})) done << key << "\n" << std::flush;
  }
}

TEST_F(EnvStoreTest, UnparsableContentIsKeptAsideBeforeItIsReplaced) {
  Dispatch d;
  write_text(env_file(), "{\"HAND\": \"edited\",}");
  ASSERT_TRUE(d.run("env_set", {{"key", "A"}, {"value", "1"}}));
  EXPECT_EQ(base::load_env(), (base::EnvMap{{"A", "1"}}));
  auto backup = env_file();
  backup += ".unreadable";
  EXPECT_EQ(read_text(backup), "{\"HAND\": \"edited\",}");

  // A second bad file gets its own backup; the first one is kept.
  write_text(env_file(), "[\"second\"]");
  // The delete reads the bad file as empty, so the key is not found, but the store is written
  // anyway. That replaces the bad content, which therefore needs a backup here as well.
  ASSERT_TRUE(d.run("env_delete", {{"key", "A"}}));
  EXPECT_EQ(read_text(env_file()), "{}");
  EXPECT_EQ(read_text(backup), "{\"HAND\": \"edited\",}");
  auto second = backup;
  second += ".1";
  EXPECT_EQ(read_text(second), "[\"second\"]");
}

// Both changing commands must pass on the reason with the full path, while reading under the same
// conditions still answers with an empty object.
TEST_F(EnvStoreTest, AFailedWriteIsReported) {
  // The configuration directory cannot be created: a file stands there.
  write_text(home.path() / ".velkor_drom", "in the way");
  Dispatch d;
  const std::string why = "Could not write " + env_file().string() + ": Not a directory";
  for (const auto& [command, args] : {std::pair{"env_set", json{{"key", "A"}, {"value", "1"}}},
                                      std::pair{"env_delete", json{{"key", "A"}}}}) {
    auto reply = d.run(command, args);
    ASSERT_FALSE(reply) << command;
    EXPECT_EQ(reply.error(), why) << command;
  }
  EXPECT_EQ(*d.run("env_get_all"), json::object());
}

// A daemon stand-in that answers every request with `reply`.
struct FakeDaemon {
  Result<WsResponse> reply = WsResponse::ok();

  // The handler keeps a pointer to this object and reads reply at the time of each call. A test
  // can thus change the answer between calls, but the object has to live as long as calls are
  // made.
  void attach(Dispatch& d) {
    d.client->set_call_handler(
        [this](proto::WsRequest) -> boost::asio::awaitable<Result<WsResponse>> {
          co_return reply;
        });
  }
};

// A remote window's environment lives in the daemon's store, on its host.
class EnvStoreRemote : public test::SharedDaemonTest {
 protected:
  // This process gets a HOME apart from the daemon's, so a write that lands on the wrong side
  // shows up as a file in the wrong place.
  void SetUp() override {
    test::SharedDaemonTest::SetUp();
    env.set("HOME", home.path().string());
  }
  json daemon_file() const {
    return json::parse(read_text(daemon().home() / ".velkor_drom" / "env.json"));
  }
  TempDir home;
  ScopedEnv env;
};

TEST_F(EnvStoreRemote, RemoteWindowsUseTheDaemonsStore) {
  Dispatch d;
  test::RemoteWindow window(d, daemon(), {"/local/p", "/srv/p"});

  EXPECT_EQ(*d.run("env_set", {{"key", "K"}, {"value", "V"}}), json(nullptr));
  EXPECT_EQ(*d.run("env_set", {{"key", "GONE"}, {"value", "x"}}), json(nullptr));
  EXPECT_EQ(daemon_file(), json({{"GONE", "x"}, {"K", "V"}}));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velkor_drom" / "env.json"));

  EXPECT_EQ(*d.run("env_delete", {{"key", "GONE"}}), json(nullptr));
  EXPECT_EQ(daemon_file(), json({{"K", "V"}}));
  EXPECT_EQ(*d.run("env_get_all"), json({{"K", "V"}}));
  // Another window of the same desktop stays local.
  EXPECT_EQ(*d.run("env_get_all", json::object(), "other"), json::object());
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velkor_drom" / "env.json"));
}

// Replies a daemon should never give.
TEST_F(EnvStoreTest, RemoteRepliesOfTheWrongKind) {
  Dispatch d;
  FakeDaemon daemon;
  daemon.attach(d);
  d.projects->set_remote("main", {"/local/p", "/srv/p"});
  struct Case {
    std::string command;
    json args;
    Result<WsResponse> reply;
    std::string error;
  };
  // Three groups: a reply of the wrong kind is named together with its content, a JSON reply of
  // the wrong shape gives the conversion error, and an error from the daemon or the connection is
  // passed on unchanged.
  const std::vector<Case> cases = {
      {"env_set",
       {{"key", "K"}, {"value", "V"}},
       WsResponse::text("x"),
       "unexpected env_set response: Text(\"x\")"},
      {"env_delete",
       {{"key", "K"}},
       WsResponse::boolean(true),
       "unexpected env_delete response: Bool(true)"},
      {"env_get_all", json::object(), WsResponse::ok(), "unexpected env_get_all response: Ok"},
      {"env_get_all", json::object(), WsResponse::text("{}"),
       "unexpected env_get_all response: Text(\"{}\")"},
      {"env_get_all", json::object(), WsResponse::json({{"K", 1}}),
       "invalid type: integer `1`, expected a string"},
      {"env_get_all", json::object(), WsResponse::json(json::array()),
       "invalid type: sequence, expected a map"},
      {"env_set", {{"key", "K"}, {"value", "V"}}, WsResponse::error("disk full"), "disk full"},
      {"env_delete",
       {{"key", "K"}},
       Err("ws call timed out — connection stalled, reconnecting"),
       "ws call timed out — connection stalled, reconnecting"},
  };
  for (const auto& c : cases) {
    daemon.reply = c.reply;
    auto reply = d.run(c.command, c.args);
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error(), c.error);
  }
}

// The window is marked remote but nothing answers its calls. The command has to fail rather than
// fall back to the local store, which would show the variables of the wrong host.
TEST_F(EnvStoreTest, RemoteWindowWithoutAConnection) {
  Dispatch d;
  d.projects->set_remote("main", {"/local/p", "/srv/p"});
  auto reply = d.run("env_get_all");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "not connected");
}

}  // namespace
}  // namespace velkor::base
