/*
 * Compares the JSON writers with fixed strings and with nlohmann's own dump, and checks the debug
 * notation against tables. The write_compact and write_pretty tests spell out the expected text.
 * The text and value writers are instead held to what nlohmann produces for the same content,
 * first over tables of chosen cases and then, for strings and parsed documents, over random input
 * from fixed seeds. Parsed documents take two paths that must meet: straight from the parser's
 * value through JsonValueWriter, and through to_json and dump.
 */
#include "util/json/writer.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json/debug_form.h"
#include "util/json/strict_reader.h"
#include "util/json/text_writer.h"
#include "util/json/value_writer.h"

namespace velkor {
namespace {

TEST(JsonWriter, RecordsKeepDeclaredOrderGenericValuesSortKeys) {
  nlohmann::ordered_json record;
  record["id"] = "t1";
  record["phase"] = "";
  record["agent"] = nullptr;
  record["depends_on"] = nlohmann::ordered_json::array();
  record["sessions"] = nlohmann::ordered_json::object();
  EXPECT_EQ(write_compact(record),
            R"({"id":"t1","phase":"","agent":null,"depends_on":[],"sessions":{}})");
  // to_generic turns the ordered record into a value with sorted keys, so the same content is
  // written with "agent" first.
  EXPECT_EQ(write_compact(to_generic(record)),
            R"({"agent":null,"depends_on":[],"id":"t1","phase":"","sessions":{}})");

  // Keys sort by byte, which puts the capital "B" before "z" in the inner object.
  nlohmann::json generic = {{"b", 1}, {"a", {{"z", 2.5}, {"B", true}}}};
  EXPECT_EQ(write_compact(generic), R"({"a":{"B":true,"z":2.5},"b":1})");
}

TEST(JsonWriter, FilesAreIndentedByTwoSpacesWithoutFinalLineBreak) {
  // The extra braces count: the innermost pair makes an object, and the list around it, whose only
  // item is that object, makes an array. Empty containers stay on one line, and 1.0 keeps its
  // fraction.
  nlohmann::json value = {{"phases", {{{"tasks", nlohmann::json::array()}}}}, {"n", 1.0}};
  EXPECT_EQ(write_pretty(value),
            "{\n"
            "  \"n\": 1.0,\n"
            "  \"phases\": [\n"
            "    {\n"
            "      \"tasks\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_pretty(nlohmann::ordered_json::object()), "{}");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split after \xFF because a hex escape takes as many hex digits as follow, and
  // the letter b is one. The \xC3 at the end is a lead byte without its second byte.
  nlohmann::json value = {{"name", std::string("a\xFF"
                                               "b\xC3")},
                          {"ok", "é\n\x01"}};
  // Each broken byte becomes one U+FFFD (EF BF BD), while valid text outside ASCII stays raw and
  // the control character is escaped.
  EXPECT_EQ(write_compact(value),
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\",\"ok\":\"é\\n\\u0001\"}");
  // Keys need the same replacement as values, here in the indented form.
  nlohmann::ordered_json record;
  record["k\xFE"] = "v";
  EXPECT_EQ(write_pretty(record), "{\n  \"k\xEF\xBF\xBD\": \"v\"\n}");
}

// The text writer's strings and numbers against nlohmann's dump of the same
// content, in both modes: a table of the cases that differ in kind, then
// many strings drawn from bytes that sit on the edges of UTF-8's rules.
TEST(JsonTextWriter, WritesWhatNlohmannDumpsWithReplace) {
  // The indent of -1 asks nlohmann for its compact form. On failure the text is shown in its ASCII
  // form, so that broken bytes stay readable in the log.
  auto expect_same = [](const std::string& text) {
    for (bool ascii : {true, false}) {
      std::string ours;
      append_json_string(ours, text, ascii);
      EXPECT_EQ(ours,
                nlohmann::json(text).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace))
          << (ascii ? "ascii " : "utf-8 ")
          << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
  };
  // The row with a NUL gives its length, 10, because a plain literal would end at the NUL and drop
  // the control characters after it.
  const std::vector<std::string> table = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul\0 \x01 \x1f \x7f", 10),
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xE2\x80\xA8",  // 2- and 3-byte, U+2028
      "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",                  // astral: surrogate pairs
      "\xEF\xBF\xBD given",                                 // U+FFFD itself
      "\xFF lone \x80 \xC0\xAF \xC1\xBF",                   // never valid, overlong leads
      "\xE0\x80\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xF5",    // overlong, surrogate, too large
      "\xE2\x82 cut \xF0\x9F\x98",                          // cut short by another byte
      "\xC3\xC3\xA9",                                       // a lead that restarts
      "ends cut \xF0\x9F",                                  // cut short by the end
  };
  for (const std::string& text : table) expect_same(text);

  // These include the bounds for the second byte: after E0 it starts at A0, after ED it ends at
  // 9F, after F0 it starts at 90 and after F4 it ends at 8F. C0, F5 and FF never occur in valid
  // UTF-8, and C2 is the lowest valid lead.
  const unsigned char edges[] = {0x00, 0x09, 0x1F, '"',  '\\', 'a',  0x7F, 0x80, 0x8F,
                                 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1,
                                 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 random(20261214);
  // Both bounds of the distribution are inclusive, hence the minus one; sizeof gives the number of
  // entries because each is one byte. Length 0 brings in empty strings.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof edges - 1), length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string text(length(random), '\0');
    for (char& c : text) c = static_cast<char>(edges[pick(random)]);
    expect_same(text);
    // An EXPECT failure does not end the loop, so this stops at the first difference. A failure in
    // the table above counts as well, and then one round is run.
    if (::testing::Test::HasFailure()) break;
  }

  // The smallest 64-bit integer is the hard case, since its positive counterpart does not fit the
  // type.
  for (std::int64_t n :
       {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1700000000},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    std::string ours;
    append_json_int(ours, n);
    EXPECT_EQ(ours, nlohmann::json(n).dump());
  }
  // This value lies above the signed range, so it needs the unsigned function.
  std::string largest;
  append_json_uint(largest, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(largest, nlohmann::json(std::numeric_limits<std::uint64_t>::max()).dump());
}

// A parsed value written straight to text against nlohmann's dump of its
// generic value: a table of documents where the two could part (key order
// by byte, repeated keys, number forms, escapes, text outside ASCII), then
// many documents drawn from those pieces, all through one writer so that
// its storage carries over from one value to the next.
TEST(JsonValueWriter, WritesWhatTheGenericValueDumps) {
  JsonValueWriter writer;
  ReusableJsonParser parser;
  // A failed ASSERT leaves only this lambda, not the test, so the callers carry on with the next
  // text.
  auto expect_same = [&](const std::string& text) {
    auto value = parser.parse(text);
    ASSERT_TRUE(value) << text << ": " << value.error();
    std::string ours = "[";  // appended to what is there
    writer.append(ours, *value);
    // to_json sorts the keys and keeps the last value of a repeated one, and the writer has to
    // reach the same result from members in document order. For example,
    // {"a":1,"a":{"x":1},"b":0,"a":[2]} must come out as {"a":[2],"b":0}.
    EXPECT_EQ(ours,
              "[" + to_json(*value).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace))
        << text;
  };
  // In the first object with members, byte order is "", "B", "_", "a", "aa", "b". The long object
  // lists its keys almost in reverse and repeats "a", so sorting and dropping repeats are tried
  // together on 18 members.
  const std::vector<std::string> table = {
      "null",
      "true",
      "[]",
      "{}",
      R"({"b":1,"a":2,"B":3,"_":4,"aa":5,"":6})",
      R"({"a":1,"a":{"x":1},"b":0,"a":[2]})",
      R"({"k":{"z":1,"z":2,"y":{"q":[{"b":1,"a":2}]}},"j":{}})",
      "{\"\xC3\xA9\":1,\"z\":2,\"\xF0\x9F\x99\x82\":3,\"\\u0000\":4,\"\\u007f\":5,\"~\":6}",
      R"({"p":1,"o":2,"n":3,"m":4,"l":5,"k":6,"j":7,"i":8,"h":9,"g":10,"f":11,"e":12,"d":13,"c":14,"b":15,"a":16,"a":17,"Z":18})",
      R"([0,-0,-0.0,0.0,1,-1,1.5e3,1E+2,1.5e-7,0.1,2.5,100.0,1e15,1e16,1e22,-1e-5,0.0001,0.00001])",
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([123456789012345678901234567890,1e-400,4.9e-324,1.7976931348623157e308])",
      R"(["\"\\\/\b\f\n\r\t","\u0001\u001f\u007f","caf\u00e9 \ud83d\ude42","\u2028"])",
      "[\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x99\x82\"]",
      R"([[[[[[{"deep":[[[]]]}]]]]]])",
  };
  for (const std::string& text : table) expect_same(text);
  // Each byte that needs a look at each place of the eight-byte steps.
  for (const std::string special :
       {"\\\"", "\\\\", "\\n", "\\u0001", "\x7F", "\xC3\xA9", "\xF0\x9F\x99\x82", "\\u00e9"}) {
    // Up to 17 plain bytes cover two full steps and the start of a third. The second copy, nine
    // plain bytes after the first, falls at another place within its step.
    for (std::size_t before = 0; before < 18; ++before) {
      expect_same("[\"" + std::string(before, 'a') + special + "bcdefghij" + special + "\"]");
    }
  }

  // There are only seven keys, so an object of eight or more members is sure to repeat one. The
  // NUL key is written as an escape and has to be sorted by its decoded byte.
  const std::vector<std::string> keys = {"a", "b", "B", "type", "\xC3\xA9", "\\u0000", ""};
  const std::vector<std::string> scalars = {"null",
                                            "false",
                                            "0",
                                            "-0",
                                            "7",
                                            "-12",
                                            "3.25",
                                            "1e300",
                                            "1e-7",
                                            "18446744073709551615",
                                            R"("")",
                                            R"("text")",
                                            R"("a\nb")",
                                            "\"\xE2\x86\x92\"",
                                            R"("\ud83d\ude00")"};
  std::mt19937 random(20261216);
  // The function is held in a std::function so that the lambda can call itself by name.
  std::function<std::string(int)> draw = [&](int depth) -> std::string {
    const unsigned roll = random() % 4;
    // Rolls 0 and 1 give a scalar, 2 an array and 3 an object. At depth 0 a scalar is forced,
    // which ends the recursion: draw(3) nests at most three containers.
    if (depth == 0 || roll < 2) return scalars[random() % scalars.size()];
    std::string text(1, roll == 2 ? '[' : '{');
    // The count is drawn once, from 0 to 19, so empty containers occur too.
    for (unsigned i = 0, n = random() % 20; i < n; ++i) {
      if (i) text += ',';
      if (roll == 3) text += "\"" + keys[random() % keys.size()] + "\":";
      text += draw(depth - 1);
    }
    return text + (roll == 2 ? ']' : '}');
  };
  for (int round = 0; round < 2000; ++round) {
    expect_same(draw(3));
    if (::testing::Test::HasFailure()) break;
  }
}

// Whole values appended to text already there: what nlohmann dumps for the
// same value, members in the value's own order, in both modes.
TEST(JsonTextWriter, AppendsWholeValuesAsNlohmannDumpsThem) {
  using nlohmann::ordered_json;
  ordered_json chunk;
  chunk["sessionKey"] = "main:1";
  chunk["text"] = "caf\xC3\xA9 \xF0\x9F\x98\x80 \xFF\n\"quoted\" \x7f";
  chunk["done"] = false;
  ordered_json nested;
  // The key holds U+2028, so escaping in ASCII mode is tried on keys as well. Keys are added as z,
  // a, m, u, i, f, and a writer that sorted them would fail.
  nested["z\xE2\x80\xA8key"] = ordered_json::array({1, -2, 3.25, 1e300, -0.0, nullptr, true});
  nested["a"] = ordered_json::object();
  nested["m"] = ordered_json::array({ordered_json::array(), ordered_json::object({{"y", 1}})});
  nested["u"] = std::numeric_limits<std::uint64_t>::max();
  nested["i"] = std::numeric_limits<std::int64_t>::min();
  nested["f"] = 0.1;
  // The default value is null, and the two lead bytes in a row must give two replacement
  // characters. The binary value has no JSON form of its own; nlohmann dumps it as an object,
  // which the writer must match.
  const std::vector<ordered_json> table = {
      chunk,
      nested,
      ordered_json(),
      ordered_json("\xC3\xC3"),
      ordered_json(7),
      ordered_json(2.5),
      ordered_json::array(),
      ordered_json::binary({1, 2}),
  };
  for (const ordered_json& value : table) {
    for (bool ascii : {true, false}) {
      // The prefix must survive in front of the value, which shows that the function appends and
      // does not clear.
      std::string ours = "prefix(";
      append_json_value(ours, value, ascii);
      EXPECT_EQ(ours,
                "prefix(" + value.dump(-1, ' ', ascii, ordered_json::error_handler_t::replace))
          << (ascii ? "ascii " : "utf-8 ")
          << value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
    }
  }
}

TEST(DebugForm, QuoteTable) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"qa", R"("qa")"},
      {"", R"("")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"'single'", R"("'single'")"},
      {"café 😀 日本", R"("café 😀 日本")"},
      {"e\xCC\x81", R"("e\u{301}")"},     // combining acute accent (grapheme extend)
      {"\xE2\x80\x8B", R"("\u{200b}")"},  // zero width space (format)
      {"\xE2\x80\x8D", R"("\u{200d}")"},  // zero width joiner
      {"a\xC2\xA0"
       "b",
       R"("a\u{a0}b")"},                  // no-break space (space separator)
      {"\xE2\x80\xA8", R"("\u{2028}")"},  // line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},  // private use
      {"\xC2\x85", R"("\u{85}")"},        // C1 control
      {"\xEF\xBF\xBE", R"("\u{fffe}")"},  // noncharacter (unassigned)
      {"\xFF"
       "x",
       "\"\xEF\xBF\xBDx\""},  // invalid UTF-8 shows as U+FFFD
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(debug_quote(row.in), row.out);
  }
}

TEST(DebugForm, OptionsTuplesAndNumbers) {
  EXPECT_EQ(debug_optional(std::string("x")), R"(Some("x"))");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  // debug_tuple takes its field already rendered, so the caller does the quoting. In the next
  // check the inner quote carries one backslash, which shows that the field is not escaped a
  // second time.
  EXPECT_EQ(debug_tuple("Custom", debug_quote("Coordinator")), R"(Custom("Coordinator"))");
  EXPECT_EQ(debug_tuple("Custom", debug_quote("q\"a")), R"(Custom("q\"a"))");
  // A whole number keeps ".0" to stay apart from an integer, negative zero keeps its sign, and
  // exponents have neither a plus sign nor padding.
  EXPECT_EQ(format_float(1.0), "1.0");
  EXPECT_EQ(format_float(2.5), "2.5");
  EXPECT_EQ(format_float(-0.0), "-0.0");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(1e300), "1e300");
  EXPECT_EQ(format_float(1.5e-7), "1.5e-7");
}

TEST(DebugForm, GenericValues) {
  // The members come out sorted because nlohmann::json sorts its keys, not in the order of the
  // text. Integers and floats stay distinct, as Number(1) here and Number(1.0) below show.
  EXPECT_EQ(debug_json(nlohmann::json::parse(R"({"ok":true,"n":[1,2.5]})")),
            R"(Object {"n": Array [Number(1), Number(2.5)], "ok": Bool(true)})");
  EXPECT_EQ(debug_json(nullptr), "Null");
  EXPECT_EQ(debug_json(nlohmann::json::array()), "Array []");
  EXPECT_EQ(debug_json(nlohmann::json::object()), "Object {}");
  // Inside the raw literal \t is a JSON escape, which parsing turns into a real tab and the debug
  // form writes as \t again.
  EXPECT_EQ(debug_json(nlohmann::json::parse(R"([-1,1.0,"\ta"])")),
            R"(Array [Number(-1), Number(1.0), String("\ta")])");
}

}  // namespace
}  // namespace velkor
