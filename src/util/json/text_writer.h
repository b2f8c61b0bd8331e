// Pieces for writing JSON text straight into a string, for answers too large
// to build as a JSON value first (a value of a million strings costs more to
// build and dump than the work that found them).
//
// The text is byte for byte what nlohmann writes for the same content in
// compact form with `error_handler_t::replace` (util/json/writer.h): the
// short escapes \" \\ \b \f \n \r \t, other control characters as \u00xx
// (lowercase hex); with `ensure_ascii`, every character from U+007F up as
// \uxxxx, above U+FFFF as a surrogate pair. Bytes that are not well-formed
// UTF-8 become U+FFFD, one for each maximal ill-formed subsequence (as
// `next_code_point_lossy` in util/utf8.h reads them; nlohmann's decoder
// restarts at the same bytes). Writing never throws (beyond allocation).
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velkor {

// JSON text written beforehand by the writers here, handed on as it stands
// (a command's reply to the page, spliced into a script unparsed). Only text
// written with `ensure_ascii` may reach the page: it is then also a valid
// JavaScript expression.
struct JsonText {
  std::string text;
};

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);

// Appends `value` in compact form, members in the value's own order: what
// `value.dump(-1, ' ', ensure_ascii, error_handler_t::replace)` writes,
// without the string of its own that `dump` fills and the caller copies.
void append_json_value(std::string& out, const nlohmann::ordered_json& value, bool ensure_ascii);

// Appends a JSON number, written as nlohmann writes integers.
void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);

}  // namespace velkor
