/*
 * Builds the messages sent to an agent, checks the answers that come back and sorts its session
 * updates. Each builder returns a method with its params; send_request and send_notification put
 * that on the connection, first waiting for the turn when it is ordered, and send_bounded_request
 * adds a time limit whose result bounded_answer flattens. Answers about sessions pass through
 * read_session_answer. For updates, read_streamed_text picks out the text chunks and marks other
 * kinds as unhandled, while route_session_update finds the handler in kUpdateKinds. Text held back
 * in a chunk buffer leaves through flush_chunk_buffer and emit_chunk.
 */
#include "acp/protocol.h"

#include <iterator>
#include <string_view>

#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "util/text_case.h"
#include "util/timeout.h"

namespace velkor::acp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The fallback also covers a value of the wrong type and an `object` that is no JSON object,
// because find() then returns end().
std::string string_or(const json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

json session_params(const std::string& session_id) {
  json params = json::object();
  params["sessionId"] = session_id;
  return params;
}

// Modes and models in a "session/new" or "session/load" answer share one
// shape: the current id and the choices offered, each an id, a name and an
// optional description. A form names the keys and records of one of them.
struct ChoiceForm {
  const char* state;    // the record of the whole
  const char* current;  // key of the current id
  const char* list;     // key of the choices
  const char* entry;    // the record of one choice
  const char* id;       // key of a choice's id
};
// The forms are passed as template arguments by reference, so they must stay constants with static
// storage; a local form would not compile.
constexpr ChoiceForm kModes{"struct SessionModeState", "currentModeId", "availableModes",
                            "struct SessionMode", "id"};
constexpr ChoiceForm kModels{"struct SessionModelState", "currentModelId", "availableModels",
                             "struct ModelInfo", "modelId"};

struct Choice {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};

// With the form as a template parameter, &read_choice<form> is a plain function pointer that
// already knows its keys, which is what read_choices hands to list_field.
template <const ChoiceForm& form>
Result<Choice> read_choice(JsonValue v) {
  Choice c;
  auto done = read_record(
      v, {.expecting = form.entry},
      {field(form.id, c.id), field("name", c.name), field("description", c.description)});
  if (!done) return Err(done.error());
  return c;
}

// Reads the choices of `form` and writes them back in the same form, with a
// null description where the agent gave none.
template <const ChoiceForm& form>
Result<json> read_choices(JsonValue v) {
  std::string current;
  std::vector<Choice> available;
  auto done = read_record(
      v, {.expecting = form.state},
      {field(form.current, current), list_field(form.list, available, &read_choice<form>)});
  if (!done) return Err(done.error());
  // Rebuilt from the fields just read, so extra keys an agent puts in a mode or model do not get
  // into the init result.
  json list = json::array();
  for (auto& c : available) {
    list.push_back(
        json{{form.id, std::move(c.id)},
             {"name", std::move(c.name)},
             {"description", c.description ? json(std::move(*c.description)) : json(nullptr)}});
  }
  return json{{form.current, std::move(current)}, {form.list, std::move(list)}};
}

// Reads the answer into the init result; `session_id`, when given,
// receives the required "sessionId" of a "session/new" answer.
Result<json> read_session_answer(const json& answer, std::string* session_id) {
  json out = json::object();
  // Set to null up front so that the result has all three keys in every case; a key the agent
  // leaves out and one it sends as null end up the same.
  out["modes"] = nullptr;
  out["models"] = nullptr;
  out["configOptions"] = nullptr;
  auto document = json_document_from(answer);
  if (!document) return Err(document.error());
  JsonValue root = document->root();
  // A load answer may carry nothing at all.
  if (!session_id && root.is_null()) return out;
  // A null "session/new" answer is refused here, since it cannot hold the required id. The
  // expected record's name in the error depends on which answer is being read.
  if (!root.is_object()) {
    return Err(invalid_type(
        root, session_id ? "struct NewSessionResponse" : "struct LoadSessionResponse"));
  }
  // Tracked apart from the string, which could not tell a missing id from an empty one.
  bool has_id = false;
  for (const JsonMember& member : root.members()) {
    // Puts the key before the reader's message, so that a fault in the modes reads "`modes`: …".
    auto in = [&](std::string error) { return "`" + std::string(member.key) + "`: " + error; };
    // In a load answer a "sessionId" is passed over unread, whatever its type, because the caller
    // gave no place for it.
    if (member.key == "sessionId" && session_id) {
      auto id = read_string(member.value);
      if (!id) return Err(in(id.error()));
      *session_id = std::move(*id);
      has_id = true;
    } else if (member.key == "modes" && !member.value.is_null()) {
      auto modes = read_choices<kModes>(member.value);
      if (!modes) return Err(in(modes.error()));
      out["modes"] = std::move(*modes);
    } else if (member.key == "models" && !member.value.is_null()) {
      auto models = read_choices<kModels>(member.value);
      if (!models) return Err(in(models.error()));
      out["models"] = std::move(*models);
    } else if (member.key == "configOptions" && !member.value.is_null()) {
      // The options stay raw JSON; unlike modes and models, they are not read into records here.
      std::vector<json> options;
      if (auto done = read_into(member.value, options); !done) return Err(in(done.error()));
      out["configOptions"] = json(std::move(options));
    }
  }
  if (session_id && !has_id) return Err(missing_field("sessionId"));
  return out;
}

// The update kinds, each with its handler (none: nothing to do).
struct UpdateKind {
  std::string_view name;
  void (SessionUpdateHandler::*handle)(const json& update);
  bool follows_text;      // the text held back is emitted before it
  bool while_suppressed;  // passes while the launch primes the agent
};

using H = SessionUpdateHandler;
// Text chunks do not flush, or held-back text would go out at every chunk.
// "available_commands_update" has a row though it has no handler: without one it would count as
// unknown, and unknown kinds flush the text. A new kind needs both flags chosen with
// route_session_update in mind.
const UpdateKind kUpdateKinds[] = {
    {"agent_message_chunk", &H::agent_message_chunk, false, false},
    {"agent_thought_chunk", &H::agent_thought_chunk, false, false},
    {"user_message_chunk", &H::user_message_chunk, true, false},
    {"tool_call", &H::tool_call, true, false},
    {"tool_call_update", &H::tool_call_update, true, false},
    {"plan", &H::plan, true, false},
    {"available_commands_update", nullptr, false, false},
    {"current_mode_update", &H::current_mode_update, true, true},
    {"config_option_update", &H::config_option_update, true, true},
    {"session_info_update", &H::session_info_update, true, true},
    {"usage_update", &H::usage_update, true, false},
};

// Null means an unknown kind; an empty name gives null too, as no row has one.
const UpdateKind* find_update_kind(std::string_view name) {
  for (const auto& kind : kUpdateKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

}  // namespace

// ---- What we send ----

AcpRequest initialize_request() {
  json fs = json::object();
  // These flags tell the agent which requests it may send back, so turning one on commits the
  // client to answering that kind.
  fs["readTextFile"] = true;
  fs["writeTextFile"] = true;
  json capabilities = json::object();
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = false;
  json info = json::object();
  info["name"] = "velkor-drom";
  info["version"] = "0.1.0";
  json params = json::object();
  params["protocolVersion"] = 1;
  params["clientCapabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(info);
  return {"initialize", std::move(params)};
}

AcpRequest new_session_request(const std::string& cwd, std::vector<json> mcp_servers, json meta) {
  json params = json::object();
  params["cwd"] = cwd;
  params["mcpServers"] = json(std::move(mcp_servers));
  // empty() is true for null as well as for {}, so a caller with nothing to add may pass either
  // and the key is left out.
  if (!meta.empty()) params["_meta"] = std::move(meta);
  return {"session/new", std::move(params)};
}

AcpRequest load_session_request(const std::string& session_id, const std::string& cwd,
                                std::vector<json> mcp_servers) {
  json params = session_params(session_id);
  params["cwd"] = cwd;
  params["mcpServers"] = json(std::move(mcp_servers));
  return {"session/load", std::move(params)};
}

AcpRequest list_sessions_request(const std::string& cwd, const std::optional<std::string>& cursor) {
  json params = json::object();
  params["cwd"] = cwd;
  if (cursor) params["cursor"] = *cursor;
  return {"session/list", std::move(params)};
}

AcpRequest prompt_request(const std::string& session_id, std::string text) {
  json block = json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  json prompt = json::array();
  prompt.push_back(std::move(block));
  json params = session_params(session_id);
  params["prompt"] = std::move(prompt);
  return {"session/prompt", std::move(params)};
}

AcpRequest set_mode_request(const std::string& session_id, const std::string& mode_id) {
  json params = session_params(session_id);
  params["modeId"] = mode_id;
  return {"session/set_mode", std::move(params)};
}

AcpRequest set_model_request(const std::string& session_id, const std::string& model_id) {
  json params = session_params(session_id);
  params["modelId"] = model_id;
  return {"session/set_model", std::move(params)};
}

AcpRequest set_config_option_request(const std::string& session_id, const std::string& config_id,
                                     std::string value) {
  json params = session_params(session_id);
  params["configId"] = config_id;
  params["value"] = std::move(value);
  return {"session/set_config_option", std::move(params)};
}

// Must go out through send_notification: the protocol defines no answer to it, so sent as a
// request it would leave the caller waiting.
AcpRequest cancel_notification(const std::string& session_id) {
  return {"session/cancel", session_params(session_id)};
}

namespace {

// Holds the message back until the turn comes, then passes the turn on to the connection. The
// request and turn are taken by value so that the coroutine owns them while suspended; the
// connection is a reference and must outlive the wait.
asio::awaitable<rpc::RpcResult> request_in_turn(rpc::Connection& connection, AcpRequest request,
                                                StreamTurn turn) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  auto sending = connection.request(std::move(request.method), std::move(request.params), turn);
  rpc::RpcResult answer = co_await std::move(sending);
  co_return answer;
}

asio::awaitable<bool> notify_in_turn(rpc::Connection& connection, AcpRequest notification,
                                     StreamTurn turn) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  auto sending =
      connection.notify(std::move(notification.method), std::move(notification.params), turn);
  const bool sent = co_await std::move(sending);
  co_return sent;
}

}  // namespace

// Deliberately kept a plain function that returns an awaitable: `request` is moved out before the
// return. As a coroutine it would hold only the reference, which may dangle by the time the caller
// awaits the result.
asio::awaitable<rpc::RpcResult> send_request(rpc::Connection& connection, AcpRequest&& request,
                                             StreamTurn turn) {
  if (turn.ordered()) return request_in_turn(connection, std::move(request), std::move(turn));
  return connection.request(std::move(request.method), std::move(request.params));
}

asio::awaitable<Result<rpc::RpcResult>> send_bounded_request(rpc::Connection& connection,
                                                             AcpRequest request,
                                                             std::chrono::seconds limit,
                                                             StreamTurn turn) {
  // Copied first, because the request is moved away on the next line and the timeout message still
  // needs the name.
  const std::string method = request.method;
  auto sending = send_request(connection, std::move(request), std::move(turn));
  // The limit covers the wait for the turn as well as the agent's reply, since both happen inside
  // `sending`.
  auto answering = with_timeout(std::move(sending), limit);
  std::optional<rpc::RpcResult> answer = co_await std::move(answering);
  // Only a timeout becomes the outer error, such as "The agent did not answer session/new within
  // 30 s" for a limit of 30. An error the agent itself returned stays in the inner result.
  if (!answer) {
    co_return Err("The agent did not answer " + method + " within " +
                  std::to_string(limit.count()) + " s");
  }
  co_return std::move(*answer);
}

// Folds the two layers into one: a timeout keeps its text as it is, an error from the agent gets
// the prefix, and otherwise the answer's JSON is moved out.
Result<json> bounded_answer(Result<rpc::RpcResult> bounded, std::string_view agent_error_prefix) {
  if (!bounded) return Err(std::move(bounded.error()));
  if (!*bounded) return Err(std::string(agent_error_prefix) + bounded->error().to_text());
  return std::move(**bounded);
}

asio::awaitable<bool> send_notification(rpc::Connection& connection, AcpRequest&& notification,
                                        StreamTurn turn) {
  if (turn.ordered()) return notify_in_turn(connection, std::move(notification), std::move(turn));
  return connection.notify(std::move(notification.method), std::move(notification.params));
}

json permission_selected(const std::string& option_id) {
  return json{{"outcome", {{"outcome", "selected"}, {"optionId", option_id}}}};
}

// The doubled inner braces matter: with single ones nlohmann::json would build the array
// ["outcome", "cancelled"] instead of an object.
json permission_cancelled() { return json{{"outcome", {{"outcome", "cancelled"}}}}; }

// ---- What the agent answers ----

bool can_load_session(const json& initialize_answer) {
  // A missing or mistyped level at any point means no. The value must be a real boolean: the
  // string "true" does not count, and get<bool>() would throw on it.
  if (!initialize_answer.is_object()) return false;
  auto caps = initialize_answer.find("agentCapabilities");
  if (caps == initialize_answer.end() || !caps->is_object()) return false;
  auto load = caps->find("loadSession");
  return load != caps->end() && load->is_boolean() && load->get<bool>();
}

Result<NewSessionAnswer> read_new_session_answer(const json& answer) {
  NewSessionAnswer out;
  // The id is written before the rest of the answer is checked; on an error `out` is dropped, so
  // no caller sees a half-read answer.
  auto init_result = read_session_answer(answer, &out.session_id);
  if (!init_result) return Err(init_result.error());
  out.init_result = std::move(*init_result);
  return out;
}

Result<json> init_result_from(const json& answer) {
  // The null pointer selects the load rules: no id is required and a null answer is accepted.
  auto read = read_session_answer(answer, nullptr);
  if (!read) return Err("malformed session/load answer: " + read.error());
  return read;
}

// ---- What the agent sends: session updates ----

void route_session_update(const json& update, SessionUpdateHandler& handler, bool suppressed) {
  std::string_view name;
  if (auto it = update.find("sessionUpdate"); it != update.end() && it->is_string()) {
    // A view into `update`, not a copy, so it holds as long as the caller's JSON does.
    name = it->get_ref<const std::string&>();
  }
  const UpdateKind* kind = find_update_kind(name);
  // Comes before the flush, so a dropped update leaves the held-back text alone. Otherwise
  // "tool_call" flushes and then calls its handler, which keeps earlier text ahead of the tool
  // call, and an unknown kind flushes and does nothing more.
  if (suppressed && !(kind && kind->while_suppressed)) return;
  if (name.empty()) return;
  if (!kind || kind->follows_text) handler.flush_text();
  if (kind && kind->handle) (handler.*kind->handle)(update);
}

std::string block_to_text(const json& block) {
  const std::string type = string_or(block, "type", "");
  if (type == "text") return string_or(block, "text", "");
  if (type == "image") return "<image>";
  if (type == "audio") return "<audio>";
  if (type == "resource_link") return string_or(block, "uri", "");
  if (type == "resource") return "<embedded>";
  return "";
}

// Gives the same text as the JSON overload and must be kept in step with it. The result is a view,
// either of a literal or of the parsed document, so it must not outlive that document.
std::string_view block_to_text(JsonValue block) {
  if (!block.valid() || !block.is_object()) return {};
  // One pass; a repeated key counts with its last value.
  const auto [type, text, uri] = block.find_all("type", "text", "uri");
  auto string_of = [](JsonValue v) {
    return v.valid() && v.is_string() ? v.as_string() : std::string_view();
  };
  const std::string_view kind = string_of(type);
  if (kind == "text") return string_of(text);
  if (kind == "image") return "<image>";
  if (kind == "audio") return "<audio>";
  if (kind == "resource_link") return string_of(uri);
  if (kind == "resource") return "<embedded>";
  return {};
}

StreamedText read_streamed_text(JsonValue params, bool suppressed) {
  StreamedText out;
  // Handled with no text tells the caller to drop the update. It becomes false only for a named
  // kind other than the two chunks, unknown names included, since those may still have to flush
  // text.
  out.handled = true;
  // What the full route would drop without a word.
  if (!params.is_object()) return out;
  JsonValue update = params.find("update");
  if (!update.valid() || !update.is_object()) return out;
  const auto [name, content] = update.find_all("sessionUpdate", "content");
  if (!name.valid() || !name.is_string() || name.as_string().empty()) return out;
  if (name.as_string() == "agent_message_chunk") {
    out.kind = ChunkKind::message;
  } else if (name.as_string() == "agent_thought_chunk") {
    out.kind = ChunkKind::thought;
  } else {
    out.handled = false;
    return out;
  }
  // Streamed text does not pass while suppressed.
  if (!suppressed) out.text = block_to_text(content);
  return out;
}

std::string upper_camel(const std::string& wire) { return snake_to_camel(wire, true); }

// ---- Streamed text as events ----

void emit_chunk(const base::EventSink& sink, const AcpStreamSender& stream_tx,
                const std::string& session_key, ChunkKind kind, std::string text, bool done) {
  // Thoughts go to the event sink alone; `stream_tx` gets nothing and `done` is ignored.
  if (kind == ChunkKind::thought) {
    sink.emit_json("acp:thought-chunk",
                   nlohmann::ordered_json{{"sessionKey", session_key}, {"text", std::move(text)}});
    return;
  }
  // The event copies the text and the stream then takes it by move, so swapping the two sends
  // would leave the event with a moved-from string.
  sink.emit_json(
      "acp:message-chunk",
      nlohmann::ordered_json{{"sessionKey", session_key}, {"text", text}, {"done", done}});
  stream_tx.send(AcpStreamChunk{session_key, std::move(text), done});
}

void flush_chunk_buffer(const SharedChunkBuffer& buffer, ChunkKind kind,
                        const base::EventSink& sink, const AcpStreamSender& stream_tx,
                        const std::string& session_key) {
  std::string text;
  {
    std::lock_guard lock(buffer->mutex);
    // Nothing held means no event, and last_flush keeps its old time.
    if (buffer->value.text.empty()) return;
    text = std::move(buffer->value.text);
    // A moved-from string has unspecified content, so it is cleared before anything is appended
    // again.
    buffer->value.text.clear();
    buffer->value.last_flush = std::chrono::steady_clock::now();
  }
  // Sent after the lock is released, so a slow sink does not hold up a thread that wants the
  // buffer, and one that reaches for the buffer itself does not deadlock.
  emit_chunk(sink, stream_tx, session_key, kind, std::move(text));
}

}  // namespace velkor::acp
