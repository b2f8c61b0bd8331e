/*
 * Pins the JSON forms of a terminal event in both directions. Writing is checked against literal
 * strings, for the numbered wire form and for the page form, which drops the number. Reading runs
 * a table of texts through the parser and compares whole events, so a lost or invented seq fails
 * as well as wrong data.
 */
#include "terminal/pty_event.h"

#include <gtest/gtest.h>

namespace velkor::terminal {
namespace {

TEST(PtyEvent, WritesTypeThenData) {
  EXPECT_EQ(to_json_value(PtyEvent::output("aGk=")).dump(), R"({"type":"Data","data":"aGk="})");
  EXPECT_EQ(to_json_value(PtyEvent::exit()).dump(), R"({"type":"Exit","data":0})");
  PtyEvent numbered = PtyEvent::output("aGk=");
  // Zero is a valid number: the key is written because seq is set, not because it is nonzero.
  numbered.seq = 0;
  EXPECT_EQ(to_json_value(numbered).dump(), R"({"type":"Data","data":"aGk=","seq":0})");
}

// The text a page's channel gets is what its JSON value dumps to: the keys
// sorted, no "seq", and whatever a "data" read from the wire holds escaped
// as the dump escapes it.
TEST(PtyEvent, PageTextIsThePageValueDumped) {
  PtyEvent numbered = PtyEvent::output("aGk=");
  numbered.seq = 7;
  const PtyEvent events[] = {
      PtyEvent::output("aGk="),
      PtyEvent::output(""),
      numbered,
      PtyEvent::output("q\"b\\c\n\x01\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xc3"),
      PtyEvent::exit(),
      PtyEvent::exit(-1),
      PtyEvent::exit(130),
      PtyEvent::exit(-2147483647 - 1),
  };
  for (const PtyEvent& event : events) {
    EXPECT_EQ(page_message_text(event).text,
              page_message(event).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace))
        << event.data;
  }
  // Literals as well, since the loop would still pass if both functions changed alike.
  EXPECT_EQ(page_message_text(numbered).text, R"({"data":"aGk=","type":"Data"})");
  EXPECT_EQ(page_message_text(PtyEvent::exit(-1)).text, R"({"data":-1,"type":"Exit"})");
}

PtyEvent with_seq(PtyEvent event, std::uint64_t seq) {
  event.seq = seq;
  return event;
}

TEST(PtyEvent, Reading) {
  struct Case {
    const char* text;
    std::optional<PtyEvent> want;  // none: refused
  };
  // Key order is free and unknown keys are skipped, but a repeated key is refused even with an
  // equal value. Exit codes must fit a signed 32-bit integer: 2147483647 passes, 2147483648 does
  // not. seq spans the unsigned 64-bit range, so -1 is refused.
  const Case cases[] = {
      {R"({"data":"aGk=","type":"Data"})", PtyEvent::output("aGk=")},
      {R"({"type":"Exit","extra":[1],"data":-2147483648})", PtyEvent::exit(-2147483648)},
      {R"({"type":"Exit","data":2147483647})", PtyEvent::exit(2147483647)},
      {R"({"type":"Exit","data":2147483648})", std::nullopt},
      {R"({"type":"Exit","data":"0"})", std::nullopt},
      {R"({"type":"Exit","data":0.5})", std::nullopt},
      {R"({"type":"Data","data":1})", std::nullopt},
      {R"({"type":"Data","type":"Data","data":""})", std::nullopt},
      {R"({"type":"Data","data":"","data":""})", std::nullopt},
      {R"({"type":"Other","data":""})", std::nullopt},
      {R"({"data":""})", std::nullopt},
      {R"({"type":"Data"})", std::nullopt},
      {R"(["Data",""])", std::nullopt},
      {R"({"seq":3,"type":"Data","data":"aGk="})", with_seq(PtyEvent::output("aGk="), 3)},
      {R"({"type":"Exit","data":0,"seq":18446744073709551615})",
       with_seq(PtyEvent::exit(), 18446744073709551615u)},
      {R"({"type":"Data","data":"","seq":-1})", std::nullopt},
      {R"({"type":"Data","data":"","seq":"1"})", std::nullopt},
      {R"({"type":"Data","data":"","seq":1,"seq":2})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_pty_event(std::string_view(c.text));
    if (c.want) {
      // Must stop the test here, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

}  // namespace
}  // namespace velkor::terminal
