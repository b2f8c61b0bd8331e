/*
 * Exercises the typed JSON readers by comparing the values they fill in, or the exact error text
 * they return. In the record tests, text is parsed into a document whose root goes to a small
 * reader function, which binds keys to struct members through read_record. Those reader functions
 * nest: read_sample hands each element of a list to read_limits, and read_entry calls itself
 * through read_list. Further tests cover messages scanned for their tag first, enum variants and
 * string maps. Because errors are matched word for word, their wording and the order of the checks
 * are both fixed here.
 */
#include "util/json/fields.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velkor {
namespace {

struct Limits {
  std::uint64_t max_tasks = 0;
  std::uint64_t timeout = 0;
};

// The order of the fields is also their position in the array form: [4,5] sets max_tasks to 4 and
// timeout to 5. Both have defaults, so an empty array or an object with just one of them reads
// too.
Result<Limits> read_limits(JsonValue v) {
  Limits l;
  auto done = read_record(
      v, {.expecting = "struct Limits", .array_form = true},
      {field("max_tasks", l.max_tasks).or_default(), field("timeout", l.timeout).or_default()});
  if (!done) return Err(done.error());
  return l;
}

// A small record with one field of every presence and a few kinds.
struct Sample {
  std::string key;
  std::optional<std::string> note;
  std::uint16_t cols = 0;
  std::uint64_t count = 9;  // default when missing
  // Has the same C++ type as count, but is read through usize_field so that its errors say usize
  // instead of u64.
  std::uint64_t index = 0;  // usize
  std::string title;        // also read as "name"
  std::vector<std::string> args;
  nlohmann::json extra;  // any value, null when missing
  std::vector<Limits> limits;
};

// Values land in s by reference, and read_record itself reports only success or an error. Only key
// and cols must be present: note may be missing because it is optional, and the others are marked
// or_default. Adding, removing or moving a field changes the positional form and the "9 elements"
// in the expected errors.
Result<Sample> read_sample(JsonValue v) {
  Sample s;
  auto done =
      read_record(v, {.expecting = "struct Sample", .array_form = true},
                  {field("key", s.key), field("note", s.note), field("cols", s.cols),
                   field("count", s.count).or_default(), usize_field("index", s.index).or_default(),
                   field("title", s.title).also("name").or_default(),
                   field("args", s.args).or_default(), field("extra", s.extra).or_default(),
                   list_field("limits", s.limits, read_limits).or_default()});
  if (!done) return Err(done.error());
  return s;
}

// The "syntax: " prefix keeps parse failures apart from typed errors, so malformed text in a test
// row cannot pass as the typed error it expects.
Result<Sample> read_text(const std::string& text,
                         JsonPositions positions = JsonPositions::scan_only) {
  auto doc = parse_json(text, positions);
  if (!doc) return Err("syntax: " + doc.error());
  return read_sample(doc->root());
}

TEST(JsonFields, ReadsEveryFieldAndSkipsUnknownKeys) {
  // "Key" differs from "key" in case, so it is skipped as unknown; its 5 would otherwise be a
  // duplicate or a wrong type. The index is the largest 64-bit value and must not turn into a
  // floating point number. "name" fills title through its alias.
  auto s = read_text(R"({"zzz":{"deep":[[[{"a":null}]]]},"cols":80,"key":"k","note":"n","count":3,
                         "index":18446744073709551615,"name":"t","args":["a",""],"extra":{"b":[1]},
                         "Key":5,"limits":[{"max_tasks":2},[4,5],[]]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->key, "k");
  EXPECT_EQ(s->note, "n");
  EXPECT_EQ(s->cols, 80);
  EXPECT_EQ(s->count, 3u);
  EXPECT_EQ(s->index, UINT64_MAX);
  EXPECT_EQ(s->title, "t");
  EXPECT_EQ(s->args, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s->extra, nlohmann::json::parse(R"({"b":[1]})"));
  // The three elements use the three accepted shapes: an object with one field, a full array, and
  // an empty array that leaves both defaults.
  ASSERT_EQ(s->limits.size(), 3u);
  EXPECT_EQ(s->limits[0].max_tasks, 2u);
  EXPECT_EQ(s->limits[1].timeout, 5u);
  EXPECT_EQ(s->limits[2].max_tasks, 0u);
}

TEST(JsonFields, MissingOptionalAndDefaultedFields) {
  // An empty string and a zero count as present, so the two required fields are satisfied here.
  auto s = read_text(R"({"key":"","cols":0})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->key, "");
  EXPECT_EQ(s->note, std::nullopt);
  // or_default keeps the member's initializer, here 9, instead of writing zero.
  EXPECT_EQ(s->count, 9u);
  EXPECT_TRUE(s->extra.is_null());
  EXPECT_TRUE(s->args.empty());
}

TEST(JsonFields, ErrorTable) {
  struct Row {
    std::string text;
    std::string error;
  };
  // Two kinds of number need care. 18446744073709551616 is one above the u64 maximum, so it is
  // parsed as floating point and gives an invalid type, whereas 65536 for cols is still an integer
  // and gives an invalid value. In the array form, a short input reports the index of the first
  // required field it does not reach: ["k"] lacks the optional note at 1 and fails at cols, index
  // 2. An input that is too long reports its full length, such as 10.
  const Row rows[] = {
      // Missing: the first required field in declared order.
      {"{}", "missing field `key`"},
      {R"({"cols":1,"Key":"x"})", "missing field `key`"},
      {R"({"key":"a"})", "missing field `cols`"},
      // Duplicate: found before the value is read, alias under the field's key.
      {R"({"key":"a","key":5})", "duplicate field `key`"},
      {R"({"note":null,"note":"x","key":"a","cols":1})", "duplicate field `note`"},
      {R"({"title":"a","name":"b","key":"a","cols":1})", "duplicate field `title`"},
      {R"({"key":"a","key":"a","zz":1})", "duplicate field `key`"},
      {R"({"k\u0065y":"a","key":"b"})", "duplicate field `key`"},
      // Null on required and defaulted fields is read by the type's rule.
      {R"({"key":null,"cols":1})", "invalid type: null, expected a string"},
      {R"({"key":"a","cols":1,"count":null})", "invalid type: null, expected u64"},
      {R"({"key":"a","cols":1,"args":null})", "invalid type: null, expected a sequence"},
      // A wrong kind is reported before a missing field.
      {R"({"cols":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"note":1})", "invalid type: integer `1`, expected a string"},
      {R"({"key":"a","cols":1,"args":["x",3]})", "invalid type: integer `3`, expected a string"},
      // Integer ranges by type word.
      {R"({"key":"a","cols":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"key":"a","cols":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"key":"a","cols":80.0})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"key":"a","cols":1e3})", "invalid type: floating point `1000.0`, expected u16"},
      {R"({"key":"a","cols":true})", "invalid type: boolean `true`, expected u16"},
      {R"({"key":"a","cols":1,"count":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"({"key":"a","cols":1,"count":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"key":"a","cols":1,"index":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"key":"a","cols":1,"index":[]})", "invalid type: sequence, expected usize"},
      {R"({"key":"a","cols":1,"note":{}})", "invalid type: map, expected a string"},
      {R"({"key":"a\"\n","cols":"a\"\n"})", R"(invalid type: string "a\"\n", expected u16)"},
      // Nested records and lists report the inner error alone.
      {R"({"key":"a","cols":1,"limits":null})", "invalid type: null, expected a sequence"},
      {R"({"key":"a","cols":1,"limits":[7]})", "invalid type: integer `7`, expected struct Limits"},
      {R"({"key":"a","cols":1,"limits":[[1,2,3]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"key":"a","cols":1,"limits":[{"timeout":-2}]})",
       "invalid value: integer `-2`, expected u64"},
      // Not a record, and the positional form.
      {"null", "invalid type: null, expected struct Sample"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {"[]", "invalid length 0, expected struct Sample with 9 elements"},
      {R"(["k"])", "invalid length 2, expected struct Sample with 9 elements"},
      {R"(["k",null,1,2,3,"t",[],null,[],"extra"])",
       "invalid length 10, expected 9 elements in sequence"},
  };
  for (const Row& row : rows) {
    // All rows share the same checks, so the trace is what tells which input failed. A row that
    // reads without error ends the whole test, because ASSERT_FALSE returns from it.
    SCOPED_TRACE(row.text);
    auto s = read_text(row.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), row.error);
  }
}

TEST(JsonFields, PositionalFormFillsTrailingDefaults) {
  // The null holds the place of note at index 1 so that 24 reaches cols at index 2; the six fields
  // after it keep their defaults.
  auto s = read_text(R"(["k",null,24])");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->key, "k");
  EXPECT_EQ(s->note, std::nullopt);
  EXPECT_EQ(s->cols, 24);
  EXPECT_EQ(s->count, 9u);
}

TEST(JsonFields, PositionsOnlyWhenTheDocumentAsksForThem) {
  std::string text = "{\n  \"key\": \"a\",\n  \"cols\": \"80\"\n}";
  EXPECT_EQ(read_text(text).error(), "invalid type: string \"80\", expected u16");
  EXPECT_EQ(read_text(text, JsonPositions::in_typed_errors).error(),
            "invalid type: string \"80\", expected u16 at line 3 column 11");
  EXPECT_EQ(read_text("{\"key\":\"a\"\n}", JsonPositions::in_typed_errors).error(),
            "missing field `cols` at line 2 column 1");
  EXPECT_EQ(read_text(R"({"key":"a","key":1})", JsonPositions::in_typed_errors).error(),
            "duplicate field `key` at line 1 column 12");
}

TEST(JsonFields, MembersSetAsideByTheFirstPass) {
  constexpr std::string_view variants[] = {"Request", "Ack"};
  JsonTag tag{"type", variants, "internally tagged enum ClientMsg"};
  std::uint64_t id = 0;
  nlohmann::json payload;
  // The scan finds the tag and sets the other members aside, wherever the tag stands; the fields
  // are read from those afterwards. The lambda reads the fields of Request without looking at
  // which variant was found. finish() comes last and reports text after the message, so a field
  // error takes precedence over trailing characters.
  auto read = [&](const std::string& text) -> std::string {
    auto scan = scan_tagged_json(text, tag);
    if (!scan) return scan.error();
    // In the array form the tag is the first element and is not among the elements read here, so
    // the lengths in the errors leave it out: ["Request",7] has length 1.
    if (scan->array_form) {
      auto done =
          read_record_elements(scan->elements, {.expecting = "struct variant ClientMsg::Request"},
                               {field("request_id", id), field("payload", payload)});
      if (!done) return done.error();
    } else {
      auto done =
          read_record_members(scan->members, {field("request_id", id), field("payload", payload)});
      if (!done) return done.error();
    }
    auto end = scan->finish();
    return end ? "ok " + std::to_string(id) : end.error();
  };
  EXPECT_EQ(read(R"({"payload":{"op":"Ping"},"request_id":7,"type":"Request"})"), "ok 7");
  // Both a missing field and a trailing x are present; the field error wins because finish() is
  // not reached.
  EXPECT_EQ(read(R"({"type":"Request"}x)"), "missing field `request_id`");
  EXPECT_EQ(read(R"({"type":"Request","request_id":-1,"payload":1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read(R"({"type":"Request","request_id":1.0,"payload":1})"),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(read(R"({"type":"Request","request_id":"7","payload":1})"),
            "invalid type: string \"7\", expected u64");
  // The object takes up columns 1 to 45 and the space column 46, which puts the x at 47. This
  // error carries a position although none was asked for.
  EXPECT_EQ(read(R"({"type":"Request","request_id":1,"payload":1} x)"),
            "trailing characters at line 1 column 47");
  EXPECT_EQ(read(R"(["Request",7])"),
            "invalid length 1, expected struct variant ClientMsg::Request with 2 elements");
  EXPECT_EQ(read(R"(["Request",7,null,0])"), "invalid length 3, expected 2 elements in sequence");
  // id is shared by all the calls, so this one uses 8 instead of 7: a value left from an earlier
  // call could not pass.
  EXPECT_EQ(read(R"(["Request",8,null])"), "ok 8");
}

// A recursive record: children are optional, absent or null meaning none.
struct Entry {
  std::string name;
  // A vector may be declared over the still incomplete Entry, which lets the record contain
  // itself; an optional of Entry directly could not.
  std::optional<std::vector<Entry>> children;
};

// The unary plus turns the captureless lambda into a plain function pointer. The lambda calls
// read_list with read_entry again, so each level of children is read by the same rules.
Result<Entry> read_entry(JsonValue v) {
  Entry e;
  auto done = read_record(v, {.expecting = "struct Entry"},
                          {field("name", e.name), field(
                                                      "children", e.children, +[](JsonValue c) {
                                                        return read_list(c, read_entry);
                                                      })});
  if (!done) return Err(done.error());
  return e;
}

TEST(JsonFields, RecursiveRecordsAndLists) {
  auto doc = parse_json(R"([{"name":"src","children":[{"name":"a.rs"},{"name":"b","children":[]}]},
                            {"name":"x","children":null,"type":"file"}])");
  ASSERT_TRUE(doc);
  auto entries = read_list(doc->root(), read_entry);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  ASSERT_TRUE((*entries)[0].children);
  EXPECT_EQ((*entries)[0].children->at(0).name, "a.rs");
  EXPECT_FALSE((*entries)[0].children->at(0).children);
  // An empty list is kept as a present, empty vector, unlike a missing or null one, which leaves
  // the optional unset.
  EXPECT_TRUE((*entries)[0].children->at(1).children->empty());
  EXPECT_FALSE((*entries)[1].children);

  // The inner entry has children but no name. Its error comes out alone, without saying at which
  // depth or element it arose.
  auto bad = parse_json(R"([{"name":"src","children":[{"children":[]}]}])");
  EXPECT_EQ(read_list(bad->root(), read_entry).error(), "missing field `name`");
  EXPECT_EQ(read_list(parse_json("{}")->root(), read_entry).error(),
            "invalid type: map, expected a sequence");
}

// The order matters: a reader returns the index into this list, and the errors name the variants
// in the same order.
constexpr std::string_view kStatuses[] = {"Created", "Ready", "Running"};

// A unit variant is written as a bare string or as a map with a single key. What that key may hold
// depends on content, so {"Running":{}} appears twice: refused under null_only, accepted under
// null_or_empty_map.
TEST(JsonFields, UnitVariantTable) {
  struct Row {
    std::string text;
    std::string expected;  // variant name or error
    UnitContent content = UnitContent::null_only;
  };
  const Row rows[] = {
      {R"("Running")", "Running"},
      {R"({"Ready":null})", "Ready"},
      {R"("running")", "unknown variant `running`, expected one of `Created`, `Ready`, `Running`"},
      {R"({"Stopped":null})",
       "unknown variant `Stopped`, expected one of `Created`, `Ready`, `Running`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Ready":null,"Running":null})", "invalid value: map, expected map with a single key"},
      {R"({"Running":1})", "invalid type: integer `1`, expected unit"},
      {R"({"Running":{}})", "invalid type: map, expected unit"},
      {R"({"Running":{}})", "Running", UnitContent::null_or_empty_map},
      {R"({"Running":{"a":1}})", "invalid type: map, expected unit",
       UnitContent::null_or_empty_map},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto doc = parse_json(row.text);
    ASSERT_TRUE(doc);
    auto v = read_unit_variant(doc->root(), kStatuses, row.content);
    // The index is turned back into its name so that one string comparison covers both success and
    // failure.
    EXPECT_EQ(v ? std::string(kStatuses[*v]) : v.error(), row.expected);
  }
}

TEST(JsonFields, VariantWithContentAndIdentifiers) {
  constexpr std::string_view agents[] = {"Developer", "Custom"};
  auto doc = parse_json(R"([{"Custom":"qa"},"Developer",6,1,true])");
  ASSERT_TRUE(doc);
  // Collected into a vector to pick the cases by index: v[0] is the map, v[1] the string, v[2] the
  // integer 6 and v[3] the integer 1.
  std::vector<JsonValue> v(doc->root().elements().begin(), doc->root().elements().end());
  auto custom = read_variant(v[0], agents);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->index, 1u);
  ASSERT_TRUE(custom->content);
  EXPECT_EQ(read_string(*custom->content).value(), "qa");
  // A bare string names the variant without content, so the optional stays empty.
  EXPECT_FALSE(read_variant(v[1], agents)->content);

  constexpr std::string_view kinds[] = {"Ok", "Err", "Json", "Text", "Bool", "Pong"};
  // The last argument decides whether an integer may stand for a variant. With six kinds the valid
  // indexes are 0 to 5, so 6 is just out of range, and 1 selects "Err". With false, the same 1 is
  // a wrong type.
  EXPECT_EQ(read_variant_identifier(v[2], kinds, true).error(),
            "invalid value: integer `6`, expected variant index 0 <= i < 6");
  EXPECT_EQ(read_variant_identifier(v[3], kinds, true).value(), 1u);
  EXPECT_EQ(read_variant_identifier(v[3], kinds, false).error(),
            "invalid type: integer `1`, expected variant identifier");
  // An identifier is only the name or index, so a map with content is refused even though
  // read_variant accepts the same value.
  EXPECT_EQ(read_variant_identifier(v[0], kinds, true).error(),
            "invalid type: map, expected variant identifier");
  EXPECT_EQ(
      read_variant_identifier(v[1], kinds, true).error(),
      "unknown variant `Developer`, expected one of `Ok`, `Err`, `Json`, `Text`, `Bool`, `Pong`");
}

// One name stands alone and two are joined by "or"; longer lists take the "one of" form seen in
// the tables above. An empty list gets a sentence of its own.
TEST(JsonFields, ExpectedOneOfWording) {
  constexpr std::string_view one[] = {"A"};
  constexpr std::string_view two[] = {"Request", "Ack"};
  EXPECT_EQ(expected_one_of(one), "`A`");
  EXPECT_EQ(expected_one_of(two), "`Request` or `Ack`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

TEST(JsonFields, MapsOfStringsKeepTheLastRepeat) {
  // Unlike a record, where a repeated key is a duplicate field error, a map lets the later value
  // replace the earlier one: "a" goes from 1 to 3. Null is refused instead of being read as an
  // empty map.
  auto doc = parse_json(R"([{"a":"1","b":"2","a":"3"},{"a":1},null])");
  ASSERT_TRUE(doc);
  std::vector<JsonValue> v(doc->root().elements().begin(), doc->root().elements().end());
  std::map<std::string, std::string> map;
  ASSERT_TRUE(read_into(v[0], map));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(read_into(v[1], map).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_into(v[2], map).error(), "invalid type: null, expected a map");
}

}  // namespace
}  // namespace velkor
