// Frames: golden texts byte for byte, the readers of both directions with
// their fault texts and positions, the diagnostic text of a reply, and the
// daemon's answers to a frame it cannot read.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "proto/messages.h"
#include "proto/reply_frame.h"

namespace velkor::proto {
namespace {

using nlohmann::json;

ClientMsg request(std::uint64_t id, WsRequest payload) {
  return ClientMsg{ClientMsg::Request{id, std::move(payload)}};
}
// Builds the Response in place inside the message's variant, replacing whatever a default message
// holds.
ServerMsg response(std::uint64_t id, WsResponse payload) {
  ServerMsg message;
  message.value.emplace<ServerMsg::Response>(id, std::move(payload));
  return message;
}

// The id 18446744073709551615 is the largest a u64 can hold, so it shows that ids do not pass
// through a double, which would round it. An op without arguments is written without the `args`
// key.
TEST(Frames, GoldenClientFrames) {
  struct Case {
    ClientMsg message;
    std::string text;
  } cases[] = {
      {request(7, ops::Ping{}), R"({"type":"Request","request_id":7,"payload":{"op":"Ping"}})"},
      {request(18446744073709551615ull, ops::AcpSendPrompt{"main:dev", "go \"now\"\n"}),
       R"({"type":"Request","request_id":18446744073709551615,"payload":{"op":"AcpSendPrompt","args":{"session_key":"main:dev","message":"go \"now\"\n"}}})"},
      {request(3, ops::PtyResize{"t-1", 80, 24}),
       R"({"type":"Request","request_id":3,"payload":{"op":"PtyResize","args":{"id":"t-1","cols":80,"rows":24}}})"},
      {ClientMsg{ClientMsg::Ack{}}, R"({"type":"Ack"})"},
  };
  // Each text is used in both directions: the message must write to it exactly and be read back
  // from it as an equal message.
  for (const Case& c : cases) {
    EXPECT_EQ(write_client_msg(c.message), c.text);
    auto read = read_client_msg(c.text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.message) << c.text;
  }
}

// Ok and Pong carry no `value` key, while a Json answer of null does, so the two stay distinct.
// Object keys inside JSON values come out sorted: ok, n, b is written as b, n, ok. Text beyond
// ASCII is written as it is, and a tab becomes an escape.
TEST(Frames, GoldenServerFrames) {
  struct Case {
    ServerMsg message;
    std::string text;
  } cases[] = {
      {response(7, WsResponse::pong()),
       R"({"type":"Response","request_id":7,"payload":{"kind":"Pong"}})"},
      {response(1, WsResponse::ok()),
       R"({"type":"Response","request_id":1,"payload":{"kind":"Ok"}})"},
      {response(2, WsResponse::error("ACP not initialized")),
       R"({"type":"Response","request_id":2,"payload":{"kind":"Err","value":"ACP not initialized"}})"},
      {response(3, WsResponse::json(json::parse(R"({"ok":true,"n":[1,2.5,-4],"b":null})"))),
       R"({"type":"Response","request_id":3,"payload":{"kind":"Json","value":{"b":null,"n":[1,2.5,-4],"ok":true}}})"},
      {response(4, WsResponse::json(nullptr)),
       R"({"type":"Response","request_id":4,"payload":{"kind":"Json","value":null}})"},
      {response(5, WsResponse::text("größe\t😀")),
       R"({"type":"Response","request_id":5,"payload":{"kind":"Text","value":"größe\t😀"}})"},
      {response(6, WsResponse::boolean(false)),
       R"({"type":"Response","request_id":6,"payload":{"kind":"Bool","value":false}})"},
      {ServerMsg{WsEvent{"workflow-events", json::parse(R"([{"type":"X","data":{"b":1,"a":2}}])")}},
       R"({"type":"Event","channel":"workflow-events","payload":[{"data":{"a":2,"b":1},"type":"X"}]})"},
      {ServerMsg{WsEvent{"pty:abc:exit", nullptr}},
       R"({"type":"Event","channel":"pty:abc:exit","payload":null})"},
      {ServerMsg{ServerMsg::Error{"parse error: missing field `data`"}},
       R"({"type":"Error","message":"parse error: missing field `data`"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_server_msg(c.message), c.text);
    // The taking writer may use up its argument, so it gets a copy; c.message is still needed for
    // the comparison below.
    ServerMsg taken = c.message;
    EXPECT_EQ(write_server_msg_taking(std::move(taken)), c.text);
    auto read = read_server_msg(c.text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.message) << c.text;
  }

  // An answer written beforehand as text becomes the frame in its own
  // buffer when that holds room for the frame around it.
  std::string written = R"([{"sha":"a"}])";
  // The answer has 13 bytes and the finished frame 82, so 256 leaves ample room. The reservation
  // also puts the text in a heap buffer, which a move can hand on, where so short a string would
  // commonly sit inside the string object itself.
  written.reserve(256);
  // The address must be taken after reserve, which may move the text, and before the string is
  // moved into the message.
  const char* buffer = written.data();
  ServerMsg message = response(7, WsResponse::json_text(std::move(written)));
  const std::string expected =
      R"({"type":"Response","request_id":7,"payload":{"kind":"Json","value":[{"sha":"a"}]}})";
  // The plain writer runs first because it leaves the message whole; the next call consumes it.
  EXPECT_EQ(write_server_msg(message), expected);
  const std::string frame = write_server_msg_taking(std::move(message));
  EXPECT_EQ(frame, expected);
  // An equal address shows that the frame was built around the answer without a new buffer.
  EXPECT_EQ(frame.data(), buffer);
}

// Faults met while looking for the tag carry a line and column; faults in the fields of a known
// variant do not. In the array form the tag is not counted, so ["Request",7] has length 1 and
// ["Ack",1] also has length 1. The first fault in reading order wins: an unknown type is reported
// before the cut-off text behind it, and a missing request_id before trailing characters.
TEST(Frames, ClientFrameReading) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"request_id":7,"payload":{"op":"Ping"},"type":"Request"})", nullptr},
      {R"(  {"type":"Ack","x":1} )"
       "\n\r\t",
       nullptr},
      {R"(["Ack"])", nullptr},
      {R"(["Request",7,{"op":"Ping"}])", nullptr},
      {R"({"type":"Ack","payload":5})", nullptr},
      {R"(["Ack",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["Request",7])",
       "invalid length 1, expected struct variant ClientMsg::Request with 2 elements"},
      {R"(["Request",7,{"op":"Ping"},0])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"request"})",
       "unknown variant `request`, expected `Request` or `Ack` at line 1 column 17"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"Ack","type":"Ack"})", "duplicate field `type` at line 1 column 21"},
      {R"({"x":1})", "missing field `type` at line 1 column 7"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"("Ack")",
       "invalid type: string \"Ack\", expected internally tagged enum ClientMsg at line 1 column "
       "5"},
      {R"({"type":"Request","payload":{"op":"Ping"}})", "missing field `request_id`"},
      {R"({"type":"Request"})", "missing field `request_id`"},
      {R"({"type":"Request","request_id":7})", "missing field `payload`"},
      {R"({"type":"Request","request_id":-1,"payload":{"op":"Ping"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"Request","request_id":1.5,"payload":{"op":"Ping"}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"Request","request_id":"7","payload":{"op":"Ping"}})",
       "invalid type: string \"7\", expected u64"},
      {R"({"type":"Request","request_id":null,"payload":{"op":"Ping"}})",
       "invalid type: null, expected u64"},
      {R"({"type":"Request","request_id":1,"request_id":2})", "duplicate field `request_id`"},
      {R"({"type":"Request","payload":{"op":"Nope"},"request_id":"x"})",
       nullptr},  // filled in below: the payload's fault comes first
      {R"({"type":"Request","request_id":1,"payload":{"op":"PtyWrite","args":{"id":"p1"}}})",
       "missing field `data`"},
      {R"({"type":"Ack"}x)", "trailing characters at line 1 column 15"},
      {R"({"type":"Request"}x)", "missing field `request_id`"},
      {R"({"type":"Nope","x":)",
       "unknown variant `Nope`, expected `Request` or `Ack` at line 1 column 14"},
  };
  for (const Case& c : cases) {
    auto read = read_client_msg(c.text);
    // This row's error is nullptr yet it must fail, so it is handled before the general check and
    // skips it. Only the start is compared, because the message goes on to list the known ops.
    if (c.text.find("Nope\"},\"request_id") != std::string::npos) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().starts_with("unknown variant `Nope`, expected one of `Ping`, "));
      continue;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      // The assertion stops the test here, since a frame that was read has no error to compare.
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

// The frame object is itself one level. A payload of 126 arrays makes 127 levels and is read; 127
// arrays make 128 and are refused.
TEST(Frames, NestingLimit) {
  // Opens and closes the given number of arrays with nothing inside, so depth is the only thing
  // that varies.
  auto nested = [](int depth) {
    return R"({"type":"Event","channel":"c","payload":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  auto ok = read_server_msg(nested(126));
  EXPECT_TRUE(ok) << ok.error();
  auto deep = read_server_msg(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column "))
      << deep.error();
}

// Lengths in the array form again leave out the tag: ["Error"] has 0 and ["Error","m",1] has 2. An
// event must have a payload, but null is a valid one. The id 18446744073709551616 is one past the
// u64 range, so it is taken as a floating point number and refused by type, not by value.
TEST(Frames, ServerFrameReading) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"type":"Response","request_id":7,"payload":{"kind":"Ok"},"extra":[1,{}]})", nullptr},
      {R"({"type":"response","request_id":7,"payload":{"kind":"Ok"}})",
       "unknown variant `response`, expected one of `Response`, `Event`, `Error` at line 1 column "
       "18"},
      {R"(["Response",7,{"kind":"Pong"}])", nullptr},
      {R"(["Response",7])",
       "invalid length 1, expected struct variant ServerMsg::Response with 2 elements"},
      {R"(["Response",7,{"kind":"Pong"},0])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["Event","c"])", "invalid length 1, expected struct WsEvent with 2 elements"},
      {R"(["Event","c",null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["Error"])", "invalid length 0, expected struct variant ServerMsg::Error with 1 element"},
      {R"(["Error","m",1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"Event","channel":"c"})", "missing field `payload`"},
      {R"({"type":"Event","payload":1})", "missing field `channel`"},
      {R"({"type":"Event","channel":"c","payload":null})", nullptr},
      {R"({"type":"Event","channel":3,"payload":null})",
       "invalid type: integer `3`, expected a string"},
      {R"({"type":"Error","message":null})", "invalid type: null, expected a string"},
      {R"({"type":"Response","request_id":18446744073709551615,"payload":{"kind":"Ok"}})", nullptr},
      {R"({"type":"Response","request_id":18446744073709551616,"payload":{"kind":"Ok"}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
  };
  for (const Case& c : cases) {
    auto read = read_server_msg(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

// The kind may be a name, an object with that name as its single key or, in the array form, an
// index from 0 to 5. Indexes follow the order Ok, Err, Json, Text, Bool, Pong, so [4,true] is Bool
// and 6 is out of range. Lengths here include the kind, unlike those of the frame: ["Ok"] has 1.
// `value` may come before `kind`, and a repeated key inside a Json value keeps the later entry,
// while a repeated `value` or `kind` is a fault.
TEST(Frames, ResponsePayloadReading) {
  struct Case {
    const char* payload;
    const char* error;  // nullptr: reads as `expected`
    WsResponse expected;
  } cases[] = {
      {R"({"kind":"Ok","value":null})", nullptr, WsResponse::ok()},
      {R"({"value":"boom","kind":"Err"})", nullptr, WsResponse::error("boom")},
      {R"({"kind":{"Pong":null}})", nullptr, WsResponse::pong()},
      {R"({"kind":{"Pong":{}}})", nullptr, WsResponse::pong()},
      {R"(["Bool",true])", nullptr, WsResponse::boolean(true)},
      {R"([4,true])", nullptr, WsResponse::boolean(true)},
      {R"([0,null])", nullptr, WsResponse::ok()},
      {R"({"x":[1],"kind":"Json","value":{"b":1,"a":1,"a":2}})", nullptr,
       WsResponse::json(json::parse(R"({"a":2,"b":1})"))},
      {R"({"kind":"Json","value":null})", nullptr, WsResponse::json(nullptr)},
      {R"({"kind":"Json"})", "missing field `value`", {}},
      {R"({"kind":"Ok","value":{}})",
       "invalid type: map, expected unit variant WsResponse::Ok",
       {}},
      {R"({"kind":"Pong","value":1})",
       "invalid type: integer `1`, expected unit variant WsResponse::Pong",
       {}},
      {R"(["Ok"])", "invalid length 1, expected adjacently tagged enum WsResponse", {}},
      {R"([])", "invalid length 0, expected adjacently tagged enum WsResponse", {}},
      {R"(["Ok",null,1])", "invalid length 3, expected 2 elements in sequence", {}},
      {R"([6,null])", "invalid value: integer `6`, expected variant index 0 <= i < 6", {}},
      {R"([{},null])", "invalid type: map, expected variant identifier", {}},
      {R"({"value":1,"value":2,"kind":"Json"})", "duplicate field `value`", {}},
      {R"({"kind":"Err","value":"a","kind":"Ok"})", "duplicate field `kind`", {}},
      {R"({"kind":"Ok","kind":"Ok"})", "duplicate field `kind`", {}},
      {R"({"value":1})", "missing field `kind`", {}},
      {R"({})", "missing field `kind`", {}},
      {R"({"kind":"ok"})",
       "unknown variant `ok`, expected one of `Ok`, `Err`, `Json`, `Text`, `Bool`, `Pong`",
       {}},
      {R"({"kind":{}})", "invalid value: map, expected map with a single key", {}},
      {R"({"kind":{"Ok":1}})", "invalid type: integer `1`, expected unit", {}},
      {R"({"kind":1})", "invalid type: integer `1`, expected string or map", {}},
      {R"({"kind":"Bool","value":1})", "invalid type: integer `1`, expected a boolean", {}},
      {R"({"kind":"Text","value":null})", "invalid type: null, expected a string", {}},
      {R"("Ok")", "invalid type: string \"Ok\", expected adjacently tagged enum WsResponse", {}},
  };
  for (const Case& c : cases) {
    // The payload is read through a whole frame with a valid id, so a fault in a row comes from
    // the payload alone.
    std::string frame =
        std::string(R"({"type":"Response","request_id":9,"payload":)") + c.payload + "}";
    auto read = read_server_msg(frame);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << c.payload << ": " << read.error();
      // Comparing the full message also checks that id 9 came through, not just the payload.
      EXPECT_EQ(*read, response(9, c.expected)) << c.payload;
    } else {
      ASSERT_FALSE(read) << c.payload;
      EXPECT_EQ(read.error(), c.error) << c.payload;
    }
  }
}

// Text is shown in quotes with its special characters escaped, and a JSON value names the type of
// each part. Object keys appear sorted, so ok, n in the input is shown as n, ok.
TEST(Frames, DiagnosticText) {
  EXPECT_EQ(diagnostic_text(WsResponse::ok()), "Ok");
  EXPECT_EQ(diagnostic_text(WsResponse::pong()), "Pong");
  EXPECT_EQ(diagnostic_text(WsResponse::error("not found")), R"(Err("not found"))");
  EXPECT_EQ(diagnostic_text(WsResponse::text("\ta")), R"(Text("\ta"))");
  EXPECT_EQ(diagnostic_text(WsResponse::json(nullptr)), "Json(Null)");
  EXPECT_EQ(diagnostic_text(WsResponse::boolean(false)), "Bool(false)");
  EXPECT_EQ(diagnostic_text(WsResponse::json(json::parse(R"({"ok":true,"n":[1,2.5]})"))),
            R"(Json(Object {"n": Array [Number(1), Number(2.5)], "ok": Bool(true)}))");
  // The length 7 has to be given because the text holds a zero byte: q, quote, backslash, CR, LF,
  // NUL, x. Built from the pointer alone, the string would end after five characters.
  EXPECT_EQ(diagnostic_text(WsResponse::text(std::string("q\"\\\r\n\0x", 7))),
            R"(Text("q\"\\\r\n\0x"))");
}

// An id is usable only if the frame is known to be a Request and holds one valid u64 id. So an Ack
// gives none, nor does a frame cut off before its type was seen, nor an id of 18.0, -1 or 2^64.
// Two ids cancel each other, even though both are valid. Reading stops at broken JSON, so the id
// 19 behind the stray brace is not found.
TEST(Frames, UnreadableFrameIsAnsweredUnderItsRequestIdWhenOneIsReadable) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {R"({"type":"Request","request_id":41,"payload":{"op":"PtyWrite","args":{"id":"p1"}}})", 41},
      {R"({"type":"Request","payload":{"op":"Nope"},"request_id":42})", 42},
      {R"(["Request",43,{"op":"Ping","args":{}}])", 43},
      {R"({"type":"Request","request_id":44,"payload":{"op":"Ping"}} trailing)", 44},
      {R"({"type":"Request","request_id":-1,"payload":{"op":"Ping"}})", std::nullopt},
      {R"({"type":"Request","request_id":1,"request_id":2,"payload":{"op":"Ping"}})", std::nullopt},
      // not JSON, but the id comes before the fault: answered under it,
      // however the frame is spaced, ordered or escaped
      {R"({"type":"Request","request_id":45,"payload":)", 45},
      {R"({"type": "Request", "request_id": 12, "payload": {"op": "Ping", "args": {)", 12},
      {"{\n  \"request_id\" : 13 ,\n  \"payload\": {\"op\": \"Ping\", \"args\": "
       "{\"a\": [1, {\"b\": \"}]\\\"\"}]}},\n  \"type\": \"Request\", \"x\": ",
       13},
      {R"({"type":"Req\u0075est","request\u005fid":14,"payload":{)", 14},
      {R"([ "Request" , 15 , {"op": )", 15},
      // no id to be had before the fault
      {R"({"type": "Ack", "request_id": 16, )", std::nullopt},
      {R"({"request_id": 17, "payload": {)", std::nullopt},
      {R"({"type": "Request", "request_id": 18.0, "payload": {)", std::nullopt},
      {R"({"type": "Request", "request_id": 18446744073709551616, "payload": {)", std::nullopt},
      {R"({"type": "Request", "payload": {"a": [}, "request_id": 19})", std::nullopt},
      {R"(["Ack",1])", std::nullopt},
  };
  // These texts all fail to read as a frame; the rows differ in whether an id can still be
  // recovered.
  for (const Case& c : cases) {
    auto frame = read_client_frame(c.text);
    ASSERT_FALSE(frame) << c.text;
    EXPECT_EQ(frame.error().request_id, c.id) << c.text;
    // The Error frame always comes first. With an id, a Response under that id follows with the
    // same text, so the waiting request gets an answer too.
    auto answers = answers_to_unreadable_frame(frame.error());
    std::string text = "parse error: " + frame.error().message;
    // The size is asserted because the lines below index into the answers.
    ASSERT_EQ(answers.size(), c.id ? 2u : 1u);
    EXPECT_EQ(answers[0], ServerMsg{ServerMsg::Error{text}});
    if (c.id) {
      EXPECT_EQ(answers[1], response(*c.id, WsResponse::error(text)));
    }
  }
  auto frame = read_client_frame(
      R"({"type":"Request","request_id":41,"payload":{"op":"PtyWrite","args":{"id":"p1"}}})");
  auto answers = answers_to_unreadable_frame(frame.error());
  // The same pair of answers is checked once more as the bytes that are written, with one fault
  // text in both frames.
  EXPECT_EQ(write_server_msg(answers[0]),
            R"({"type":"Error","message":"parse error: missing field `data`"})");
  EXPECT_EQ(
      write_server_msg(answers[1]),
      R"({"type":"Response","request_id":41,"payload":{"kind":"Err","value":"parse error: missing field `data`"}})");
}

// The text grows until it reaches at least 1 MiB, or 1048576 bytes. Each line holds quotes, a tab,
// a backslash and a newline, which must be escaped, and a two-byte letter, so the written frame is
// longer than the text and escapes occur all through it.
TEST(Frames, LargeTextReplyRoundTrips) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i)
    text += "line " + std::to_string(i) + " \"ä\"\t\\\n";
  ServerMsg message = response(1, WsResponse::text(text));
  // The comparison after this covers both steps at once: a character lost or doubled in writing or
  // in reading makes the messages differ.
  auto read = read_server_msg(write_server_msg(message));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, message);
}

}  // namespace
}  // namespace velkor::proto
