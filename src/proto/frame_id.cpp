#include "proto/frame_id.h"

#include <charconv>
#include <string>
#include <vector>

namespace velkor::proto {

namespace {

// Names compared here ("type", "request_id", a variant) are short ASCII
// words; a longer string is kept only far enough to tell it is none of them.
constexpr std::size_t kNameBytes = 32;

class FrameFront {
 public:
  explicit FrameFront(std::string_view text) : s_(text) {}

  // The next character after whitespace is `c`: it is taken.
  bool take(char c) {
    skip_ws();
    if (p_ == s_.size() || s_[p_] != c) return false;
    ++p_;
    return true;
  }

  // A string, decoded into `name` as far as kNameBytes + 1 bytes; a
  // character outside ASCII given by an escape stands as 0x80.
  bool string(std::string& name) {
    name.clear();
    if (!take('"')) return false;
    while (p_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[p_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      char decoded = static_cast<char>(c);
      if (c == '\\') {
        if (p_ == s_.size()) return false;
        switch (s_[p_++]) {
          case '"':
            decoded = '"';
            break;
          case '\\':
            decoded = '\\';
            break;
          case '/':
            decoded = '/';
            break;
          case 'b':
            decoded = '\b';
            break;
          case 'f':
            decoded = '\f';
            break;
          case 'n':
            decoded = '\n';
            break;
          case 'r':
            decoded = '\r';
            break;
          case 't':
            decoded = '\t';
            break;
          case 'u': {
            unsigned unit = 0;
            if (s_.size() - p_ < 4) return false;
            auto [end, error] = std::from_chars(s_.data() + p_, s_.data() + p_ + 4, unit, 16);
            if (error != std::errc() || end != s_.data() + p_ + 4) return false;
            p_ += 4;
            decoded = unit < 0x80 ? static_cast<char>(unit) : '\x80';
            break;
          }
          default:
            return false;
        }
      }
      if (name.size() <= kNameBytes) name += decoded;
    }
    return false;
  }

  // A number, literal or string: its text, undecoded.
  bool scalar(std::string_view& token) {
    skip_ws();
    const std::size_t start = p_;
    if (p_ < s_.size() && s_[p_] == '"') {
      std::string ignored;
      if (!string(ignored)) return false;
    } else {
      while (p_ < s_.size() && is_scalar_char(s_[p_])) ++p_;
    }
    token = s_.substr(start, p_ - start);
    return p_ != start;
  }

  // One value of any kind and depth, stepped over: its brackets must pair
  // up; what lies between them is not checked further.
  bool skip_value() {
    std::vector<char> open;
    do {
      skip_ws();
      if (p_ == s_.size()) return false;
      const char c = s_[p_];
      if (c == '{' || c == '[') {
        open.push_back(c == '{' ? '}' : ']');
        ++p_;
      } else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != c) return false;
        open.pop_back();
        ++p_;
      } else if (c == ',' || c == ':') {
        if (open.empty()) return false;
        ++p_;
      } else {
        std::string_view token;
        if (!scalar(token)) return false;
      }
    } while (!open.empty());
    return true;
  }

 private:
  static bool is_scalar_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '+' || c == '.';
  }

  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\t' || s_[p_] == '\r'))
      ++p_;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

// A JSON integer that fits 64 unsigned bits: digits, no sign, no leading
// zero, no fraction or exponent.
std::optional<std::uint64_t> unsigned_id(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), id);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return id;
}

std::optional<std::uint64_t> array_form_id(FrameFront& front, std::string_view type) {
  std::string name;
  std::string_view token;
  if (!front.string(name) || name != type || !front.take(',') || !front.scalar(token))
    return std::nullopt;
  return unsigned_id(token);
}

std::optional<std::uint64_t> object_form_id(FrameFront& front, std::string_view type) {
  bool type_seen = false;
  std::optional<std::uint64_t> id;
  std::string key;
  std::string name;
  std::string_view token;
  // Members up to the first fault; a fault ends the walk with what was met.
  while (!(type_seen && id) && front.string(key) && front.take(':')) {
    if (key == "type") {
      if (!front.string(name) || name != type) return std::nullopt;
      type_seen = true;
    } else if (key == "request_id") {
      if (id) return std::nullopt;  // repeated: no one id to answer
      if (!front.scalar(token)) break;
      id = unsigned_id(token);
      if (!id) return std::nullopt;
    } else if (!front.skip_value()) {
      break;
    }
    if (!front.take(',')) break;
  }
  if (!type_seen) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::uint64_t> leading_request_id(std::string_view text, std::string_view type) {
  FrameFront front(text);
  if (front.take('[')) return array_form_id(front, type);
  if (front.take('{')) return object_form_id(front, type);
  return std::nullopt;
}

}  // namespace velkor::proto
