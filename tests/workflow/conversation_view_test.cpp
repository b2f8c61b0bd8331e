/*
 * Checks how a conversation entry of the model becomes the data form of the view, how that form is
 * written as JSON, and how it is read back. The entry helper builds a ToolCall entry whose agent,
 * metadata and time the tests vary, and to_entry_data converts it. The writing tests compare exact
 * text, so key order, nulls and timestamp digits are all fixed by them. The reading tests feed
 * text to read_conversation_entry_data and compare either the resulting value or the exact error
 * message.
 */
#include "workflow/conversation_view.h"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/json_helpers.h"

namespace velkor::workflow {
namespace {

using namespace std::chrono;
using namespace velkor::test;

// The id and content are fixed, so the expected texts can spell them out. The default time is
// written as 2025-03-01T09:05:07+00:00.
model::ConversationEntry entry(std::optional<model::AgentType> agent,
                               std::optional<model::ConversationMetadata> metadata,
                               model::Timestamp at = march_first()) {
  return model::ConversationEntry{"0b7e6c1e-8d3e-4a57-9a51-2f0f3c1d4e5f",
                                  at,
                                  model::ConversationEntryType::ToolCall,
                                  std::move(agent),
                                  "ran tests",
                                  std::move(metadata)};
}

TEST(ConversationEntryData, ConvertsAndWritesInBothKeyOrders) {
  auto data = to_entry_data(entry(model::AgentType::custom("qa"),
                                  model::ConversationMetadata{"bash", std::nullopt, 1500},
                                  march_first() + 120ms));
  // Here the id comes first and the metadata last. The raw strings that hold the agent use the
  // delimiter j because the text contains a closing parenthesis followed by a quote, which would
  // end a plain raw string early.
  EXPECT_EQ(
      ordered_text(data),
      R"({"id":"0b7e6c1e-8d3e-4a57-9a51-2f0f3c1d4e5f","timestamp":"2025-03-01T09:05:07.120+00:00",)"
      R"j("entry_type":"ToolCall","agent_type":"Custom(\"qa\")","content":"ran tests",)j"
      R"("metadata":{"tool_name":"bash","status":null,"duration_ms":1500}})");
  // The same data with its keys sorted by name, in the outer object and in the metadata alike.
  EXPECT_EQ(generic_text(data),
            R"j({"agent_type":"Custom(\"qa\")","content":"ran tests","entry_type":"ToolCall",)j"
            R"("id":"0b7e6c1e-8d3e-4a57-9a51-2f0f3c1d4e5f",)"
            R"("metadata":{"duration_ms":1500,"status":null,"tool_name":"bash"},)"
            R"("timestamp":"2025-03-01T09:05:07.120+00:00"})");
}

TEST(ConversationEntryData, AbsentAgentAndMetadataAreWrittenAsNull) {
  auto data = to_entry_data(entry(std::nullopt, std::nullopt));
  // Absent values keep their keys, and a time on the whole second has no fraction at all.
  EXPECT_EQ(
      ordered_text(data),
      R"({"id":"0b7e6c1e-8d3e-4a57-9a51-2f0f3c1d4e5f","timestamp":"2025-03-01T09:05:07+00:00",)"
      R"("entry_type":"ToolCall","agent_type":null,"content":"ran tests","metadata":null})");
  // A built-in agent is written as its bare name, while a custom one is wrapped, as in
  // Custom("qa") above.
  EXPECT_EQ(to_entry_data(entry(model::AgentType::reviewer(), std::nullopt)).agent_type,
            "Reviewer");
}

TEST(ConversationEntryData, TimestampFractionHasTheFewestExactDigits) {
  // Digits come in groups of three: 120 ms gives .120, 250 microseconds give .000250 and one
  // nanosecond needs nine digits.
  EXPECT_EQ(to_entry_data(entry(std::nullopt, std::nullopt, march_first() + 250us)).timestamp,
            "2025-03-01T09:05:07.000250+00:00");
  EXPECT_EQ(to_entry_data(entry(std::nullopt, std::nullopt, march_first() + 1ns)).timestamp,
            "2025-03-01T09:05:07.000000001+00:00");
}

TEST(ConversationEntryData, EveryEntryKindIsWrittenByName) {
  // The order must match the numeric values of the enum, since the loop below casts 0 to 7. An
  // enumerator inserted in the middle would shift the names after it.
  const char* names[] = {"CoordinatorMessage", "AgentSwitch", "AgentThinking", "ToolCall",
                         "ToolOutput",         "Result",      "Error",         "AgentPrompt"};
  for (int i = 0; i < 8; ++i) {
    auto e = entry(std::nullopt, std::nullopt);
    e.entry_type = static_cast<model::ConversationEntryType>(i);
    EXPECT_EQ(to_entry_data(e).entry_type, names[i]);
  }
}

TEST(ConversationEntryDataReading, ReadsWhatWasWritten) {
  // The quote in the first agent's name must survive escaping in both directions. The last entry
  // has metadata with no field set, which must come back as present metadata and not as none.
  for (auto data :
       {to_entry_data(
            entry(model::AgentType::custom("q\"a"), model::ConversationMetadata{"t", "ok", 0})),
        to_entry_data(entry(std::nullopt, std::nullopt)),
        to_entry_data(entry(model::AgentType::devops(), model::ConversationMetadata{}))}) {
    auto back = read_text(ordered_text(data), read_conversation_entry_data);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, data);
  }
}

TEST(ConversationEntryDataReading, RepeatedKeyKeepsItsLastValue) {
  // The first "content" has the wrong type, yet it causes no error because only the last value of
  // a repeated key is looked at.
  auto data =
      read_text(R"({"id":"i","timestamp":"t","entry_type":"R","content":5,"content":"last"})",
                read_conversation_entry_data);
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->content, "last");
}

TEST(ConversationEntryDataReading, OptionalKeysMetadataAndSkippedKeys) {
  auto minimal =
      read_text(R"({"id":"i","timestamp":"t","entry_type":"Result","content":"c","extra":[1,2,3]})",
                read_conversation_entry_data);
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->agent_type);
  EXPECT_FALSE(minimal->metadata);

  // An empty object differs from a missing key: the metadata is present and its three fields are
  // unset.
  auto empty_metadata =
      read_text(R"({"id":"i","timestamp":"t","entry_type":"Result","content":"c","metadata":{}})",
                read_conversation_entry_data);
  ASSERT_TRUE(empty_metadata) << empty_metadata.error();
  ASSERT_TRUE(empty_metadata->metadata);
  EXPECT_EQ(*empty_metadata->metadata, ConversationMetadataData{});
  EXPECT_EQ(ordered_text(*empty_metadata->metadata),
            R"({"tool_name":null,"status":null,"duration_ms":null})");

  // 18446744073709551615 is 2^64 - 1, the largest duration the field can hold, so it must not pass
  // through a signed or floating type.
  auto max = read_text(
      R"({"id":"i","timestamp":"t","entry_type":"Result","content":"c","metadata":{"duration_ms":18446744073709551615}})",
      read_conversation_entry_data);
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->metadata->duration_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(ConversationEntryDataReading, Errors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // With both "id" and "timestamp" missing, "id" is the one reported. A value of the wrong type is
  // reported ahead of a missing key, as the third case shows: it lacks "id" but fails on
  // "content". A negative duration is an invalid value, a fractional one an invalid type.
  const Case cases[] = {
      {R"({"id":"i","entry_type":"Result","content":"c"})", "missing field `timestamp`"},
      {R"({"entry_type":"Result","content":"c"})", "missing field `id`"},
      {R"({"timestamp":"t","entry_type":"Result","content":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"i","timestamp":"t","entry_type":"R","content":"c","agent_type":3})",
       "invalid type: integer `3`, expected a string"},
      {R"({"id":"i","timestamp":"t","entry_type":"R","content":"c","metadata":{"duration_ms":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"i","timestamp":"t","entry_type":"R","content":"c","metadata":{"duration_ms":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"i","timestamp":"t","entry_type":"R","content":"c","metadata":"m"})",
       "invalid type: string \"m\", expected struct ConversationMetadataData"},
      // Keys are taken in name order: of two faults, "agent_type" comes
      // before "content" whatever the text's order; a repeated key counts
      // once, with its last value.
      {R"({"id":"i","timestamp":"t","entry_type":"R","content":1,"agent_type":2})",
       "invalid type: integer `2`, expected a string"},
      {R"({"id":"i","timestamp":"t","entry_type":"R","content":"a","content":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"(null)", "invalid type: null, expected struct ConversationEntryData"},
      {R"(7)", "invalid type: integer `7`, expected struct ConversationEntryData"},
  };
  for (const auto& c : cases) {
    // Adds the input text to a failure message, which would otherwise not tell which case failed.
    SCOPED_TRACE(c.json);
    auto data = read_text(c.json, read_conversation_entry_data);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), c.error);
  }
}

}  // namespace
}  // namespace velkor::workflow
