// Strict JSON reader: one pass over a JSON text into a compact, read-only
// tree that keeps what a generic JSON library drops: object members in text
// order with repeated keys, integers as exact signed or unsigned 64-bit
// values, and the byte offset of every value for error positions. Nesting is
// limited to 127 levels (the outermost array or object is level 1); the scan
// is iterative and linear in the input.
//
// `JsonDocument` owns the text (moved in; strings with escapes are decoded in
// place, so no second copy of any string is made) and the tree (about five
// bytes per token); `JsonValue` and `JsonMember` are cheap handles into it, valid while the
// document lives (moving the document keeps them valid). Everything here is immutable after
// parsing, so a document may be read from any number of threads at once.
//
// Errors are plain texts. Faults of the scan (syntax, depth, trailing
// characters, and the tag checks of `scan_tagged_json`) always end with
// " at line L column C". Errors that the typed readers (fields.h) report on
// values of a document carry that ending only when the document was parsed
// with `JsonPositions::in_typed_errors`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace velkor {

enum class JsonKind : std::uint8_t {
  null,
  boolean,
  integer,    // negative integer, held as int64
  unsigned_,  // non-negative integer, held as uint64
  floating,   // any other number, held as double
  string,
  array,
  object,
};

// Whether typed reading errors on this document's values end with the
// value's line and column (file and argument texts read straight from their
// text) or not (values set aside by a first pass, and generic values).
enum class JsonPositions : std::uint8_t { scan_only, in_typed_errors };

namespace json_detail {
struct Tree;
template <typename Item>
class ChildRange;
}  // namespace json_detail

struct JsonMember;

// A handle on one value of a document.
class JsonValue {
 public:
  JsonValue() = default;

  JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::null; }
  bool is_bool() const { return kind() == JsonKind::boolean; }
  bool is_integer() const { return kind() == JsonKind::integer || kind() == JsonKind::unsigned_; }
  bool is_number() const { return is_integer() || kind() == JsonKind::floating; }
  bool is_string() const { return kind() == JsonKind::string; }
  bool is_array() const { return kind() == JsonKind::array; }
  bool is_object() const { return kind() == JsonKind::object; }

  // Accessors for the value's own kind; calling one for another kind is a
  // programming error (checked by assertion) and returns a zero value.
  bool as_bool() const;
  std::int64_t as_int64() const;       // JsonKind::integer
  std::uint64_t as_uint64() const;     // JsonKind::unsigned_
  double as_double() const;            // any number kind
  std::string_view as_string() const;  // decoded text (valid UTF-8)

  // Children of an array, and members of an object in text order, repeated
  // keys included. `size()` walks the children once.
  using ElementRange = json_detail::ChildRange<JsonValue>;
  using MemberRange = json_detail::ChildRange<JsonMember>;
  ElementRange elements() const;
  MemberRange members() const;
  std::size_t size() const;

  // The value of the member named `key` (its last one when the key repeats,
  // as the generic conversion keeps it); an invalid handle when there is
  // none or this is not an object.
  JsonValue find(std::string_view key) const;

  // The values of the members named `keys` (distinct), in their order,
  // found in one pass over the members and kept as `find` keeps them.
  template <typename... Keys>
  std::array<JsonValue, sizeof...(Keys)> find_all(Keys... keys) const {
    const std::array<std::string_view, sizeof...(Keys)> names{keys...};
    std::array<JsonValue, sizeof...(Keys)> found;
    find_keys(names.data(), found.data(), names.size());
    return found;
  }

  // Byte offset of the value's first character in the document's text, and,
  // for arrays and objects, of the closing bracket.
  std::size_t offset() const;
  std::size_t end_offset() const;

  // The text with " at line L column C" for `offset` appended, when the
  // document reports positions in typed errors; the text unchanged otherwise.
  std::string locate(std::string message, std::size_t at) const;
  std::string locate(std::string message) const { return locate(std::move(message), offset()); }

  bool valid() const { return tree_ != nullptr; }

  // internal
  JsonValue(const json_detail::Tree* tree, std::uint32_t node) : tree_(tree), node_(node) {}
  const json_detail::Tree* tree() const { return tree_; }
  std::uint32_t node() const { return node_; }

 private:
  void find_keys(const std::string_view* keys, JsonValue* found, std::size_t count) const;

  const json_detail::Tree* tree_ = nullptr;
  std::uint32_t node_ = 0;
};

struct JsonMember {
  std::string_view key;  // decoded
  JsonValue value;
  std::size_t key_offset = 0;  // offset of the key's opening quote
};

namespace json_detail {

// The elements of an array (`Item` = JsonValue) or the members of an object
// (`Item` = JsonMember), in text order, walked node by node through the tree.
template <typename Item>
class ChildRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Item;
    iterator() = default;
    iterator(const Tree* tree, std::uint32_t node) : tree_(tree), node_(node) {}
    Item operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const { return node_ == other.node_; }

   private:
    const Tree* tree_ = nullptr;
    std::uint32_t node_ = 0;  // the element's node, or the member's key node
  };
  ChildRange(const Tree* tree, std::uint32_t first, std::uint32_t end)
      : tree_(tree), first_(first), end_(end) {}
  iterator begin() const { return iterator(tree_, first_); }
  iterator end() const { return iterator(tree_, end_); }

 private:
  const Tree* tree_;
  std::uint32_t first_, end_;
};

template <>
inline JsonValue ChildRange<JsonValue>::iterator::operator*() const {
  return JsonValue(tree_, node_);
}
template <>
JsonMember ChildRange<JsonMember>::iterator::operator*() const;
template <>
ChildRange<JsonValue>::iterator& ChildRange<JsonValue>::iterator::operator++();
template <>
ChildRange<JsonMember>::iterator& ChildRange<JsonMember>::iterator::operator++();

}  // namespace json_detail

class JsonDocument {
 public:
  JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  JsonValue root() const;

  // Appends " at line L column C" for a byte offset of the text.
  std::string with_position(std::string message, std::size_t offset) const;

  // internal
  explicit JsonDocument(std::unique_ptr<json_detail::Tree> tree);
  json_detail::Tree* tree() const { return tree_.get(); }

 private:
  std::unique_ptr<json_detail::Tree> tree_;
};

// Reads one JSON value followed by nothing but JSON whitespace. The text is
// moved into the document. Texts of 4 GiB or more are refused.
Result<JsonDocument> parse_json(std::string text,
                                JsonPositions positions = JsonPositions::scan_only);

// Reads one text after another into storage it keeps, so that a stream of
// small documents (one message per line) costs no allocation once the
// storage has grown to their size. Each text is copied in (strings with
// escapes are decoded in the copy) and read as `parse_json` reads it, with
// the same errors. The value returned is valid until the next `parse` or
// the parser's end. Storage grown large by a big document is given back
// before the next one.
class ReusableJsonParser {
 public:
  ReusableJsonParser();
  ReusableJsonParser(ReusableJsonParser&&) noexcept;
  ReusableJsonParser& operator=(ReusableJsonParser&&) noexcept;
  ~ReusableJsonParser();

  Result<JsonValue> parse(std::string_view text,
                          JsonPositions positions = JsonPositions::scan_only);

 private:
  std::unique_ptr<json_detail::Tree> tree_;
};

// A document holding a generic value (members in the generic value's order,
// each key once), for typed reading of values that are already parsed.
// Nesting deeper than 127 levels is refused as in a text.
Result<JsonDocument> json_document_from(const nlohmann::json& value);
Result<JsonDocument> json_document_from(const nlohmann::ordered_json& value);

// Conversion to generic values. A repeated key keeps its last value (in
// `ordered_json` at the place of its first occurrence).
nlohmann::json to_json(JsonValue value);
nlohmann::ordered_json to_ordered_json(JsonValue value);

// First pass of a tagged message: the value must be an object that names its
// variant in member `key`, or an array whose first element names it. The tag
// is checked the moment it is met (before the rest of the text is read); all
// other members (or the further elements) are set aside for typed reading
// with no positions. The text after the value is not looked at until
// `finish()`, so faults in the set-aside members come before trailing text.
struct JsonTag {
  std::string_view key;                        // "type"
  std::span<const std::string_view> variants;  // {"Request", "Ack"}
  std::string_view non_container_expected;     // "internally tagged enum ClientMsg"
};

struct JsonTaggedScan {
  JsonDocument document;
  std::size_t variant = 0;
  bool array_form = false;
  std::vector<JsonMember> members;  // object form: every member but the tag
  std::vector<JsonValue> elements;  // array form: the elements after the tag
  std::size_t end = 0;              // offset just past the value

  // "trailing characters at line L column C" unless only whitespace follows.
  VoidResult finish() const;
};

Result<JsonTaggedScan> scan_tagged_json(std::string text, const JsonTag& tag);

}  // namespace velkor
