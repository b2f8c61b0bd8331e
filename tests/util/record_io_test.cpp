/*
 * Checks how structs whose members come from a field-list macro are turned into JSON and read
 * back. One X(type, name) list per struct drives both directions: record_json and write_fields
 * walk it to build an ordered_json, while read_fields fills the struct from a parsed document or
 * returns an error. Writing is compared as exact compact text, so key order counts as much as the
 * values.
 */
#include "util/json/record_io.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json/field_list.h"
#include "util/json/writer.h"

namespace velkor {
namespace {

enum class Mood : std::uint8_t { calm, busy };

// Supplies the JSON form of a Mood field, so Mood::busy is written as "Busy" rather than as its
// number.
nlohmann::ordered_json field_json(Mood mood) { return mood == Mood::calm ? "Calm" : "Busy"; }

#define VELKOR_INNER_FIELDS(X) \
  X(std::string, path)         \
  X(bool, done)

// Members follow the list's order, which is what lets Inner{"a", true} set path first and done
// second.
struct Inner {
  VELKOR_FIELDS(VELKOR_INNER_FIELDS)
};

#define VELKOR_OUTER_FIELDS(X)        \
  X(std::string, zeta)                \
  X(std::optional<std::string>, note) \
  X(std::uint64_t, count)             \
  X(double, ratio)                    \
  X(std::vector<std::string>, names)  \
  X(std::vector<Inner>, inner)        \
  X(std::optional<Inner>, first)      \
  X(Mood, mood)                       \
  X(nlohmann::json, extra)

struct Outer {
  VELKOR_FIELDS(VELKOR_OUTER_FIELDS)
};

TEST(RecordFields, WrittenInListedOrderWithEveryKindOfField) {
  Outer outer;
  outer.zeta = "z";
  outer.count = 3;
  outer.ratio = 0.5;
  outer.inner = {Inner{"a", true}};
  outer.mood = Mood::busy;
  // A plain nlohmann::json object sorts its keys, so b, a comes out as a, b even inside the
  // ordered outer record.
  outer.extra = {{"b", 1}, {"a", 2}};
  // The unset optionals note and first still appear, as null, and the empty names vector as [].
  EXPECT_EQ(
      write_compact(record_json(outer)),
      R"({"zeta":"z","note":null,"count":3,"ratio":0.5,"names":[],)"
      R"("inner":[{"path":"a","done":true}],"first":null,"mood":"Busy","extra":{"a":2,"b":1}})");

  outer.note = "n";
  outer.names = {"x", "y"};
  outer.first = Inner{"f", false};
  auto written = record_json(outer);
  EXPECT_EQ(written["note"], "n");
  EXPECT_EQ(write_compact(written["names"]), R"(["x","y"])");
  EXPECT_EQ(write_compact(written["first"]), R"({"path":"f","done":false})");
}

enum class Tone : std::uint8_t { low, high };

// Tone has nlohmann's own to_json hook instead of a field_json overload; the stamped record shows
// that this route works too, even for elements of a vector.
void to_json(nlohmann::ordered_json& out, Tone tone) { out = tone == Tone::low ? "low" : "high"; }

using InnerByName = std::map<std::string, Inner>;

#define VELKOR_STAMPED_FIELDS(X)   \
  X(InnerByName, by_name)          \
  X(UtcTime, at)                   \
  X(std::optional<UtcTime>, until) \
  X(std::vector<Tone>, tones)

struct Stamped {
  VELKOR_FIELDS(VELKOR_STAMPED_FIELDS)
};

TEST(RecordFields, MapsInKeyOrderTimesWithZAndTypesWithTheirOwnJson) {
  Stamped stamped;
  stamped.by_name = {{"b", Inner{"p", true}}, {"a", Inner{"q", false}}};
  // Midnight plus 250 ms must keep its fraction, giving 00:00:00.250Z.
  stamped.at =
      std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::milliseconds(250);
  stamped.tones = {Tone::high, Tone::low};
  EXPECT_EQ(write_compact(record_json(stamped)),
            R"({"by_name":{"a":{"path":"q","done":false},"b":{"path":"p","done":true}},)"
            R"("at":"2025-03-01T00:00:00.250Z","until":null,"tones":["high","low"]})");
}

TEST(RecordFields, AKeyAlreadySetKeepsItsPlace) {
  nlohmann::ordered_json out;
  out["done"] = "before";
  out["type"] = "Inner";
  // Overwriting done leaves it ahead of type, and only the new key path is appended at the end.
  write_fields(out, Inner{"p", true});
  EXPECT_EQ(write_compact(out), R"({"done":true,"type":"Inner","path":"p"})");
}

TEST(RecordFields, ReadWithTheErrorVocabulary) {
  auto read = [](std::string text) -> Result<Inner> {
    auto document = parse_json(std::move(text));
    if (!document) return Err(document.error());
    Inner inner;
    auto done = read_fields(document->root(), {.expecting = "struct Inner"}, inner);
    if (!done) return Err(done.error());
    return inner;
  };
  // Keys may come in any order, and the unlisted key other is ignored.
  auto good = read(R"({"done":true,"path":"p","other":1})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->path, "p");
  EXPECT_TRUE(good->done);
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"path":"p"})", "missing field `done`"},
           {R"({"path":1,"done":true})", "invalid type: integer `1`, expected a string"},
           {R"({"path":"a","path":"b","done":true})", "duplicate field `path`"},
       }) {
    auto bad = read(c.text);
    ASSERT_FALSE(bad) << c.text;
    // Matches a substring, so the message may carry further text around the expected wording.
    EXPECT_NE(bad.error().find(c.error), std::string::npos) << bad.error();
  }
}

}  // namespace
}  // namespace velkor
