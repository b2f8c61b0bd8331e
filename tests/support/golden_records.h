// Golden texts of records: a record as the code writes it (compact, keys in
// declared order) against its expected bytes, the expected text read back
// through the record's reader and written again, and a reader's refusals
// with their exact wording. Header only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json/strict_reader.h"
#include "util/json/writer.h"
#include "util/result.h"

namespace velkor::test {

// A record's written text, its expected bytes and, where the record has a
// reader, the way back: the text read and written again.
struct GoldenRecord {
  std::string name;
  std::string written;
  std::string expected;
  std::function<Result<std::string>(const std::string&)> rewrite;
};

// `read` takes the parsed root; `write` gives the record's JSON value.
template <typename Read, typename Write>
std::function<Result<std::string>(const std::string&)> rewrite_with(Read read, Write write) {
  return [read, write](const std::string& text) -> Result<std::string> {
    auto document = parse_json(text);
    if (!document) return Err(document.error());
    auto record = read(document->root());
    if (!record) return Err(record.error());
    return write_compact(write(*record));
  };
}

inline void check_golden(const std::vector<GoldenRecord>& records) {
  for (const GoldenRecord& record : records) {
    EXPECT_EQ(record.written, record.expected) << record.name;
    if (!record.rewrite) continue;
    auto again = record.rewrite(record.expected);
    ASSERT_TRUE(again) << record.name << ": " << again.error();
    EXPECT_EQ(*again, record.expected) << record.name;
  }
}

// A text a reader refuses, and the refusal's exact text.
struct GoldenRefusal {
  std::string text;
  std::function<std::string(const std::string&)> read;  // the error, or "ok"
  std::string error;
};

template <typename Read>
std::function<std::string(const std::string&)> refusal_of(Read read) {
  return [read](const std::string& text) -> std::string {
    auto document = parse_json(text);
    if (!document) return "test JSON does not parse: " + document.error();
    auto record = read(document->root());
    return record ? std::string("ok") : record.error();
  };
}

inline void check_refusals(const std::vector<GoldenRefusal>& refusals) {
  for (const GoldenRefusal& refusal : refusals) {
    EXPECT_EQ(refusal.read(refusal.text), refusal.error) << refusal.text;
  }
}

}  // namespace velkor::test
