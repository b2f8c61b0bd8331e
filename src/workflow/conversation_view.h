// The all-text form in which the user interface receives conversation lines:
// `ConversationEntryData` with `ConversationMetadataData`. Converted from a
// stored `ConversationEntry` (timestamp as RFC 3339 with "+00:00", kind as
// its name, agent as its debug text), written as JSON with every key, and
// read back from JSON by the desktop when a daemon sends a view. Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "model/models.h"
#include "util/json/field_list.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::workflow {

#define VELKOR_CONVERSATION_METADATA_DATA_FIELDS(X) \
  X(std::optional<std::string>, tool_name)          \
  X(std::optional<std::string>, status)             \
  X(std::optional<std::uint64_t>, duration_ms)

struct ConversationMetadataData {
  VELKOR_FIELDS(VELKOR_CONVERSATION_METADATA_DATA_FIELDS)

  friend bool operator==(const ConversationMetadataData&,
                         const ConversationMetadataData&) = default;
};

#define VELKOR_CONVERSATION_ENTRY_DATA_FIELDS(X) \
  X(std::string, id)                             \
  X(std::string, timestamp)                      \
  X(std::string, entry_type)                     \
  X(std::optional<std::string>, agent_type)      \
  X(std::string, content)                        \
  X(std::optional<ConversationMetadataData>, metadata)

struct ConversationEntryData {
  VELKOR_FIELDS(VELKOR_CONVERSATION_ENTRY_DATA_FIELDS)

  friend bool operator==(const ConversationEntryData&, const ConversationEntryData&) = default;
};

ConversationEntryData to_entry_data(const model::ConversationEntry& entry);

void to_json(nlohmann::ordered_json& out, const ConversationMetadataData& metadata);
void to_json(nlohmann::json& out, const ConversationMetadataData& metadata);
void to_json(nlohmann::ordered_json& out, const ConversationEntryData& entry);
void to_json(nlohmann::json& out, const ConversationEntryData& entry);

// Wrong kinds are reported before missing keys; the first error ends it.
Result<ConversationEntryData> read_conversation_entry_data(JsonValue value);

}  // namespace velkor::workflow
