/*
 * Copies a stored conversation entry into its text form, and carries that form to JSON and back.
 * Writing has a single source: the ordered overloads build the object from the record's fields,
 * and the generic overloads convert that result, so the two cannot drift apart. Reading sends the
 * entry and its nested metadata through the same helper, which puts an object's members in order
 * before matching them to fields. Nothing is shared between calls.
 */
#include "workflow/conversation_view.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/fields.h"
#include "util/json/record_io.h"
#include "util/json/writer.h"

namespace velkor::workflow {

ConversationEntryData to_entry_data(const model::ConversationEntry& entry) {
  ConversationEntryData data;
  data.id = entry.id;
  data.timestamp = format_rfc3339(entry.timestamp, UtcSuffix::ZeroOffset);
  data.entry_type = std::string(name_of(entry.entry_type));
  // An entry without an agent leaves the field unset, not an empty string; metadata below is
  // treated the same way.
  if (entry.agent_type) data.agent_type = entry.agent_type->debug_text();
  data.content = entry.content;
  if (entry.metadata) {
    data.metadata = ConversationMetadataData{entry.metadata->tool_name, entry.metadata->status,
                                             entry.metadata->duration_ms};
  }
  return data;
}

namespace {
using OJson = nlohmann::ordered_json;

}  // namespace

void to_json(OJson& out, const ConversationMetadataData& metadata) { out = record_json(metadata); }

void to_json(OJson& out, const ConversationEntryData& entry) { out = record_json(entry); }

void to_json(nlohmann::json& out, const ConversationMetadataData& metadata) {
  // The explicit `OJson` selects the ordered overload above; building a `nlohmann::json` here
  // would call this function again without end.
  out = to_generic(OJson(metadata));
}
void to_json(nlohmann::json& out, const ConversationEntryData& entry) {
  out = to_generic(OJson(entry));
}

namespace {

// These records arrive as parts of generic JSON values, whose objects hold
// each key once (the last of repeats) in name order; the members are read in
// that order, so of two faults the same one is reported whatever the text's
// order.
std::vector<JsonMember> generic_members(JsonValue object) {
  std::vector<JsonMember> members;
  for (JsonMember member : object.members()) members.push_back(member);
  // The sort must be stable: members with equal keys keep their text order, which the loop below
  // relies on to let the last one win.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  std::vector<JsonMember> unique;
  unique.reserve(members.size());
  for (const auto& member : members) {
    // Repeats are neighbours after the sort, so comparing with the last kept member is enough:
    // b=1, a=2, b=3 sorts to a=2, b=1, b=3 and ends as a=2, b=3.
    if (!unique.empty() && unique.back().key == member.key) {
      unique.back() = member;
    } else {
      unique.push_back(member);
    }
  }
  return unique;
}

// A record of generic JSON: its object form read as `generic_members`, or
// its array form.
VoidResult read_generic_record(JsonValue value, std::string_view expecting,
                               std::initializer_list<FieldRule> fields) {
  if (value.is_object()) return read_record_members(generic_members(value), fields);
  return read_record(value, {.expecting = expecting, .array_form = true}, fields);
}

// Reader for the entry's `metadata` field, handed to `field` below. On an error the partly filled
// record is dropped and only the error is returned.
Result<ConversationMetadataData> read_metadata(JsonValue value) {
  ConversationMetadataData metadata;
  VoidResult done =
      read_generic_record(value, "struct ConversationMetadataData",
                          {field("tool_name", metadata.tool_name), field("status", metadata.status),
                           field("duration_ms", metadata.duration_ms)});
  if (!done) return Err(std::move(done.error()));
  return metadata;
}

}  // namespace

Result<ConversationEntryData> read_conversation_entry_data(JsonValue value) {
  ConversationEntryData entry;
  VoidResult done = read_generic_record(
      value, "struct ConversationEntryData",
      {field("id", entry.id), field("timestamp", entry.timestamp),
       field("entry_type", entry.entry_type), field("agent_type", entry.agent_type),
       field("content", entry.content), field("metadata", entry.metadata, &read_metadata)});
  if (!done) return Err(std::move(done.error()));
  return entry;
}

}  // namespace velkor::workflow
