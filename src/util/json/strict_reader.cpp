#include "util/json/strict_reader.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/json/byte_scan.h"
#include "util/json/fields.h"
#include "util/json/json_check.h"
#include "util/utf8.h"

namespace velkor {
namespace json_detail {

// The tree is a list of slots (a kind byte and a 32-bit word) in document
// order, kept in fixed-size blocks so that growing it never copies it.
// Scalars and strings point into the text and are decoded on access; a
// string with escapes is decoded in place (the decoded form is never longer
// than the escaped one), so the tree needs no copy of any string:
//   Null/False/True/Int/UInt/Float: 1 slot, word = offset of the token
//   Str:     1 slot,  word = offset of the opening quote (no escapes inside)
//   StrEsc:  2 slots, word = offset of the opening quote; Aux word = length
//            of the decoded text, which starts after the quote
//   Array/Object: 3 slots, word = offset of the opening bracket; Aux words =
//            index of the slot after the last child, offset of the closing
//            bracket. Object children alternate key (Str/StrEsc) and value.
// Because strings are decoded in place, line numbers come from the offsets
// of the line feeds met between tokens (the only place valid JSON has them).
enum Slot : std::uint8_t { Null, False, True, Int, UInt, Float, Str, StrEsc, Array, Object, Aux };

constexpr unsigned kBlockBits = 14;
constexpr std::uint32_t kBlockSize = 1u << kBlockBits;
constexpr std::uint32_t kBlockMask = kBlockSize - 1;

// Blocks hold kBlockSize slots each, except that the first one starts small
// and doubles up to that size, so small documents stay small.
struct Block {
  std::unique_ptr<std::uint8_t[]> kind;
  std::unique_ptr<std::uint32_t[]> word;
};

struct Tree {
  std::string text;
  std::vector<Block> blocks;
  std::uint32_t count = 0;
  std::uint32_t capacity = 0;
  std::vector<std::uint32_t> line_feeds;  // offsets of line feeds before `scanned`
  std::size_t scanned = 0;                // the text after this is untouched
  JsonPositions positions = JsonPositions::scan_only;

  std::uint8_t kind(std::uint32_t i) const { return blocks[i >> kBlockBits].kind[i & kBlockMask]; }
  std::uint32_t word(std::uint32_t i) const { return blocks[i >> kBlockBits].word[i & kBlockMask]; }
  std::uint8_t& kind_ref(std::uint32_t i) { return blocks[i >> kBlockBits].kind[i & kBlockMask]; }
  std::uint32_t& word_ref(std::uint32_t i) { return blocks[i >> kBlockBits].word[i & kBlockMask]; }
  std::uint32_t push(std::uint8_t k, std::uint32_t w) {
    if (count == capacity) grow();
    Block& b = blocks[count >> kBlockBits];
    b.kind[count & kBlockMask] = k;
    b.word[count & kBlockMask] = w;
    return count++;
  }
  void grow() {
    if (capacity >= kBlockSize) {
      // Left uninitialised.
      blocks.push_back(Block{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBlockSize]),
                             std::unique_ptr<std::uint32_t[]>(new std::uint32_t[kBlockSize])});
      capacity += kBlockSize;
      return;
    }
    std::uint32_t size = capacity == 0 ? 64 : std::min(capacity * 2, kBlockSize);
    Block bigger{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]),
                 std::unique_ptr<std::uint32_t[]>(new std::uint32_t[size])};
    if (count > 0) {
      std::memcpy(bigger.kind.get(), blocks[0].kind.get(), count);
      std::memcpy(bigger.word.get(), blocks[0].word.get(), count * sizeof(std::uint32_t));
      blocks[0] = std::move(bigger);
    } else {
      blocks.push_back(std::move(bigger));
    }
    capacity = size;
  }

  std::uint32_t next(std::uint32_t node) const {
    switch (kind(node)) {
      case Array:
      case Object:
        return word(node + 1);
      case StrEsc:
        return node + 2;
      default:
        return node + 1;
    }
  }
  std::string_view string_at(std::uint32_t node) const {
    std::size_t begin = word(node) + 1;
    if (kind(node) == StrEsc) return std::string_view(text.data() + begin, word(node + 1));
    const char* end =
        static_cast<const char*>(std::memchr(text.data() + begin, '"', text.size() - begin));
    return std::string_view(text.data() + begin,
                            static_cast<std::size_t>(end - text.data()) - begin);
  }
  std::string locate(std::string message, std::size_t offset, bool at_eof) const;
};

namespace {

constexpr std::size_t kMaxDepth = 127;

}  // namespace

// Line and column (from 1, column in bytes) of the byte the reader stood
// on; at the end of the text, of the last byte read.
std::string Tree::locate(std::string message, std::size_t offset, bool at_eof) const {
  std::size_t end = std::min(offset, text.size());
  // Line feeds before `end`: those recorded during the scan, then those of
  // the untouched text after it.
  std::size_t recorded = static_cast<std::size_t>(
      std::lower_bound(line_feeds.begin(), line_feeds.end(),
                       static_cast<std::uint32_t>(std::min(end, scanned))) -
      line_feeds.begin());
  std::size_t line = 1 + recorded;
  std::size_t line_start = recorded == 0 ? 0 : line_feeds[recorded - 1] + 1;
  for (std::size_t i = scanned; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = at_eof ? end - line_start : end - line_start + 1;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Reads a JSON number as a double without consulting the locale. A value
// too small for a double reads as zero, one too large as infinity.
double parse_double(std::string_view digits) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc::result_out_of_range) return value;
  // Out of range: decide by the decimal position of the first significant
  // digit whether the value is huge or tiny.
  bool negative = !digits.empty() && digits[0] == '-';
  std::size_t i = negative ? 1 : 0;
  long long position = 0;  // digits before the point, minus leading zeros
  bool seen = false, in_fraction = false;
  for (; i < digits.size() && digits[i] != 'e' && digits[i] != 'E'; ++i) {
    char c = digits[i];
    if (c == '.') {
      in_fraction = true;
    } else if (!seen && c == '0') {
      if (in_fraction) --position;
    } else {
      seen = true;
      if (!in_fraction) ++position;
    }
  }
  long long exponent = 0;
  if (i < digits.size()) {
    ++i;
    bool exponent_negative = i < digits.size() && digits[i] == '-';
    if (i < digits.size() && (digits[i] == '-' || digits[i] == '+')) ++i;
    for (; i < digits.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (digits[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  double magnitude = position + exponent > 0 ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

namespace {

std::string_view number_text(const Tree& t, std::uint32_t node) {
  std::size_t begin = t.word(node);
  std::size_t end = begin;
  while (end < t.text.size()) {
    char c = t.text[end];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++end;
    } else {
      break;
    }
  }
  return std::string_view(t.text).substr(begin, end - begin);
}

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The first of the eight bytes at `at` that is a quote, a backslash, a
// control character or not ASCII (byte_scan.h).
inline std::size_t first_special(const char* at) { return first_flagged(special_bytes(load8(at))); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a backslash and `e` stand for, other than "\u"; 0 for none.
char simple_escape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

struct Fault {
  std::string message;
  std::size_t at = 0;
  bool eof = false;
};

class Scanner {
 public:
  // `decode`: strings with escapes are decoded in place; without it the
  // text is left as it is (and the tree's strings are not to be read).
  Scanner(Tree& tree, const JsonTag* tag, bool decode = true)
      : t_(tree), s_(tree.text.data()), n_(tree.text.size()), tag_(tag), decode_(decode) {}

  // Reads one value from the current position. False on a fault.
  bool scan_value();
  void skip_ws() {
    while (p_ < n_) {
      char c = s_[p_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        t_.line_feeds.push_back(static_cast<std::uint32_t>(p_));
        ++p_;
      } else {
        break;
      }
    }
  }
  std::size_t pos() const { return p_; }
  Fault& fault() { return fault_; }

  // Tag results.
  std::size_t variant = 0;
  bool array_form = false;
  std::uint32_t tag_key_node = UINT32_MAX;

 private:
  bool fail(std::string message, std::size_t at) {
    fault_ = Fault{std::move(message), at, false};
    t_.scanned = std::max(p_, at);
    return false;
  }
  bool fail_eof(std::string message) {
    fault_ = Fault{std::move(message), n_, true};
    t_.scanned = n_;
    return false;
  }
  bool scan_scalar();
  bool scan_string();
  bool scan_escaped(std::size_t start, std::size_t q, std::uint32_t node);
  bool read_hex4(std::size_t at, std::uint32_t& cp);
  bool decode_unicode_escape(std::size_t r, std::uint32_t& cp, std::size_t& used);
  bool scan_number();
  bool scan_literal(std::string_view word, std::uint8_t kind);
  bool check_utf8(std::size_t q, std::size_t& len);
  bool open(std::uint8_t kind);
  void close();
  bool scan_tag_value();
  // The steps of `scan_value`: what the scan expects next, and one step for
  // each; a step returns false on a fault.
  enum class Next { value, key, after, done };
  bool check_tagged_root();
  bool scan_value_start(bool tagged, Next& next);
  bool scan_member_key(bool tagged, Next& next);
  bool scan_after_value(bool tagged, Next& next);
  bool missing_tag(std::size_t at) { return fail(missing_field(tag_->key), at); }

  Tree& t_;
  char* s_;
  std::size_t n_;
  std::size_t p_ = 0;
  const JsonTag* tag_;
  bool decode_;
  bool tag_seen_ = false;
  std::uint32_t stack_[kMaxDepth];
  std::size_t depth_ = 0;
  Fault fault_;
};

bool Scanner::open(std::uint8_t kind) {
  if (depth_ == kMaxDepth) return fail("recursion limit exceeded", p_);
  std::uint32_t node = t_.push(kind, static_cast<std::uint32_t>(p_));
  t_.push(Aux, 0);
  t_.push(Aux, 0);
  stack_[depth_++] = node;
  ++p_;
  return true;
}

void Scanner::close() {
  std::uint32_t node = stack_[--depth_];
  t_.word_ref(node + 1) = t_.count;
  t_.word_ref(node + 2) = static_cast<std::uint32_t>(p_);
  ++p_;
}

bool Scanner::scan_literal(std::string_view word, std::uint8_t kind) {
  std::size_t start = p_;
  for (char c : word) {
    if (p_ == n_) return fail_eof("EOF while parsing a value");
    if (s_[p_] != c) return fail("expected value", p_);
    ++p_;
  }
  t_.push(kind, static_cast<std::uint32_t>(start));
  return true;
}

bool Scanner::scan_number() {
  std::size_t start = p_;
  bool negative = false;
  if (s_[p_] == '-') {
    negative = true;
    ++p_;
    if (p_ == n_) return fail_eof("EOF while parsing a value");
  }
  std::uint64_t mantissa = 0;
  bool overflow = false;
  std::size_t int_start = p_;
  char c = s_[p_];
  if (c == '0') {
    ++p_;
    if (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') return fail("invalid number", p_);
  } else if (c >= '1' && c <= '9') {
    while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') {
      unsigned digit = static_cast<unsigned>(s_[p_] - '0');
      if (mantissa > (UINT64_MAX - digit) / 10) overflow = true;
      mantissa = mantissa * 10 + digit;
      ++p_;
    }
  } else {
    return fail("invalid number", p_);
  }
  std::size_t int_digits = p_ - int_start;
  bool integral = true;
  bool exponent = false;
  if (p_ < n_ && s_[p_] == '.') {
    integral = false;
    ++p_;
    if (p_ == n_) return fail_eof("EOF while parsing a value");
    if (s_[p_] < '0' || s_[p_] > '9') return fail("invalid number", p_);
    while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
  }
  if (p_ < n_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
    integral = false;
    exponent = true;
    ++p_;
    if (p_ < n_ && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
    if (p_ == n_) return fail_eof("EOF while parsing a value");
    if (s_[p_] < '0' || s_[p_] > '9') return fail("invalid number", p_);
    while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
  }
  if (integral && !overflow) {
    if (!negative) {
      t_.push(UInt, static_cast<std::uint32_t>(start));
      return true;
    }
    if (mantissa <= (std::uint64_t{1} << 63)) {
      t_.push(Int, static_cast<std::uint32_t>(start));
      return true;
    }
  }
  // Only an exponent or more than 308 integer digits can leave the range of
  // a double.
  if (exponent || int_digits > 308) {
    double value = parse_double(std::string_view(s_ + start, p_ - start));
    if (!std::isfinite(value)) return fail("number out of range", start);
  }
  t_.push(Float, static_cast<std::uint32_t>(start));
  return true;
}

// Validates the UTF-8 sequence at q (a byte >= 0x80); its length in `len`.
bool Scanner::check_utf8(std::size_t q, std::size_t& len) {
  auto byte = [&](std::size_t i) -> unsigned {
    return i < n_ ? static_cast<unsigned char>(s_[i]) : 0x100u;
  };
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(s_[q]));
  if (lead.length < 2) return fail("invalid UTF-8 in string", q);
  len = lead.length;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned b = byte(q + i);
    if (b == 0x100u) return fail_eof("EOF while parsing a string");
    unsigned min = i == 1 ? lead.second_min : 0x80, max = i == 1 ? lead.second_max : 0xBF;
    if (b < min || b > max) return fail("invalid UTF-8 in string", q);
  }
  return true;
}

bool Scanner::scan_string() {
  std::size_t start = p_;  // the opening quote
  std::uint32_t node = t_.push(Str, static_cast<std::uint32_t>(start));
  std::size_t q = start + 1;
  for (;;) {
    while (q + 8 <= n_) {
      const std::size_t plain = first_special(s_ + q);
      q += plain;
      if (plain < 8) break;
    }
    if (q == n_) return fail_eof("EOF while parsing a string");
    auto c = static_cast<unsigned char>(s_[q]);
    if (c == '"') {
      p_ = q + 1;
      return true;
    }
    if (c == '\\') return scan_escaped(start, q, node);
    if (c < 0x20)
      return fail("control character (\\u0000-\\u001F) found while parsing a string", q);
    if (c >= 0x80) {
      std::size_t len;
      if (!check_utf8(q, len)) return false;
      q += len;
    } else {
      ++q;
    }
  }
}

// The code point of the four hex digits at `at`.
bool Scanner::read_hex4(std::size_t at, std::uint32_t& cp) {
  cp = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (at + i >= n_) return fail_eof("EOF while parsing a string");
    int h = hex_value(s_[at + i]);
    if (h < 0) return fail("invalid escape", at + i);
    cp = cp * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// The "\uXXXX" escape at `r`, joined with the low half that must follow a
// high surrogate: its code point, and the bytes it took (6 or 12).
bool Scanner::decode_unicode_escape(std::size_t r, std::uint32_t& cp, std::size_t& used) {
  if (!read_hex4(r + 2, cp)) return false;
  used = 6;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape", r + 5);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (r + 6 >= n_) return fail_eof("EOF while parsing a string");
    if (s_[r + 6] != '\\') return fail("lone leading surrogate in hex escape", r + 6);
    if (r + 7 >= n_) return fail_eof("EOF while parsing a string");
    if (s_[r + 7] != 'u') return fail("lone leading surrogate in hex escape", r + 7);
    std::uint32_t low;
    if (!read_hex4(r + 8, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", r + 11);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    used = 12;
  }
  return true;
}

// Slow path for a string holding escapes: decodes it in place, the write
// position `w` never passing the read position `r`.
bool Scanner::scan_escaped(std::size_t start, std::size_t r, std::uint32_t node) {
  t_.kind_ref(node) = StrEsc;
  std::size_t w = r;
  for (;;) {
    std::size_t run = r;
    while (r + 8 <= n_) {
      const std::size_t plain = first_special(s_ + r);
      r += plain;
      if (plain < 8) break;
    }
    while (r < n_) {
      auto c = static_cast<unsigned char>(s_[r]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++r;
    }
    if (r > run) {
      if (decode_) std::memmove(s_ + w, s_ + run, r - run);
      w += r - run;
    }
    if (r == n_) return fail_eof("EOF while parsing a string");
    auto c = static_cast<unsigned char>(s_[r]);
    if (c == '"') break;
    if (c < 0x20)
      return fail("control character (\\u0000-\\u001F) found while parsing a string", r);
    if (c >= 0x80) {
      std::size_t len;
      if (!check_utf8(r, len)) return false;
      if (decode_) std::memmove(s_ + w, s_ + r, len);
      w += len;
      r += len;
      continue;
    }
    // A backslash.
    if (r + 1 == n_) return fail_eof("EOF while parsing a string");
    char e = s_[r + 1];
    if (e != 'u') {
      const char simple = simple_escape(e);
      if (simple == 0) return fail("invalid escape", r + 1);
      if (decode_) s_[w] = simple;
      ++w;
      r += 2;
      continue;
    }
    std::uint32_t cp;
    std::size_t used;
    if (!decode_unicode_escape(r, cp, used)) return false;
    char unused[4];
    w += encode_utf8(cp, decode_ ? s_ + w : unused);
    r += used;
  }
  t_.push(Aux, static_cast<std::uint32_t>(w - (start + 1)));
  p_ = r + 1;
  return true;
}

bool Scanner::scan_scalar() {
  switch (s_[p_]) {
    case '"':
      return scan_string();
    case 't':
      return scan_literal("true", True);
    case 'f':
      return scan_literal("false", False);
    case 'n':
      return scan_literal("null", Null);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return scan_number();
    default:
      return fail("expected value", p_);
  }
}

// The value of the tag member (or the first element of the array form): a
// string naming a variant. Containers are refused before they are read.
bool Scanner::scan_tag_value() {
  skip_ws();
  if (p_ == n_) return fail_eof("EOF while parsing a value");
  char c = s_[p_];
  if (c == '{') return fail("invalid type: map, expected variant identifier", p_);
  if (c == '[') return fail("invalid type: sequence, expected variant identifier", p_);
  std::uint32_t node = t_.count;
  if (!scan_scalar()) return false;
  std::size_t stood = p_ - 1;
  JsonValue value(&t_, node);
  if (!value.is_string()) return fail(invalid_type(value, "variant identifier"), stood);
  std::string_view name = value.as_string();
  for (std::size_t i = 0; i < tag_->variants.size(); ++i) {
    if (tag_->variants[i] == name) {
      variant = i;
      tag_seen_ = true;
      return true;
    }
  }
  return fail(unknown_variant(name, tag_->variants), stood);
}

// A tagged document is an object or an array; anything else is reported
// with the tag's own message.
bool Scanner::check_tagged_root() {
  skip_ws();
  if (p_ == n_) return fail_eof("EOF while parsing a value");
  if (s_[p_] != '{' && s_[p_] != '[') {
    std::uint32_t node = t_.count;
    if (!scan_scalar()) return false;
    return fail(invalid_type(JsonValue(&t_, node), tag_->non_container_expected), p_ - 1);
  }
  return true;
}

// A value: a scalar, or the opening of a container (an empty one closed at
// once). A tagged array's first element is the variant's name.
bool Scanner::scan_value_start(bool tagged, Next& next) {
  skip_ws();
  if (p_ == n_) return fail_eof("EOF while parsing a value");
  const char c = s_[p_];
  if (c != '{' && c != '[') {
    if (!scan_scalar()) return false;
    next = Next::after;
    return true;
  }
  const bool object = c == '{';
  if (!open(object ? Object : Array)) return false;
  skip_ws();
  if (p_ < n_ && s_[p_] == (object ? '}' : ']')) {
    if (tagged && depth_ == 1) return missing_tag(p_);
    close();
    next = Next::after;
  } else if (object) {
    next = Next::key;
  } else if (tagged && depth_ == 1) {
    array_form = true;
    if (!scan_tag_value()) return false;
    next = Next::after;
  }
  // A non-empty array goes on with its first element: `next` stays a value.
  return true;
}

// An object member's key and its colon. The tag's key in a tagged document's
// object is followed by the variant's name.
bool Scanner::scan_member_key(bool tagged, Next& next) {
  skip_ws();
  if (p_ == n_) return fail_eof("EOF while parsing an object");
  if (s_[p_] != '"') return fail("key must be a string", p_);
  std::uint32_t key_node = t_.count;
  if (!scan_string()) return false;
  skip_ws();
  if (p_ == n_) return fail_eof("EOF while parsing an object");
  if (s_[p_] != ':') return fail("expected `:`", p_);
  ++p_;
  if (tagged && depth_ == 1 && t_.string_at(key_node) == tag_->key) {
    if (tag_seen_) return fail(duplicate_field(tag_->key), p_ - 1);
    tag_key_node = key_node;
    if (!scan_tag_value()) return false;
    next = Next::after;
    return true;
  }
  next = Next::value;
  return true;
}

// After a value: a separator or the end of the enclosing container, or the
// end of the document.
bool Scanner::scan_after_value(bool tagged, Next& next) {
  if (depth_ == 0) {
    t_.scanned = p_;
    next = Next::done;
    return true;
  }
  skip_ws();
  bool in_object = t_.kind(stack_[depth_ - 1]) == Object;
  if (p_ == n_)
    return fail_eof(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
  char c = s_[p_];
  if (c == ',') {
    ++p_;
    skip_ws();
    if (p_ < n_ && (s_[p_] == '}' || s_[p_] == ']')) return fail("trailing comma", p_);
    next = in_object ? Next::key : Next::value;
    return true;
  }
  if (in_object && c == '}') {
    if (tagged && depth_ == 1 && !tag_seen_) return missing_tag(p_);
    close();
    return true;
  }
  if (!in_object && c == ']') {
    close();
    return true;
  }
  return fail(in_object ? "expected `,` or `}`" : "expected `,` or `]`", p_);
}

bool Scanner::scan_value() {
  const bool tagged = tag_ != nullptr;
  if (tagged && !check_tagged_root()) return false;
  Next next = Next::value;
  while (next != Next::done) {
    const bool ok = next == Next::value ? scan_value_start(tagged, next)
                    : next == Next::key ? scan_member_key(tagged, next)
                                        : scan_after_value(tagged, next);
    if (!ok) return false;
  }
  return true;
}

Result<std::unique_ptr<Tree>> make_tree(std::string&& text, JsonPositions positions) {
  if (text.size() >= UINT32_MAX) return Err("JSON text too large (4 GiB or more)");
  auto tree = std::make_unique<Tree>();
  tree->text = std::move(text);
  tree->positions = positions;
  return tree;
}

bool only_ws_after(const Tree& t, std::size_t at, std::size_t& stop) {
  while (at < t.text.size() && is_ws(static_cast<unsigned char>(t.text[at]))) ++at;
  stop = at;
  return at == t.text.size();
}

}  // namespace
}  // namespace json_detail

using json_detail::Tree;
namespace slot = json_detail;

// ---- JsonValue ----

JsonKind JsonValue::kind() const {
  switch (tree_->kind(node_)) {
    case slot::Null:
      return JsonKind::null;
    case slot::False:
    case slot::True:
      return JsonKind::boolean;
    case slot::Int:
      return JsonKind::integer;
    case slot::UInt:
      return JsonKind::unsigned_;
    case slot::Float:
      return JsonKind::floating;
    case slot::Str:
    case slot::StrEsc:
      return JsonKind::string;
    case slot::Array:
      return JsonKind::array;
    default:
      return JsonKind::object;
  }
}

bool JsonValue::as_bool() const {
  assert(is_bool());
  return tree_->kind(node_) == slot::True;  // false for any other kind
}

std::int64_t JsonValue::as_int64() const {
  assert(kind() == JsonKind::integer);
  if (kind() != JsonKind::integer) return 0;
  std::string_view digits = json_detail::number_text(*tree_, node_);
  // "-9223372036854775808" does not fit a positive int64 first, so read
  // the magnitude unsigned.
  std::uint64_t magnitude = 0;
  std::from_chars(digits.data() + 1, digits.data() + digits.size(), magnitude);
  return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

std::uint64_t JsonValue::as_uint64() const {
  assert(kind() == JsonKind::unsigned_);
  if (kind() != JsonKind::unsigned_) return 0;
  std::string_view digits = json_detail::number_text(*tree_, node_);
  std::uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

double JsonValue::as_double() const {
  switch (kind()) {
    case JsonKind::integer:
      return static_cast<double>(as_int64());
    case JsonKind::unsigned_:
      return static_cast<double>(as_uint64());
    case JsonKind::floating:
      return json_detail::parse_double(json_detail::number_text(*tree_, node_));
    default:
      assert(false);
      return 0;
  }
}

std::string_view JsonValue::as_string() const {
  assert(is_string());
  if (!is_string()) return {};
  return tree_->string_at(node_);
}

JsonValue::ElementRange JsonValue::elements() const {
  if (!is_array()) return ElementRange(tree_, node_, node_);
  return ElementRange(tree_, node_ + 3, tree_->word(node_ + 1));
}

JsonValue::MemberRange JsonValue::members() const {
  if (!is_object()) return MemberRange(tree_, node_, node_);
  return MemberRange(tree_, node_ + 3, tree_->word(node_ + 1));
}

std::size_t JsonValue::size() const {
  std::size_t count = 0;
  if (is_array()) {
    for (auto it = elements().begin(), end = elements().end(); it != end; ++it) ++count;
  } else if (is_object()) {
    for (auto it = members().begin(), end = members().end(); it != end; ++it) ++count;
  }
  return count;
}

JsonValue JsonValue::find(std::string_view key) const {
  JsonValue found;
  find_keys(&key, &found, 1);
  return found;
}

void JsonValue::find_keys(const std::string_view* keys, JsonValue* found, std::size_t count) const {
  if (!valid() || !is_object()) return;
  for (auto it = members().begin(), end = members().end(); it != end; ++it) {
    const JsonMember member = *it;
    for (std::size_t i = 0; i < count; ++i) {
      if (member.key == keys[i]) {
        found[i] = member.value;
        break;
      }
    }
  }
}

std::size_t JsonValue::offset() const { return tree_->word(node_); }

std::size_t JsonValue::end_offset() const {
  if (is_array() || is_object()) return tree_->word(node_ + 2);
  return offset();
}

std::string JsonValue::locate(std::string message, std::size_t at) const {
  if (tree_ == nullptr || tree_->positions != JsonPositions::in_typed_errors) return message;
  return tree_->locate(std::move(message), at, false);
}

namespace json_detail {

template <>
ChildRange<JsonValue>::iterator& ChildRange<JsonValue>::iterator::operator++() {
  node_ = tree_->next(node_);
  return *this;
}

template <>
JsonMember ChildRange<JsonMember>::iterator::operator*() const {
  std::uint32_t value = tree_->next(node_);
  return JsonMember{tree_->string_at(node_), JsonValue(tree_, value), tree_->word(node_)};
}

template <>
ChildRange<JsonMember>::iterator& ChildRange<JsonMember>::iterator::operator++() {
  node_ = tree_->next(tree_->next(node_));
  return *this;
}

}  // namespace json_detail

// ---- JsonDocument ----

JsonDocument::JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}

JsonValue JsonDocument::root() const { return JsonValue(tree_.get(), 0); }

std::string JsonDocument::with_position(std::string message, std::size_t offset) const {
  return tree_->locate(std::move(message), offset, offset >= tree_->text.size());
}

namespace {

// Scans the tree's text as one value with nothing but white space after it.
VoidResult scan_whole(Tree& t, bool decode = true) {
  json_detail::Scanner scanner(t, nullptr, decode);
  if (!scanner.scan_value()) {
    auto& f = scanner.fault();
    return Err(t.locate(std::move(f.message), f.at, f.eof));
  }
  std::size_t stop;
  if (!json_detail::only_ws_after(t, scanner.pos(), stop)) {
    return Err(t.locate("trailing characters", stop, false));
  }
  return {};
}

}  // namespace

Result<JsonDocument> parse_json(std::string text, JsonPositions positions) {
  auto tree = json_detail::make_tree(std::move(text), positions);
  if (!tree) return Err(tree.error());
  Tree& t = **tree;
  if (auto scanned = scan_whole(t); !scanned) return Err(std::move(scanned.error()));
  return JsonDocument(std::move(*tree));
}

Result<CheckedJson> check_json(std::string text) {
  auto tree = json_detail::make_tree(std::move(text), JsonPositions::scan_only);
  if (!tree) return Err(tree.error());
  Tree& t = **tree;
  if (auto scanned = scan_whole(t, false); !scanned) return Err(std::move(scanned.error()));
  const JsonKind kind = JsonValue(&t, 0).kind();
  return CheckedJson{std::move(t.text), kind};
}

// ---- ReusableJsonParser ----

namespace {

// Beyond these the storage of one document is given back after it.
constexpr std::size_t kKeptTextBytes = 256 * 1024;
constexpr std::uint32_t kKeptSlots = 16 * 1024;

}  // namespace

ReusableJsonParser::ReusableJsonParser() = default;
ReusableJsonParser::ReusableJsonParser(ReusableJsonParser&&) noexcept = default;
ReusableJsonParser& ReusableJsonParser::operator=(ReusableJsonParser&&) noexcept = default;
ReusableJsonParser::~ReusableJsonParser() = default;

Result<JsonValue> ReusableJsonParser::parse(std::string_view text, JsonPositions positions) {
  if (text.size() >= UINT32_MAX) return Err("JSON text too large (4 GiB or more)");
  if (!tree_) tree_ = std::make_unique<Tree>();
  Tree& t = *tree_;
  if (t.text.capacity() > kKeptTextBytes) std::string().swap(t.text);
  if (t.capacity > kKeptSlots) {
    t.blocks.clear();
    t.capacity = 0;
  }
  if (t.line_feeds.capacity() > kKeptSlots) std::vector<std::uint32_t>().swap(t.line_feeds);
  t.text.assign(text);
  t.count = 0;
  t.line_feeds.clear();
  t.scanned = 0;
  t.positions = positions;
  if (auto scanned = scan_whole(t); !scanned) return Err(std::move(scanned.error()));
  return JsonValue(&t, 0);
}

Result<JsonTaggedScan> scan_tagged_json(std::string text, const JsonTag& tag) {
  auto tree = json_detail::make_tree(std::move(text), JsonPositions::scan_only);
  if (!tree) return Err(tree.error());
  Tree& t = **tree;
  json_detail::Scanner scanner(t, &tag);
  if (!scanner.scan_value()) {
    auto& f = scanner.fault();
    return Err(t.locate(std::move(f.message), f.at, f.eof));
  }
  JsonTaggedScan scan;
  scan.variant = scanner.variant;
  scan.array_form = scanner.array_form;
  scan.end = scanner.pos();
  scan.document = JsonDocument(std::move(*tree));
  JsonValue root = scan.document.root();
  if (scan.array_form) {
    bool first = true;
    for (JsonValue element : root.elements()) {
      if (!first) scan.elements.push_back(element);
      first = false;
    }
  } else {
    for (auto it = root.members().begin(), end = root.members().end(); it != end; ++it) {
      JsonMember member = *it;
      if (member.key_offset == t.word(scanner.tag_key_node)) continue;
      scan.members.push_back(member);
    }
  }
  return scan;
}

VoidResult JsonTaggedScan::finish() const {
  const Tree& t = *document.tree();
  std::size_t stop;
  if (!json_detail::only_ws_after(t, end, stop))
    return Err(t.locate("trailing characters", stop, false));
  return {};
}

// ---- generic values ----

namespace {

template <typename Json>
Json convert(const Tree& t, std::uint32_t node) {
  switch (t.kind(node)) {
    case slot::Null:
      return Json(nullptr);
    case slot::False:
      return Json(false);
    case slot::True:
      return Json(true);
    case slot::Int:
      return Json(JsonValue(&t, node).as_int64());
    case slot::UInt:
      return Json(JsonValue(&t, node).as_uint64());
    case slot::Float:
      return Json(JsonValue(&t, node).as_double());
    case slot::Str:
    case slot::StrEsc:
      return Json(std::string(t.string_at(node)));
    case slot::Array: {
      Json out = Json::array();
      for (JsonValue element : JsonValue(&t, node).elements()) {
        out.push_back(convert<Json>(t, element.node()));
      }
      return out;
    }
    default: {
      Json out = Json::object();
      for (auto it = JsonValue(&t, node).members().begin(),
                end = JsonValue(&t, node).members().end();
           it != end; ++it) {
        JsonMember m = *it;
        out[std::string(m.key)] = convert<Json>(t, m.value.node());
      }
      return out;
    }
  }
}

}  // namespace

nlohmann::json to_json(JsonValue value) {
  return convert<nlohmann::json>(*value.tree(), value.node());
}

nlohmann::ordered_json to_ordered_json(JsonValue value) {
  return convert<nlohmann::ordered_json>(*value.tree(), value.node());
}

Result<JsonDocument> json_document_from(const nlohmann::json& value) {
  return parse_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<JsonDocument> json_document_from(const nlohmann::ordered_json& value) {
  return parse_json(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace velkor
