// Small helpers for the workflow tests: reading a JSON text through a typed
// reader, the two written forms of a record, and a fixed timestamp.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/timestamp.h"
#include "util/json/strict_reader.h"
#include "util/json/writer.h"
#include "util/result.h"

namespace velkor::test {

// Parses `text` and hands its root to `reader`; a text that does not parse
// is a fault of the test itself.
template <typename Reader>
auto read_text(const std::string& text, Reader reader) -> decltype(reader(JsonValue())) {
  auto doc = parse_json(text);
  if (!doc) {
    ADD_FAILURE() << "test JSON does not parse: " << doc.error();
    return Err(doc.error());
  }
  return reader(doc->root());
}

// Declared key order, compact.
template <typename T>
std::string ordered_text(const T& record) {
  return write_compact(nlohmann::ordered_json(record));
}

// Keys in name order (the daemon's path), compact.
template <typename T>
std::string generic_text(const T& record) {
  return write_compact(nlohmann::json(record));
}

// 2025-03-01T09:05:07Z
inline model::Timestamp march_first() {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 1} + 9h + 5min + 7s;
}

}  // namespace velkor::test
