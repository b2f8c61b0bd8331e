/*
 * Pins the JSON form of an agent record in both directions. Writing must give a fixed key order
 * with every key present; reading must accept that text again and reject malformed records with
 * exact messages. The reading tests go through one helper that turns text into a document and then
 * into a record.
 */
#include "agents/agent_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json/strict_reader.h"

namespace velkor::agents {
namespace {

// Syntax errors and record errors come back through the same result, so a caller can compare
// either message. The document lives until the record has been read from its root.
Result<AgentInfo> read_text(const std::string& text) {
  auto document = parse_json(text);
  if (!document) return Err(document.error());
  return read_agent_info(document->root());
}

TEST(AgentInfoJson, WritesAllKeysInOrderAndReadsBack) {
  AgentInfo agent{.id = "a",
                  .name = "A",
                  .description = "d",
                  .model = "m",
                  .system_prompt = "p",
                  .source = "project",
                  .allowed_tools = {"Read"},
                  .auto_approve_tools = {},
                  .provider = "anthropic",
                  .skills = {"s"}};
  std::string text = to_json(agent).dump();
  // Optionals that were left unset are written as `null` instead of being omitted, and an empty
  // list stays `[]`.
  EXPECT_EQ(text, R"({"id":"a","name":"A","description":"d","model":"m","system_prompt":"p",)"
                  R"("source":"project","allowed_tools":["Read"],"auto_approve_tools":[],)"
                  R"("system_prompt_mode":null,"bin_name":null,"provider":"anthropic",)"
                  R"("web_search":null,"skills":["s"]})");
  auto back = read_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, agent);
}

TEST(AgentInfoJson, StrictReading) {
  // Holds the required fields except `skills`, so each case can add or withhold that one.
  const std::string base =
      R"("id":"a","name":"A","description":"","model":"","system_prompt":"","source":"global",)"
      R"("allowed_tools":[],"auto_approve_tools":[])";
  // Absent optionals read as unset, and the unknown key `role` is ignored.
  auto without_optionals = read_text("{" + base + R"(,"skills":[],"role":"x"})");
  ASSERT_TRUE(without_optionals) << without_optionals.error();
  EXPECT_EQ(without_optionals->web_search, std::nullopt);

  struct Case {
    std::string text;
    std::string error;
  };
  // Strict means that a repeated key is an error even though its first value was fine, and that a
  // number is not turned into a string.
  for (const Case& c : {
           Case{"{" + base + "}", "missing field `skills`"},
           Case{"{" + base + R"(,"skills":[],"id":"b"})", "duplicate field `id`"},
           Case{"{" + base + R"(,"skills":[1]})", "invalid type: integer `1`, expected a string"},
           Case{"[1]", "invalid type: sequence, expected struct AgentInfo"},
       }) {
    auto read = read_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(AgentInfoJson, ListOfAgents) {
  auto document = parse_json(R"([{"id":"a"}])");
  ASSERT_TRUE(document);
  auto read = read_agent_infos(document->root());
  ASSERT_FALSE(read);
  // The element has an `id`, so the next required field is the one reported. One bad element fails
  // the whole list.
  EXPECT_EQ(read.error(), "missing field `name`");
}

}  // namespace
}  // namespace velkor::agents
