/*
 * Checks the setup commands through the dispatcher, without any host to talk to. Bad arguments
 * must be refused by an error naming the argument and the command, and a plan snapshot must work
 * with no daemon connected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_test_env.h"

namespace velkor::remote {
namespace {

using nlohmann::json;

TEST(SetupCommands, ArgumentsAreCheckedBeforeTheHostIsContacted) {
  test::Dispatch d;
  struct Case {
    std::string command;
    json args;
    std::string error_prefix;
  };
  // 70000 is above the u16 maximum of 65535 and -1 is below zero. Rows for a wrong type or range
  // pin only the start of the message, while those for a missing field give its detail too.
  const std::vector<Case> cases = {
      {"remote_ssh_test",
       {{"host", "h"}, {"user", "u"}, {"port", 70000}},
       "invalid args `port` for command `remote_ssh_test`: "},
      {"remote_ssh_test",
       {{"host", "h"}, {"user", "u"}, {"port", "22"}},
       "invalid args `port` for command `remote_ssh_test`: "},
      {"remote_verify_existing",
       {{"host", "h"}, {"user", "u"}, {"port", -1}},
       "invalid args `port` for command `remote_verify_existing`: "},
      {"remote_verify_existing",
       {{"host", "h"}, {"user", "u"}},
       "invalid args `port` for command `remote_verify_existing`: missing field `port`"},
      {"remote_ssh_test",
       {{"user", "u"}, {"port", 22}},
       "invalid args `host` for command `remote_ssh_test`: missing field `host`"},
      {"remote_verify_existing",
       {{"host", "h"}, {"user", 5}, {"port", 22}},
       "invalid args `user` for command `remote_verify_existing`: "},
  };
  for (const auto& c : cases) {
    auto reply = d.run(c.command, c.args);
    ASSERT_FALSE(reply) << c.args;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reply.error().rfind(c.error_prefix, 0), 0u) << reply.error();
  }
}

TEST(SetupCommands, SnapshotWithoutADaemonIsNull) {
  test::Dispatch d;
  auto reply = d.run("remote_snapshot_plan_state");
  ASSERT_TRUE(reply) << reply.error();
  // Having no daemon is a normal state here: the call succeeds with null.
  EXPECT_TRUE(reply->is_null());
}

}  // namespace
}  // namespace velkor::remote
