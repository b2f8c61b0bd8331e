// Debug form of values, as log lines and some messages show them:
// `"quoted\ttext"`, `Some("x")`, `None`, `Custom("qa")`, and the one-line
// form of a generic JSON value (`Object {"a": Number(1)}`).
//
// Quoting: a double quote and a backslash get a backslash; tab, carriage
// return, line feed and NUL are written \t, \r, \n and \0; characters that
// are not printable (control, format, separator other than the blank,
// private-use, surrogate, unassigned) and grapheme-extending characters
// (combining marks) are written \u{hex}; everything else is written as it
// is. Invalid UTF-8 shows as U+FFFD. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velkor {

std::string debug_quote(std::string_view text);

// `Name(inner)`, e.g. debug_tuple("Custom", debug_quote("qa")) == `Custom("qa")`.
std::string debug_tuple(std::string_view name, std::string_view inner);

// `Some("x")` or `None`.
std::string debug_optional(const std::optional<std::string>& text);

// `["a", "b"]`; `[]` when empty.
std::string debug_string_list(const std::vector<std::string>& items);

// Shortest decimal form that reads back as the same double, always with a
// fraction or an exponent ("1.0", "2.5", "1e300", "-0.0").
std::string format_float(double value);

// Null, Bool(true), Number(1), Number(2.5), String("x"), Array [a, b],
// Object {"k": v} (members in the value's key order).
std::string debug_json(const nlohmann::json& value);

}  // namespace velkor
