/*
 * Checks the JSON reader by turning its results into short strings and comparing them with exact
 * expected text. Parsed trees pass through render, which shows number kinds and repeated members,
 * and failures become "error: " plus the message, so one table can hold both outcomes. That table,
 * value_cases, is run against parse_json, a reused ReusableJsonParser and check_json, which holds
 * the three to the same messages and columns. Other tests cover lookup, nesting depth, offsets,
 * conversion to and from nlohmann values, and moved documents. The tagged message tests go through
 * scan, which renders the variant, the remaining fields and then the outcome of finish().
 */
#include "util/json/strict_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json/debug_form.h"
#include "util/json/fields.h"
#include "util/json/json_check.h"

namespace velkor {
namespace {

// Renders a value with its kinds visible: u7 (unsigned), i-1 (signed),
// f1.5 (floating point), members in document order with repeats.
std::string render(JsonValue v) {
  // An integer without a minus that fits 64 bits is unsigned (0 gives u0), one with a minus is
  // signed (-0 gives i0), and one too large for either becomes floating point. The letter in front
  // makes a change of kind fail a test even when the digits agree.
  switch (v.kind()) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return v.as_bool() ? "true" : "false";
    case JsonKind::integer:
      return "i" + std::to_string(v.as_int64());
    case JsonKind::unsigned_:
      return "u" + std::to_string(v.as_uint64());
    case JsonKind::floating:
      return "f" + format_float(v.as_double());
    case JsonKind::string:
      return debug_quote(v.as_string());
    case JsonKind::array: {
      std::string out = "[";
      // An output of one character is just the opening bracket, so the first element gets no comma
      // and the later ones do.
      for (JsonValue e : v.elements()) out += (out.size() > 1 ? "," : "") + render(e);
      return out + "]";
    }
    case JsonKind::object: {
      std::string out = "{";
      // Walking the members, rather than calling find for each key, is what keeps repeats visible:
      // find would give the last value of a key only.
      for (JsonMember m : v.members()) {
        out += (out.size() > 1 ? "," : "") + debug_quote(m.key) + ":" + render(m.value);
      }
      return out + "}";
    }
  }
  // Reached only when kind() matches none of the cases; the mark then makes the comparison fail.
  return "?";
}

// For example, nested(3) is "[[[]]]". The innermost array is empty, so render gives back the same
// text and the string serves as both input and expectation.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
  std::string text;
  std::string expected;  // rendered value, or "error: <exact text>"
};

std::vector<Case> value_cases() {
  return {
      // Order and repeated keys are kept.
      {R"({"b":1,"a":2,"b":3})", R"({"b":u1,"a":u2,"b":u3})"},
      {R"( [true,false,null,"x",{}] )", R"([true,false,null,"x",{}])"},
      // Numbers at the 64-bit edges.
      {"18446744073709551615", "u18446744073709551615"},
      {"18446744073709551616", "f18446744073709551616.0"},
      {"-9223372036854775808", "i-9223372036854775808"},
      {"-9223372036854775809", "f-9223372036854775808.0"},
      {"123456789012345678901234567890", "f1.2345678901234568e29"},
      {"-0", "i0"},
      {"0", "u0"},
      {"1.0", "f1.0"},
      {"1e3", "f1000.0"},
      {"-1.5E-2", "f-0.015"},
      {"1e-400", "f0.0"},
      {"-0.00001e-330", "f-0.0"},
      {"5e-324", "f5e-324"},
      {"0.2e310", "error: number out of range at line 1 column 1"},
      {"[1, -1e309]", "error: number out of range at line 1 column 5"},
      {"1e400", "error: number out of range at line 1 column 1"},
      // Strings: escapes, surrogate pairs, raw UTF-8.
      {R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", R"("a\"\\/\u{8}\u{c}\n\r\té😀")"},
      {"\"caf\xC3\xA9\"", "\"café\""},
      {R"("\ud800")", "error: lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\udc00")", "error: lone trailing surrogate in hex escape at line 1 column 7"},
      {R"("\q")", "error: invalid escape at line 1 column 3"},
      {R"("\u12x4")", "error: invalid escape at line 1 column 6"},
      {"\"a\x01\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "3"},
      {"\"a\xC3(\"", "error: invalid UTF-8 in string at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "error: invalid UTF-8 in string at line 1 column 2"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      // Syntax.
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
      {"tru", "error: EOF while parsing a value at line 1 column 3"},
      {"trux", "error: expected value at line 1 column 4"},
      {"01", "error: invalid number at line 1 column 2"},
      {"1.", "error: EOF while parsing a value at line 1 column 2"},
      {"-x", "error: invalid number at line 1 column 2"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {R"({"a":1,})", "error: trailing comma at line 1 column 8"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "error: expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "error: expected `:` at line 1 column 6"},
      {"{1:2}", "error: key must be a string at line 1 column 2"},
      {"[1,2", "error: EOF while parsing a list at line 1 column 4"},
      {R"({"a":1)", "error: EOF while parsing an object at line 1 column 6"},
      {"{\n  \"a\": 1,\n  x\n}", "error: key must be a string at line 3 column 3"},
      // Trailing characters.
      {"{\"a\":1}\n\t \r", R"({"a":u1})"},
      {R"({"a":1} x)", "error: trailing characters at line 1 column 9"},
      {"1\n2", "error: trailing characters at line 2 column 1"},
      // Depth: 127 levels are read, 128 refused at the 128th bracket.
      {nested(127), nested(127)},
      {nested(128), "error: recursion limit exceeded at line 1 column 128"},
  };
}

TEST(JsonReader, ValuesAndErrorsTable) {
  for (const Case& c : value_cases()) {
    SCOPED_TRACE(c.text);
    auto doc = parse_json(c.text);
    // The result is tested first because root() may be read only on success and error() only on
    // failure.
    std::string got = doc ? render(doc->root()) : "error: " + doc.error();
    EXPECT_EQ(got, c.expected);
  }
}

// The reader looks at a string eight bytes at a time: whatever ends the
// plain run (the closing quote, an escape, a control character, a UTF-8
// sequence, valid or not) is found at every offset, with its exact column.
TEST(JsonReader, StringsWithASpecialByteAtAnyOffset) {
  // Ten bytes are more than one eight-byte step, so plain bytes still follow the special one when
  // it falls at the end of a step.
  const std::string tail(10, 'y');
  // Offsets 0 to 19 put the special byte at each place of two full steps and at the start of a
  // third.
  for (std::size_t k = 0; k < 20; ++k) {
    SCOPED_TRACE("offset " + std::to_string(k));
    const std::string run(k, 'x');
    // The opening quote is column 1 and the run fills columns 2 to k + 1, so the special byte
    // stands at k + 2; with k = 3 that is column 5.
    const std::string column = std::to_string(k + 2);
    // In the first row the sixteen spaces leave room for a whole step beyond the closing quote.
    // The last row has no closing quote, so its column is the length of the text, 1 + k + 10,
    // which is 11 for k = 0.
    const std::vector<Case> cases = {
        {"\"" + run + "\"" + std::string(16, ' '), debug_quote(run)},
        {"\"" + run + "\\n" + tail + "\"", debug_quote(run + "\n" + tail)},
        {"\"" + run + "\xC3\xA9" + tail + "\"", debug_quote(run + "\xC3\xA9" + tail)},
        {"\"" + run + "\x01" + tail + "\"",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column " +
             column},
        {"\"" + run + "\xC3(" + tail + "\"",
         "error: invalid UTF-8 in string at line 1 column " + column},
        {"\"" + run + tail, "error: EOF while parsing a string at line 1 column " +
                                std::to_string(1 + k + tail.size())},
    };
    for (const Case& c : cases) {
      auto doc = parse_json(c.text);
      EXPECT_EQ(doc ? render(doc->root()) : "error: " + doc.error(), c.expected) << c.text;
    }
  }
}

// One parser through the whole table, twice: nothing of one text (its line
// feeds, its tree, its decoded strings) shows in the next.
TEST(JsonReader, ReusableParserReadsEachTextAsParseJsonDoes) {
  // The parser has to live outside both loops to carry its storage along. The table ends with a
  // refused text, nested(128), so the second round starts on a parser that has just failed.
  ReusableJsonParser parser;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : value_cases()) {
      SCOPED_TRACE(c.text);
      auto value = parser.parse(c.text);
      // The value is rendered before the next call of parse, so no handle is used across two
      // texts.
      std::string got = value ? render(*value) : "error: " + value.error();
      EXPECT_EQ(got, c.expected);
    }
  }
}

// The check of a text meets the table as parse_json does, and hands each
// text that reads back as it was given, escapes and all.
TEST(JsonReader, CheckReadsEachTextAsParseJsonDoesAndKeepsIt) {
  for (const Case& c : value_cases()) {
    SCOPED_TRACE(c.text);
    auto checked = check_json(c.text);
    auto document = parse_json(c.text);
    // Here parse_json is the reference instead of the expected column, which is in render's
    // notation and says nothing about the text that is kept.
    if (!document) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), document.error());
      continue;
    }
    // This has to be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->text, c.text);
    EXPECT_EQ(checked->kind, document->root().kind());
  }
}

// A document far larger than the kept storage, then small ones again: the
// storage given back is grown anew.
TEST(JsonReader, ReusableParserAfterALargeDocument) {
  ReusableJsonParser parser;
  std::string big = "[";
  // Each element is its number followed by a backslash and an n, so all 100000 strings need
  // decoding and the decoded text grows along with the tree.
  for (int i = 0; i < 100000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\\n\"";
  big += "]";
  auto large = parser.parse(big);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->size(), 100000u);
  std::string last;
  // The walk goes through the whole array, and the last string must hold a real line feed in place
  // of the escape.
  for (JsonValue e : large->elements()) last = e.as_string();
  EXPECT_EQ(last, "99999\n");
  // The first round meets the parser just after the large document, the other two just after a
  // small one.
  for (int i = 0; i < 3; ++i) {
    auto small = parser.parse(R"({"a":[1,"\u00e9"],"b":{}})");
    ASSERT_TRUE(small);
    EXPECT_EQ(render(*small), R"({"a":[u1,"é"],"b":{}})");
  }
}

// Only a value's own members are searched, so the "c" inside "b" is not found from the root. On a
// value that is not an object or not valid, find returns another invalid value, which lets calls
// be chained and valid() be asked once at the end.
TEST(JsonReader, FindTakesTheLastMemberOfAKey) {
  auto doc = parse_json(R"({"a":1,"b":{"c":2},"a":3})");
  ASSERT_TRUE(doc);
  JsonValue root = doc->root();
  EXPECT_EQ(root.find("a").as_uint64(), 3u);
  EXPECT_EQ(root.find("b").find("c").as_uint64(), 2u);
  EXPECT_FALSE(root.find("c").valid());
  EXPECT_FALSE(root.find("a").find("x").valid());  // not an object
  EXPECT_FALSE(root.find("missing").find("x").valid());
}

TEST(JsonReader, FindAllReadsSeveralKeysAsFindDoes) {
  auto doc = parse_json(R"({"b":{"c":2},"a":1,"x":true,"a":"last"})");
  ASSERT_TRUE(doc);
  // Results come back in the order of the arguments, not of the document: "b" stands first in the
  // text but second in this binding.
  const auto [a, b, c] = doc->root().find_all("a", "b", "c");
  EXPECT_EQ(a.as_string(), "last");
  EXPECT_EQ(b.find("c").as_uint64(), 2u);
  EXPECT_FALSE(c.valid());
  for (JsonValue v : a.find_all("a", "b")) EXPECT_FALSE(v.valid());  // not an object
  for (JsonValue v : JsonValue().find_all("a")) EXPECT_FALSE(v.valid());
}

TEST(JsonReader, DeepObjectsCountLikeArrays) {
  std::string ok, too_deep;
  for (int i = 0; i < 127; ++i) ok += "{\"a\":";
  // The number in the middle adds no level, so 127 braces are just within the limit.
  ok += "1" + std::string(127, '}');
  ASSERT_TRUE(parse_json(ok));
  for (int i = 0; i < 128; ++i) too_deep += "{\"a\":";
  too_deep += "1" + std::string(128, '}');
  // Each {"a": takes five bytes, so the 128th brace is byte 127 * 5 + 1 = 636.
  EXPECT_EQ(parse_json(too_deep).error(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, VeryDeepInputIsRefusedWithoutExhaustingTheStack) {
  // Column 128 shows that reading stopped at the first bracket over the limit instead of
  // descending into the rest of the million.
  EXPECT_EQ(parse_json(std::string(1'000'000, '[')).error(),
            "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ValuesKeepTheirOffsets) {
  auto doc = parse_json("{\n \"k\": [1, \"x\"]\n}");
  ASSERT_TRUE(doc);
  JsonMember k = *doc->root().members().begin();
  EXPECT_EQ(k.key_offset, 3u);
  EXPECT_EQ(k.value.offset(), 8u);
  // The end offset is that of the value's last byte, not one past it: the array opens at 8 and its
  // closing bracket is at 15.
  EXPECT_EQ(k.value.end_offset(), 15u);
  EXPECT_EQ(k.value.size(), 2u);
  EXPECT_EQ(doc->with_position("here", k.value.offset()), "here at line 2 column 7");
}

TEST(JsonReader, ConvertsToGenericValues) {
  auto doc = parse_json(R"({"b":1,"a":[-1,2.5,"é"],"b":{"z":null}})");
  ASSERT_TRUE(doc);
  // A repeated key keeps its last value; plain json sorts, ordered_json keeps
  // the place of the first occurrence.
  EXPECT_EQ(to_json(doc->root()).dump(), R"({"a":[-1,2.5,"é"],"b":{"z":null}})");
  EXPECT_EQ(to_ordered_json(doc->root()).dump(), R"({"b":{"z":null},"a":[-1,2.5,"é"]})");
  // The nlohmann value owns its content, so it can outlive the temporary document, which is gone
  // after this statement. The kinds are checked too because a double cannot hold UINT64_MAX
  // exactly.
  nlohmann::json exact = to_json(parse_json("[18446744073709551615,-9223372036854775808]")->root());
  EXPECT_TRUE(exact[0].is_number_unsigned());
  EXPECT_EQ(exact[0].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(exact[1].get<std::int64_t>(), INT64_MIN);
}

TEST(JsonReader, DocumentFromGenericValue) {
  // nlohmann takes a braced list of pairs that begin with strings as an object, and {true,
  // nullptr} as an array. It sorts keys, hence "a" first in the result. The literal 1 is stored as
  // signed here yet reads back as u1.
  nlohmann::json value = {{"b", 1}, {"a", {true, nullptr}}};
  auto doc = json_document_from(value);
  ASSERT_TRUE(doc);
  EXPECT_EQ(render(doc->root()), R"({"a":[true,null],"b":u1})");
}

TEST(JsonReader, HandlesStayValidWhenTheDocumentMoves) {
  auto doc = parse_json(R"({"key":"value\n"})");
  ASSERT_TRUE(doc);
  JsonValue root = doc->root();
  // The handle root was taken before the move and is read after it, so what handles refer to must
  // stay in place when ownership passes on.
  JsonDocument moved = std::move(*doc);
  EXPECT_EQ(render(root), R"({"key":"value\n"})");
  EXPECT_EQ(render(moved.root()), R"({"key":"value\n"})");
}

// ---- the first pass of tagged messages ----

constexpr std::string_view kClientVariants[] = {"Request", "Ack"};
// scan uses the variant number as an index into kClientVariants, so the tag must be given that
// same array. The last string is what a message follows "expected" with when the text is neither
// an object nor an array.
const JsonTag kClientTag{"type", kClientVariants, "internally tagged enum ClientMsg"};

std::string scan(const std::string& text) {
  auto s = scan_tagged_json(text, kClientTag);
  if (!s) return "error: " + s.error();
  std::string out =
      std::string(kClientVariants[s->variant]) + (s->array_form ? " array" : " object");
  // The tag is left out of both lists, and the other fields keep their order and repeats, as in
  // x=[u1] request_id=u7 x=u2. The list of the form not used adds nothing to the output.
  for (const JsonMember& m : s->members) out += " " + std::string(m.key) + "=" + render(m.value);
  for (JsonValue e : s->elements) out += " " + render(e);
  // An error found this late is added after " / " instead of replacing the output, which shows
  // that the message itself had been read.
  auto end = s->finish();
  if (!end) out += " / " + end.error();
  return out;
}

TEST(JsonReader, TaggedScanTable) {
  // An unfinished text such as {"type":"Nope","x": still reports the bad name at column 14,
  // because the reader has not yet come to the missing part. In the last row 18 bytes precede the
  // brackets and the message counts as one level, so the 127th bracket opens level 128 at column
  // 18 + 127 = 145.
  const Case cases[] = {
      {R"({"type":"Ack"})", "Ack object"},
      {R"({"x":[1],"type":"Request","request_id":7,"x":2})",
       "Request object x=[u1] request_id=u7 x=u2"},
      {R"( ["Request",7,{"op":"Ping"}] )", R"(Request array u7 {"op":"Ping"})"},
      {R"(["Ack"])", "Ack array"},
      {R"({"typ\u0065":"Ack"})", "Ack object"},
      // The tag is checked the moment it is met.
      {R"({"type":"request"})",
       "error: unknown variant `request`, expected `Request` or `Ack` at line 1 column 17"},
      {R"({"type":"Nope","x":)",
       "error: unknown variant `Nope`, expected `Request` or `Ack` at line 1 column 14"},
      {R"({"type":5})",
       "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})",
       "error: invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":{"a":)",
       "error: invalid type: map, expected variant identifier at line 1 column 9"},
      {R"([["Ack"]])",
       "error: invalid type: sequence, expected variant identifier at line 1 column 2"},
      {R"({"type":"Ack","type":"Ack"})", "error: duplicate field `type` at line 1 column 21"},
      {R"({"a":{"type":1}})", "error: missing field `type` at line 1 column 16"},
      {"{}", "error: missing field `type` at line 1 column 2"},
      {"[]", "error: missing field `type` at line 1 column 2"},
      {R"("Ack")",
       "error: invalid type: string \"Ack\", expected internally tagged enum ClientMsg at line 1 "
       "column 5"},
      {"7",
       "error: invalid type: integer `7`, expected internally tagged enum ClientMsg at line 1 "
       "column 1"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {R"({"type":"Ack", x})", "error: key must be a string at line 1 column 16"},
      // Trailing text is looked at only by finish().
      {R"({"type":"Ack"})"
       "x",
       "Ack object / trailing characters at line 1 column 15"},
      {"{\"type\":\"Ack\"}\n", "Ack object"},
      // Depth counts the message itself as level 1.
      {R"({"type":"Ack","p":)" + nested(126) + "}", R"(Ack object p=)" + nested(126)},
      {R"({"type":"Ack","p":)" + nested(127) + "}",
       "error: recursion limit exceeded at line 1 column 145"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan(c.text), c.expected);
  }
}

TEST(JsonReader, ServerVariantsListedAsOneOf) {
  constexpr std::string_view variants[] = {"Response", "Event", "Error"};
  JsonTag tag{"type", variants, "internally tagged enum ServerMsg"};
  // Three names are listed after "one of", while two are joined by "or" as in the table above.
  // Names are compared with case, and the column is that of the closing quote: ten bytes from
  // column 9 end at 18.
  EXPECT_EQ(scan_tagged_json(R"({"type":"response"})", tag).error(),
            "unknown variant `response`, expected one of `Response`, `Event`, `Error` at line 1 "
            "column 18");
}

}  // namespace
}  // namespace velkor
