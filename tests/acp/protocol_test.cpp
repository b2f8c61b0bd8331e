// The protocol vocabulary: what each message looks like on the wire, which
// handler each session update reaches, and the chunk events of streamed text.
#include "acp/protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/daemon_events.h"

namespace velkor::acp {
namespace {

using nlohmann::json;

// Each row pairs a built request with the method name and params text it must yield. Optional
// parts are tested by absence: an empty meta object gives no "_meta" key and a missing cursor
// gives no "cursor" key, while an empty "cwd" is still sent as "".
TEST(AcpProtocol, MessagesHaveTheirWireForm) {
  // The expected params are kept as JSON text so a row reads like the wire. They are parsed before
  // the comparison, so key order and spacing in a row don't matter.
  struct Row {
    AcpRequest request;
    const char* method;
    const char* params;
  };
  // Used twice: here as the array form, then converted to the vector that new_session_request
  // takes. The expected row repeats it in full, so the server object has to pass through
  // unchanged.
  const json servers =
      json::parse(R"([{"name": "fs", "command": "mcp-fs", "args": [], "env": []}])");
  Row rows[] = {
      {initialize_request(), "initialize",
       R"({"protocolVersion": 1,
           "clientCapabilities": {"fs": {"readTextFile": true, "writeTextFile": true},
                                  "terminal": false},
           "clientInfo": {"name": "velkor-drom", "version": "0.1.0"}})"},
      {new_session_request("/p", {}, json::object()), "session/new",
       R"({"cwd": "/p", "mcpServers": []})"},
      {new_session_request("/p", servers.get<std::vector<json>>(), json{{"systemPrompt", "x"}}),
       "session/new",
       R"({"cwd": "/p", "mcpServers": [{"name": "fs", "command": "mcp-fs", "args": [], "env": []}],
           "_meta": {"systemPrompt": "x"}})"},
      {load_session_request("s1", "/p", {}), "session/load",
       R"({"sessionId": "s1", "cwd": "/p", "mcpServers": []})"},
      {list_sessions_request("", std::nullopt), "session/list", R"({"cwd": ""})"},
      {list_sessions_request("/p", "page-2"), "session/list",
       R"({"cwd": "/p", "cursor": "page-2"})"},
      {prompt_request("s1", "hi"), "session/prompt",
       R"({"sessionId": "s1", "prompt": [{"type": "text", "text": "hi"}]})"},
      {set_mode_request("s1", "plan"), "session/set_mode",
       R"({"sessionId": "s1", "modeId": "plan"})"},
      {set_model_request("s1", "m"), "session/set_model", R"({"sessionId": "s1", "modelId": "m"})"},
      {set_config_option_request("s1", "provider", "google"), "session/set_config_option",
       R"({"sessionId": "s1", "configId": "provider", "value": "google"})"},
      {cancel_notification("s1"), "session/cancel", R"({"sessionId": "s1"})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.request.method, row.method);
    // Both sides are json values, so an extra key fails the row just as a missing one does. The
    // method name is added to the failure text because the loop doesn't say which row failed.
    EXPECT_EQ(row.request.params, json::parse(row.params)) << row.method;
  }
  // Unlike the rows above, this compares exact text. nlohmann's default object sorts its keys,
  // which is why "optionId" comes before "outcome" inside the inner object.
  EXPECT_EQ(permission_selected("yes").dump(),
            R"({"outcome":{"optionId":"yes","outcome":"selected"}})");
  EXPECT_EQ(permission_cancelled().dump(), R"({"outcome":{"outcome":"cancelled"}})");
}

// Records the handlers called, in order.
struct Recorder : SessionUpdateHandler {
  // Flushes and handler calls share this one list, so comparing it checks their relative order as
  // well as which of them ran.
  std::vector<std::string> calls;
  // Address of the update last handed to a handler, or null if none was called. It is not a copy,
  // so it may only be used while the caller's update is alive.
  const json* seen = nullptr;
  // Shared by the handler overrides below. The name is the override's own, spelled like the wire
  // kind, so an update routed to the wrong handler shows up as a wrong name in the list.
  void record(const char* name, const json& update) {
    calls.push_back(name);
    seen = &update;
  }
  void user_message_chunk(const json& u) override { record("user_message_chunk", u); }
  void agent_message_chunk(const json& u) override { record("agent_message_chunk", u); }
  void agent_thought_chunk(const json& u) override { record("agent_thought_chunk", u); }
  void tool_call(const json& u) override { record("tool_call", u); }
  void tool_call_update(const json& u) override { record("tool_call_update", u); }
  void plan(const json& u) override { record("plan", u); }
  void current_mode_update(const json& u) override { record("current_mode_update", u); }
  void config_option_update(const json& u) override { record("config_option_update", u); }
  void session_info_update(const json& u) override { record("session_info_update", u); }
  void usage_update(const json& u) override { record("usage_update", u); }
  // Leaves `seen` alone because a flush carries no update. A row that expects only "flush"
  // therefore ends with `seen` still null and skips the address check.
  void flush_text() override { calls.push_back("flush"); }
};

// Drives route_session_update with one update per row and a fresh Recorder, then compares the
// exact call list. An empty list means the update is dropped without even a flush, as for a known
// but unhandled kind, a non-string kind or a suppressed one.
TEST(AcpProtocol, UpdatesReachTheirHandlerAfterTheTextHeldBack) {
  using Calls = std::vector<std::string>;
  struct Row {
    // A json value rather than a string, so that a row can also give a number as the kind, or null
    // to leave the key out.
    json kind;
    bool suppressed;
    Calls calls;
  };
  const Row rows[] = {
      // Streamed text is batched: nothing is flushed before it.
      {"agent_message_chunk", false, {"agent_message_chunk"}},
      {"agent_thought_chunk", false, {"agent_thought_chunk"}},
      {"user_message_chunk", false, {"flush", "user_message_chunk"}},
      {"tool_call", false, {"flush", "tool_call"}},
      {"tool_call_update", false, {"flush", "tool_call_update"}},
      {"plan", false, {"flush", "plan"}},
      {"current_mode_update", false, {"flush", "current_mode_update"}},
      {"config_option_update", false, {"flush", "config_option_update"}},
      {"session_info_update", false, {"flush", "session_info_update"}},
      {"usage_update", false, {"flush", "usage_update"}},
      {"available_commands_update", false, {}},
      {nullptr, false, {}},
      {5, false, {}},
      // A kind from a later protocol version still follows the text.
      {"future_kind", false, {"flush"}},
      // While the launch primes the agent only these three pass.
      {"current_mode_update", true, {"flush", "current_mode_update"}},
      {"config_option_update", true, {"flush", "config_option_update"}},
      {"session_info_update", true, {"flush", "session_info_update"}},
      {"agent_message_chunk", true, {}},
      {"tool_call", true, {}},
      {"usage_update", true, {}},
      {"future_kind", true, {}},
  };
  for (const Row& row : rows) {
    // Every update carries the same text content, whatever its kind, so the routing result can
    // depend only on "sessionUpdate" and the suppressed flag.
    json update = {{"content", {{"type", "text"}, {"text", "a"}}}};
    // A null kind means the key is absent here, not present with a null value. The null value
    // itself has a row in the short route test.
    if (!row.kind.is_null()) update["sessionUpdate"] = row.kind;
    Recorder recorder;
    route_session_update(update, recorder, row.suppressed);
    EXPECT_EQ(recorder.calls, row.calls) << row.kind << (row.suppressed ? " suppressed" : "");
    // Comparing addresses shows that the handler received the caller's own object and not a copy.
    // Rows where no handler ran have nothing to compare.
    if (recorder.seen) {
      EXPECT_EQ(recorder.seen, &update);
    }
  }
}

// The short route of streamed text settles each params value as the full
// route (generic value, the client's checks, then the routing) does: the
// same text for the same kind, nothing where that adds nothing, and the
// full route for everything else.
TEST(AcpProtocol, TheShortRouteSettlesUpdatesAsTheFullRouteDoes) {
  // Adds the text to the call list of Recorder. The base method is called first so that `calls`
  // still counts the chunk, which full_route relies on to tell the outcomes apart.
  struct TextRecorder : Recorder {
    std::string text;
    void agent_message_chunk(const json& u) override {
      Recorder::agent_message_chunk(u);
      // A chunk without "content" is passed on as a null value instead of being indexed, so it
      // goes through block_to_text like any other odd shape.
      text = "message:" + block_to_text(u.contains("content") ? u["content"] : json());
    }
    void agent_thought_chunk(const json& u) override {
      Recorder::agent_thought_chunk(u);
      text = "thought:" + block_to_text(u.contains("content") ? u["content"] : json());
    }
  };
  // Reduces the outcome of the full route to one string: "nothing", "full", or the kind and its
  // text. For example, a thought chunk with "hm" gives "thought:hm". The short route is reduced to
  // the same vocabulary so that the two can be compared directly.
  auto full_route = [](const std::string& params_text, bool suppressed) -> std::string {
    json params = json::parse(params_text);
    // These two checks stand in for the client's own: params must be an object holding an "update"
    // object, otherwise the update is dropped before any routing.
    if (!params.is_object()) return "nothing";
    auto update = params.find("update");
    if (update == params.end() || !update->is_object()) return "nothing";
    TextRecorder recorder;
    route_session_update(*update, recorder, suppressed);
    if (recorder.calls.empty()) return "nothing";
    // A flush plus a handler makes two calls, as for "tool_call". A lone flush, as for
    // "future_kind", is one call but leaves the text empty. Both count as work only the full route
    // can do.
    if (recorder.calls.size() > 1 || recorder.text.empty()) return "full";
    // A chunk that adds no text leaves just the prefix, such as "message:", so a trailing colon is
    // read as nothing. For the same reason no row may use a text that itself ends in a colon.
    return recorder.text.back() == ':' ? "nothing" : recorder.text;
  };
  // The parser is passed in by reference so that all rows run through the same one. A parse
  // failure comes back as an "error:" string, which matches no expected value and so fails the row
  // with its reason.
  auto short_route = [](ReusableJsonParser& parser, const std::string& params_text,
                        bool suppressed) -> std::string {
    auto params = parser.parse(params_text);
    if (!params) return "error: " + params.error();
    StreamedText streamed = read_streamed_text(*params, suppressed);
    // The order matters: an unhandled update also has to be told apart from a handled one with
    // empty text. The first is declined and left to the full route, the second is settled as
    // adding nothing.
    if (!streamed.handled) return "full";
    if (streamed.text.empty()) return "nothing";
    return (streamed.kind == ChunkKind::message ? "message:" : "thought:") +
           std::string(streamed.text);
  };
  // `content` is pasted in as raw JSON, not quoted, so that a row can pass an object or a bare
  // string literal with its own quotes.
  auto chunk = [](const std::string& kind, const std::string& content) {
    return R"({"sessionId":"s","update":{"sessionUpdate":")" + kind + R"(","content":)" + content +
           "}}";
  };
  // The second value is the outcome with updates on. The suppressed outcome isn't listed, since
  // there the full route itself serves as the reference.
  const std::pair<std::string, std::string> rows[] = {
      {chunk("agent_message_chunk", R"({"type":"text","text":"hi"})"), "message:hi"},
      {chunk("agent_thought_chunk", R"({"type":"text","text":"hm"})"), "thought:hm"},
      {chunk("agent_message_chunk", R"({"type":"text","text":"a\nb\u00e9\"\ud83d\ude00"})"),
       "message:a\nbé\"😀"},
      {chunk("agent_message_chunk", R"({"type":"image","data":""})"), "message:<image>"},
      {chunk("agent_message_chunk", R"({"type":"audio"})"), "message:<audio>"},
      {chunk("agent_message_chunk", R"({"type":"resource_link","uri":"file:///a"})"),
       "message:file:///a"},
      {chunk("agent_message_chunk", R"({"type":"resource","resource":{}})"), "message:<embedded>"},
      {chunk("agent_message_chunk", R"({"type":"video"})"), "nothing"},
      {chunk("agent_message_chunk", R"({"type":"text","text":5})"), "nothing"},
      {chunk("agent_message_chunk", R"({"type":"text","text":""})"), "nothing"},
      {chunk("agent_message_chunk", R"("just a string")"), "nothing"},
      {R"({"update":{"sessionUpdate":"agent_message_chunk"}})", "nothing"},
      // Repeated keys: the last one counts, at every level.
      {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}},)"
       R"("update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"b"}}})",
       "thought:b"},
      {R"({"update":{"sessionUpdate":"tool_call","sessionUpdate":"agent_message_chunk",)"
       R"("content":{"type":"text","text":"x"},"content":{"type":"text","text":"y","text":"z"}}})",
       "message:z"},
      {R"({"update":{"sessionUpdate":"agent_message_chunk","sessionUpdate":"plan","entries":[]}})",
       "full"},
      // What is not streamed text takes the full route.
      {R"({"update":{"sessionUpdate":"tool_call","toolCallId":"t"}})", "full"},
      {R"({"update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"u"}}})",
       "full"},
      {R"({"update":{"sessionUpdate":"future_kind"}})", "full"},
      // Shapes the full route drops.
      {R"({"update":{"sessionUpdate":""}})", "nothing"},
      {R"({"update":{"sessionUpdate":null}})", "nothing"},
      {R"({"update":{"content":{"type":"text","text":"a"}}})", "nothing"},
      {R"({"update":5})", "nothing"},
      {R"({"sessionId":"s"})", "nothing"},
      {R"([1,2])", "nothing"},
      {R"("params")", "nothing"},
  };
  // One parser for all rows and both flags, so anything left over from an earlier, longer or
  // differently shaped document would show up in a later row.
  ReusableJsonParser parser;
  for (const auto& [params, expected] : rows) {
    for (bool suppressed : {false, true}) {
      SCOPED_TRACE(params + (suppressed ? " suppressed" : ""));
      const std::string full = full_route(params, suppressed);
      const std::string got = short_route(parser, params, suppressed);
      // Declining is always safe; what it settles must match.
      if (got != "full") {
        EXPECT_EQ(got, full);
      }
      if (!suppressed) {
        // Checks the reference itself against the table, so that both routes going wrong in the
        // same way would still be noticed.
        EXPECT_EQ(full, expected);
        // Without this, a short route that declined everything would pass. It has to decline
        // exactly the rows marked "full" and settle the others.
        EXPECT_EQ(got == "full", expected == "full");
      }
    }
  }
}

// Follows text through flush_chunk_buffer and emit_chunk to two outlets: daemon events, which get
// messages and thoughts, and the ACP stream, which gets messages only. Both receivers subscribe
// before anything is sent, and both are drained at the end.
TEST(AcpProtocol, HeldBackTextGoesOutOnceAndThoughtsStayOffTheStream) {
  base::DaemonEventBroadcast events{16};
  auto listener = events.subscribe();
  const auto sink = base::EventSink::daemon(events);
  AcpStreamSender stream{16};
  auto chunks = stream.subscribe();
  auto message = make_shared_locked<ChunkBuffer>();
  auto thought = make_shared_locked<ChunkBuffer>();
  // The buffers are filled without taking their locks because nothing else uses them yet in this
  // test.
  message->value.text = "said";
  thought->value.text = "mused";
  const auto before = message->value.last_flush;

  flush_chunk_buffer(message, ChunkKind::message, sink, stream, "k");
  flush_chunk_buffer(message, ChunkKind::message, sink, stream, "k");  // empty: nothing
  flush_chunk_buffer(thought, ChunkKind::thought, sink, stream, "k");
  // An explicit emit with empty text still goes out, unlike the flush of an empty buffer above,
  // because done = true marks the end of the message.
  emit_chunk(sink, stream, "k", ChunkKind::message, "", true);

  EXPECT_TRUE(message->value.text.empty());
  EXPECT_TRUE(thought->value.text.empty());
  // Not strictly greater, since the clock may not have advanced between the two readings.
  EXPECT_GE(message->value.last_flush, before);
  std::vector<std::pair<std::string, json>> emitted;
  while (auto r = listener.try_recv()) {
    if (auto* e = std::get_if<base::DaemonEvent>(&*r)) emitted.emplace_back(e->name, e->payload);
  }
  // Two flushes with text and one explicit emit make three events in call order. The second
  // message flush leaves no trace, and a thought event has no "done" field.
  const std::vector<std::pair<std::string, json>> expected = {
      {"acp:message-chunk", {{"sessionKey", "k"}, {"text", "said"}, {"done", false}}},
      {"acp:thought-chunk", {{"sessionKey", "k"}, {"text", "mused"}}},
      {"acp:message-chunk", {{"sessionKey", "k"}, {"text", ""}, {"done", true}}},
  };
  EXPECT_EQ(emitted, expected);
  std::vector<AcpStreamEvent> streamed;
  while (auto r = chunks.try_recv()) {
    if (auto* e = std::get_if<AcpStreamEvent>(&*r)) streamed.push_back(*e);
  }
  // The same run seen from the stream: "mused" is missing, and the end marker follows "said"
  // directly.
  const std::vector<AcpStreamEvent> expected_stream = {AcpStreamChunk{"k", "said", false},
                                                       AcpStreamChunk{"k", "", true}};
  EXPECT_EQ(streamed, expected_stream);
}

}  // namespace
}  // namespace velkor::acp
