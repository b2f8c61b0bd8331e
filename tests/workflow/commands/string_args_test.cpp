// Reading several string arguments of a call at once: each target gets its
// key's value, and the first argument that fails (in the order given) is the
// error, whatever the order of the call's keys.
#include "workflow/commands/string_args.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/command_registry.h"

namespace velkor::workflow {
namespace {

Result<std::string> read_pair(nlohmann::json args) {
  base::CommandCall call;
  call.command = "pair_cmd";
  call.args = std::move(args);
  std::string first = "unset", second = "unset";
  VoidResult read = read_string_args(call, {{"first", &first}, {"second", &second}});
  if (!read) return Err(read.error());
  return first + "|" + second;
}

TEST(ReadStringArgs, FillsEachTargetOrNamesTheFirstArgumentThatFails) {
  struct Case {
    nlohmann::json args;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {{{"second", "b"}, {"first", "a"}}, std::string("a|b")},
      {{{"first", "a"}, {"second", "b"}, {"other", 1}}, std::string("a|b")},
      {{{"second", 2}}, Err("invalid args `first` for command `pair_cmd`: missing field `first`")},
      {{{"first", "a"}, {"second", 2}},
       Err("invalid args `second` for command `pair_cmd`: invalid type: integer `2`, expected a "
           "string")},
      {nlohmann::json::array(),
       Err("invalid args for command `pair_cmd`: invalid type: sequence, expected a map")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_pair(c.args), c.expected) << c.args.dump();
  }
}

}  // namespace
}  // namespace velkor::workflow
