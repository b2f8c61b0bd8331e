#include "util/json/text_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "util/json/byte_scan.h"
#include "util/utf8.h"

namespace velkor {

namespace {

// Bytes copied as they are in either mode: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> kJsonPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The end of the run of plain bytes that starts at `i`, eight at a time
// while no byte of the eight needs a look of its own (byte_scan.h).
std::size_t plain_run_end(const unsigned char* bytes, std::size_t i, std::size_t size) {
  for (; i + 8 <= size; i += 8) {
    const std::size_t plain = json_detail::first_flagged(
        json_detail::special_or_del_bytes(json_detail::load8(bytes + i)));
    if (plain < 8) {
      i += plain;
      break;
    }
  }
  while (i < size && kJsonPlainByte[bytes[i]]) ++i;
  return i;
}

constexpr char kJsonHexDigits[] = "0123456789abcdef";

void append_json_u_escape(std::string& out, std::uint32_t unit) {
  const char escaped[6] = {'\\',
                           'u',
                           kJsonHexDigits[(unit >> 12) & 0xF],
                           kJsonHexDigits[(unit >> 8) & 0xF],
                           kJsonHexDigits[(unit >> 4) & 0xF],
                           kJsonHexDigits[unit & 0xF]};
  out.append(escaped, sizeof escaped);
}

// The letter of an ASCII byte's two-character escape (`n` for a newline),
// 0 for a byte written as \u00XX.
constexpr std::array<char, 0x80> kJsonShortEscape = [] {
  std::array<char, 0x80> letter{};
  letter['"'] = '"';
  letter['\\'] = '\\';
  letter['\b'] = 'b';
  letter['\t'] = 't';
  letter['\n'] = 'n';
  letter['\f'] = 'f';
  letter['\r'] = 'r';
  return letter;
}();

// One ASCII byte that is not plain.
void append_json_ascii_escape(std::string& out, unsigned char c) {
  if (const char letter = kJsonShortEscape[c]; letter != 0) {
    const char escaped[2] = {'\\', letter};
    out.append(escaped, sizeof escaped);
  } else {
    append_json_u_escape(out, c);
  }
}

template <typename Integer>
void append_json_integer(std::string& out, Integer value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = plain_run_end(bytes, 0, size);
  // Most strings need no escape: quotes and text in one append.
  constexpr std::size_t kShort = 62;
  if (i == size && size <= kShort) {
    char quoted[kShort + 2];
    quoted[0] = '"';
    if (size > 0) std::memcpy(quoted + 1, text.data(), size);
    quoted[size + 1] = '"';
    out.append(quoted, size + 2);
    return;
  }
  out.push_back('"');
  out.append(text.data(), i);
  while (i < size) {
    const std::size_t run = i;
    i = plain_run_end(bytes, i, size);
    out.append(text.data() + run, i - run);
    if (i == size) break;

    if (bytes[i] < 0x80) {
      if (bytes[i] == 0x7F && !ensure_ascii) {
        out.push_back(static_cast<char>(bytes[i]));
      } else {
        append_json_ascii_escape(out, bytes[i]);
      }
      ++i;
      continue;
    }
    // An ill-formed sequence reads as U+FFFD standing for its maximal
    // subpart, which is where nlohmann's decoder restarts too.
    const CodePoint point = next_code_point_lossy(text, i);
    i += point.length;
    if (!ensure_ascii) {
      append_utf8(out, point.value);
    } else if (point.value <= 0xFFFF) {
      append_json_u_escape(out, point.value);
    } else {
      const std::uint32_t above = point.value - 0x10000;
      append_json_u_escape(out, 0xD800 + (above >> 10));
      append_json_u_escape(out, 0xDC00 + (above & 0x3FF));
    }
  }
  out.push_back('"');
}

void append_json_value(std::string& out, const nlohmann::ordered_json& value, bool ensure_ascii) {
  using Kind = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (auto member = value.cbegin(); member != value.cend(); ++member) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, member.key(), ensure_ascii);
        out.push_back(':');
        append_json_value(out, member.value(), ensure_ascii);
      }
      out.push_back('}');
      return;
    }
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, element, ensure_ascii);
      }
      out.push_back(']');
      return;
    }
    case Kind::string:
      append_json_string(out, value.get_ref<const std::string&>(), ensure_ascii);
      return;
    case Kind::number_integer:
      append_json_integer(out, value.get<std::int64_t>());
      return;
    case Kind::number_unsigned:
      append_json_integer(out, value.get<std::uint64_t>());
      return;
    case Kind::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Kind::null:
      out += "null";
      return;
    default:
      // Floating-point numbers (nlohmann's own shortest form), binary and
      // discarded values.
      out += value.dump(-1, ' ', ensure_ascii, nlohmann::ordered_json::error_handler_t::replace);
      return;
  }
}

void append_json_int(std::string& out, std::int64_t value) { append_json_integer(out, value); }

void append_json_uint(std::string& out, std::uint64_t value) { append_json_integer(out, value); }

}  // namespace velkor
