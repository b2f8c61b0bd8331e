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

nlohmann::ordered_json field_json(Mood mood) { return mood == Mood::calm ? "Calm" : "Busy"; }

#define VELKOR_INNER_FIELDS(X) \
  X(std::string, path)         \
  X(bool, done)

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
  outer.extra = {{"b", 1}, {"a", 2}};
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
  stamped.at =
      std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::milliseconds(250);
  stamped.tones = {Tone::high, Tone::low};
  EXPECT_EQ(write_compact(record_json(stamped)),
            R"({"by_name":{"a":{"path":"q","done":false},"b":{"path":"p","done":true}},)"
            R"("at":"2025-03-01T00:00:00.250Z","until":null,"tones":["high","low"]})");
}

TEST(RecordFields, AGenericValueWithInvalidUtf8IsWrittenWithReplacements) {
  Outer outer;
  outer.extra = {{"bad", std::string("a\xff")}};
  std::string text;
  ASSERT_NO_THROW(text = write_compact(record_json(outer)));
  EXPECT_NE(text.find("\"extra\":{\"bad\":\"a\xEF\xBF\xBD\"}"), std::string::npos) << text;
}

TEST(RecordFields, AKeyAlreadySetKeepsItsPlace) {
  nlohmann::ordered_json out;
  out["done"] = "before";
  out["type"] = "Inner";
  write_fields(out, Inner{"p", true});
  EXPECT_EQ(write_compact(out), R"({"done":true,"type":"Inner","path":"p"})");
}

// A document and the error reading it gives.
struct TextAndError {
  std::string text;
  std::string error;
};

TEST(RecordFields, ReadWithTheErrorVocabulary) {
  auto read = [](std::string text) -> Result<Inner> {
    auto document = parse_json(std::move(text));
    if (!document) return Err(document.error());
    Inner inner;
    auto done = read_fields(document->root(), {.expecting = "struct Inner"}, inner);
    if (!done) return Err(done.error());
    return inner;
  };
  auto good = read(R"({"done":true,"path":"p","other":1})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->path, "p");
  EXPECT_TRUE(good->done);
  for (const auto& c : std::vector<TextAndError>{
           {R"({"path":"p"})", "missing field `done`"},
           {R"({"path":1,"done":true})", "invalid type: integer `1`, expected a string"},
           {R"({"path":"a","path":"b","done":true})", "duplicate field `path`"},
       }) {
    auto bad = read(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_NE(bad.error().find(c.error), std::string::npos) << bad.error();
  }
}

enum class Size : std::uint8_t { small, large };

// A type with its own nlohmann form beside it, and a reader for it.
void to_json(nlohmann::ordered_json& out, Size size) { out = size == Size::small ? "S" : "L"; }

Result<Size> read_size(JsonValue value) {
  auto name = read_string(value);
  if (!name) return Err(name.error());
  if (*name == "S") return Size::small;
  if (*name == "L") return Size::large;
  return Err("no size `" + *name + "`");
}

Result<Inner> read_inner(JsonValue value) {
  return read_listed<Inner>(value, {.expecting = "struct Inner"});
}

#define VELKOR_SIZED_FIELDS(X)   \
  X(Size, size, Size::large)     \
  X(std::optional<Size>, second) \
  X(std::vector<Size>, more)     \
  X(std::vector<Inner>, inner)   \
  X(std::uint64_t, count, 7)

struct Sized {
  VELKOR_FIELDS(VELKOR_SIZED_FIELDS)
};

TEST(RecordFields, InitialValuesOwnFormsAndReadersByType) {
  Sized sized;
  EXPECT_EQ(sized.size, Size::large);
  EXPECT_EQ(sized.count, 7u);
  EXPECT_EQ(write_compact(record_json(sized)),
            R"({"size":"L","second":null,"more":[],"inner":[],"count":7})");
  EXPECT_EQ(write_compact(records_json(std::vector<Sized>{})), "[]");

  auto read = [](std::string text) -> Result<Sized> {
    auto document = parse_json(std::move(text));
    if (!document) return Err(document.error());
    return read_listed<Sized>(document->root(), {.expecting = "struct Sized"}, &read_size,
                              &read_inner);
  };
  auto good = read(
      R"({"size":"S","second":"L","more":["S","L"],"inner":[{"path":"p","done":true}],"count":1})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->size, Size::small);
  EXPECT_EQ(good->second, Size::large);
  EXPECT_EQ(good->more, (std::vector<Size>{Size::small, Size::large}));
  ASSERT_EQ(good->inner.size(), 1u);
  EXPECT_EQ(good->inner[0].path, "p");
  EXPECT_EQ(write_compact(records_json(std::vector<Sized>{*good})),
            R"([{"size":"S","second":"L","more":["S","L"],"inner":[{"path":"p","done":true}],)"
            R"("count":1}])");

  for (const auto& c : std::vector<TextAndError>{
           {R"({"size":"M"})", "no size `M`"},
           {R"({"second":"M"})", "no size `M`"},
           {R"({"more":"S"})", "invalid type: string \"S\", expected a sequence"},
           {R"({"more":["S","M"]})", "no size `M`"},
           {R"({"inner":[{"path":"p"}]})", "missing field `done`"},
           {R"({"size":"S","more":[],"inner":[]})", "missing field `count`"},
           {"1", "invalid type: integer `1`, expected struct Sized"},
       }) {
    auto bad = read(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace velkor
