/*
 * Builds the debug text of strings, optionals, lists, numbers and JSON trees. Strings go through
 * `debug_quote`, which decodes one code point at a time and picks a short escape, a hex escape or
 * the character itself. `debug_json` walks a tree recursively, appending to one output string, and
 * relies on `debug_quote` for keys and strings and on `format_float` for floating-point numbers.
 * No state is kept between calls.
 */
#include "util/json/debug_form.h"

#include <charconv>
#include <cmath>

#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace velkor {

namespace {

// Decides by Unicode general category. The blank is let through first because it belongs to the
// space separators refused below; U+00A0 is in that category too and is therefore escaped.
bool printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char32_t cp) {
  char digits[16];
  auto [end, ec] =
      std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(cp), 16);
  out += "\\u{";
  out.append(digits, end);
  out += '}';
}

// Each nested array or object adds one level of recursion, so stack use grows with the depth of
// the value.
void append_json_debug(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "Null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case nlohmann::json::value_t::number_integer:
      out += "Number(" + std::to_string(value.get<std::int64_t>()) + ")";
      return;
    // Kept apart from the signed case so that numbers above the signed 64-bit maximum print
    // correctly.
    case nlohmann::json::value_t::number_unsigned:
      out += "Number(" + std::to_string(value.get<std::uint64_t>()) + ")";
      return;
    case nlohmann::json::value_t::number_float:
      out += "Number(" + format_float(value.get<double>()) + ")";
      return;
    case nlohmann::json::value_t::string:
      out += "String(" + debug_quote(value.get_ref<const std::string&>()) + ")";
      return;
    case nlohmann::json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_json_debug(out, element);
      }
      out += "]";
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(it.key());
        out += ": ";
        append_json_debug(out, it.value());
      }
      out += "}";
      return;
    }
    default:
      out += "Null";
      return;  // binary and discarded values do not occur
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Each byte that starts no well-formed sequence shows as one U+FFFD.
    auto decoded = next_code_point(text, i);
    char32_t cp = decoded ? decoded->value : U'\uFFFD';
    // After a malformed byte the scan moves on by just one, so a valid sequence starting at the
    // next byte is still found.
    i += decoded ? decoded->length : 1;
    switch (cp) {
      case U'"':
        out += "\\\"";
        // `continue` goes on with the while loop, skipping the general handling below the switch.
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    // Printable ASCII needs no ICU lookup. For the rest, the grapheme-extend test is needed beside
    // `printable`, which would let a combining mark such as U+0301 through.
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) ||
               !printable(cp)) {
      append_hex_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

// `inner` is inserted as it is; a caller that wants it quoted does so first.
std::string debug_tuple(std::string_view name, std::string_view inner) {
  std::string out(name);
  out += '(';
  out += inner;
  out += ')';
  return out;
}

// The quotes keep a present text "None" apart from an absent one: `Some("None")` against `None`.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return debug_tuple("Some", debug_quote(*text));
}

std::string debug_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

std::string format_float(double value) {
  // Handled before the general path, whose last step would otherwise add ".0" to a text such as
  // "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, `to_chars` writes the shortest text that reads back as the same double,
  // choosing fixed or scientific notation by length: 100000.0 gives "1e+05".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  std::size_t e = text.find('e');
  if (e != std::string::npos) {
    // "1e+300" -> "1e300", "1e-05" -> "1e-5"
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    // The sign goes first so that the zeros behind it are leading ones: "1.5e-07" has exponent
    // "-07", then "07", then "7", and ends as "1.5e-7".
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    std::size_t nz = exponent.find_first_not_of('0');
    exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  // Only texts without an exponent get here. 3 becomes "3.0", and negative zero, written "-0",
  // becomes "-0.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string debug_json(const nlohmann::json& value) {
  std::string out;
  append_json_debug(out, value);
  return out;
}

}  // namespace velkor
