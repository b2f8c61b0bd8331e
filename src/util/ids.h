// Identifiers: random UUID version 4 text (lower-case, hyphenated) and the
// prefixed record ids built from it ("plan-exec-", "exec-", ...). Terminal
// ids and conversation entry ids are bare UUIDs.
//
// Free functions, safe to call from any thread (each thread keeps its own
// random generator).
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// A fresh UUID v4, e.g. "3f2b8c1e-5d4a-4b7e-9c21-0a6f7d8e9b10".
std::string new_uuid();

// `prefix` followed by a fresh UUID v4: new_id("plan-exec-").
std::string new_id(std::string_view prefix);

}  // namespace velkor
