/*
 * Turns what an agent sends over its connection into UI events, a record of the current turn and
 * replies to its requests. Streamed text takes a short path from the reader into one of two
 * buffers, which are emitted when they are old or full enough, or by a delayed task; other updates
 * are routed to a handler that emits an event at once. Buffers, turn record and pending questions
 * are shared with code outside the client, so each is touched under its own mutex. Handlers whose
 * event must follow earlier text flush the buffers first.
 */
#include "acp/client.h"

#include <atomic>
#include <filesystem>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "acp/launch.h"
#include "base/fs_commands.h"
#include "model/usage.h"
#include "util/component_logger.h"
#include "util/file_read.h"
#include "util/timeout.h"
#include "util/utf8.h"

namespace velkor::acp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Shared by the sessions of the whole process, so an id stays unique even when several session
// threads ask at the same time.
std::atomic<std::uint64_t> next_permission_id{1};

// Returns a reference into `object`, or to one static null, so the result must not outlive
// `object`. Find yields end() on a value that is not an object, so such a value also gives null.
const json& member_or_null(const json& object, const char* key) {
  static const json none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// A value of the wrong type counts as missing. The helpers never throw on odd input from the
// agent, which lets the handlers read fields without checking them first.
std::string string_or(const json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

json list_or_null(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : json(nullptr);
}

rpc::RpcError os_error(const std::string& text) {
  return rpc::RpcError{rpc::kInternalError, "Internal error", json{{"error", text}}};
}

}  // namespace

AcpClient::AcpClient(asio::any_io_executor executor, const AcpRunnerInputs& in,
                     const AcpSessionLocals& locals)
    : executor_(std::move(executor)),
      sink_(in.sink),
      stream_tx_(in.stream_tx),
      session_key_(in.session_key),
      pending_permissions_(in.pending_permissions),
      turn_data_(locals.turn_data),
      suppress_updates_(locals.suppress_updates),
      message_buffer_(locals.message_buffer),
      thought_buffer_(locals.thought_buffer),
      usage_map_(in.usage_map),
      cwd_(in.cwd),
      timing_(in.timing),
      session_instance_(locals.session_instance),
      gate_(locals.gate) {}

namespace {

// A count worth a log line: the first, then every thousandth, so a peer
// that repeats a fault cannot flood the log.
bool worth_logging(std::uint64_t count) { return count == 1 || count % 1000 == 0; }

}  // namespace

// Until the session id is known every update passes, since there is nothing to compare with. The
// foreign id is logged as JSON text with bad UTF-8 replaced: a strict dump would throw on it, and
// quoting keeps control characters out of the log line.
bool AcpClient::admits(std::string_view session_id) {
  if (gate_->session_id.empty() || session_id == gate_->session_id) return true;
  if (worth_logging(++foreign_updates_)) {
    log::component_logger<"ACP">().warn(
        "'{}' dropped an update for session {} (this session is {}; {} dropped so far)",
        session_key_,
        json(std::string(session_id)).dump(-1, ' ', false, json::error_handler_t::replace),
        gate_->session_id, foreign_updates_);
  }
  return false;
}

// An update without a string "sessionId" is let through; only one that names another session is
// dropped. Routing calls back into this object's private handlers, and the suppress flag is read
// anew for each update because it can change between turns.
asio::awaitable<void> AcpClient::on_notification(std::string method, json params) {
  if (method != "session/update" || !params.is_object()) co_return;
  if (auto id = params.find("sessionId"); id != params.end() && id->is_string()) {
    if (!admits(id->get_ref<const std::string&>())) co_return;
  }
  auto update = params.find("update");
  if (update == params.end() || !update->is_object()) co_return;
  route_session_update(*update, *this, suppress_updates_->load());
}

// True means the notification is dealt with, false sends it on to `on_notification`. A foreign
// update therefore returns true although it was dropped; otherwise it would be parsed again and
// counted twice.
bool AcpClient::take_notification(std::string_view method, JsonValue params) {
  // Any other method does nothing, whatever its params.
  if (method != "session/update") return true;
  if (params.is_object()) {
    JsonValue id = params.find("sessionId");
    if (id.valid() && id.is_string() && !admits(id.as_string())) return true;
  }
  // The text may point into the reader's document, so it has to be used before this call returns;
  // add_text copies it into the turn record and the buffer.
  const StreamedText streamed = read_streamed_text(params, suppress_updates_->load());
  if (!streamed.handled) return false;
  add_text(streamed.kind, streamed.text);
  return true;
}

asio::awaitable<rpc::RpcResult> AcpClient::on_request(std::string method, json params) {
  if (method == "session/request_permission")
    co_return co_await request_permission(std::move(params));
  if (method == "fs/read_text_file") co_return co_await read_text_file(std::move(params));
  if (method == "fs/write_text_file") co_return co_await write_text_file(std::move(params));
  // Terminal requests included: no terminal is offered or ever run.
  co_return tl::unexpected(
      rpc::RpcError{rpc::kMethodNotFound, "Method not found", json{{"method", method}}});
}

const SharedChunkBuffer& AcpClient::buffer_of(ChunkKind kind) const {
  return kind == ChunkKind::thought ? thought_buffer_ : message_buffer_;
}

void AcpClient::flush_buffers() {
  flush_chunk_buffer(message_buffer_, ChunkKind::message, sink_, stream_tx_, session_key_);
  flush_chunk_buffer(thought_buffer_, ChunkKind::thought, sink_, stream_tx_, session_key_);
}

// Each chunk goes to two places: whole into the turn record, and into the buffer of its kind for
// the UI. With the default timing, a chunk 60 ms after the last flush leaves at once, while one 10
// ms after it waits for a task, and chunks that follow join it until 2048 bytes are pending.
void AcpClient::add_text(ChunkKind kind, std::string_view text) {
  if (text.empty()) return;
  // Text after a turn's answer (or before any prompt) belongs to no turn: it
  // would follow the turn's done chunk. A loaded session's replay is shown.
  if (!gate_->in_turn && !gate_->replaying) {
    if (worth_logging(++stray_text_)) {
      log::component_logger<"ACP">().warn(
          "'{}' dropped text the agent sent outside a turn ({} chunks so far)", session_key_,
          stray_text_);
    }
    return;
  }
  {
    // The record is written before any batching, so it holds the full text even while the UI still
    // waits for a part of it.
    std::lock_guard lock(turn_data_->mutex);
    auto& turn = turn_data_->value;
    (kind == ChunkKind::thought ? turn.thought_text : turn.assistant_text) += text;
  }
  const auto& buffer = buffer_of(kind);
  std::string out;
  // Read before the append: an empty buffer means this chunk is the first of a batch and has to
  // start the flush task itself.
  bool was_empty = false;
  {
    // The lock covers only the buffer's own state. The text is moved out under it and emitted
    // afterwards, so the sink never runs with the buffer locked.
    std::lock_guard lock(buffer->mutex);
    auto& b = buffer->value;
    was_empty = b.text.empty();
    b.text += text;
    const auto now = std::chrono::steady_clock::now();
    if (now - b.last_flush >= timing_.flush_interval || b.text.size() >= timing_.flush_bytes) {
      out = std::move(b.text);
      // A moved-from string has an unspecified value, so it is cleared before the next chunk is
      // appended.
      b.text.clear();
      b.last_flush = now;
    }
  }
  if (!out.empty()) {
    emit_chunk(sink_, stream_tx_, session_key_, kind, std::move(out));
    return;
  }
  // Whichever chunk made the buffer non-empty started a task, so one per batch is enough. If the
  // batch left early, that task still wakes and may send a newer batch sooner than the full
  // interval.
  if (!was_empty) return;  // a flush task is already on its way
  // The task holds the buffer, sink and stream sender by value, so it is
  // safe whatever happens to the client; it ends with the session thread.
  asio::co_spawn(
      executor_,
      [buffer, kind, sink = sink_, key = session_key_, stream = stream_tx_,
       delay = timing_.flush_interval]() -> asio::awaitable<void> {
        co_await sleep_for(delay);
        flush_chunk_buffer(buffer, kind, sink, stream, key);
      },
      asio::detached);
}

// Notes the files an edit call names, for the turn's list of changed files. Neither fallback kind
// contains "edit", so a call that gives no kind records nothing.
void AcpClient::record_edited_files(const json& update, bool is_update) {
  std::string kind = is_update ? string_or(update, "kind", "") : string_or(update, "kind", "other");
  if (kind.find("edit") == std::string::npos) return;
  auto locations = update.find("locations");
  if (locations == update.end() || !locations->is_array()) return;
  std::lock_guard lock(turn_data_->mutex);
  auto& files = turn_data_->value.modified_files;
  for (const auto& location : *locations) {
    std::string path = lossy_utf8(string_or(location, "path", ""));
    if (path.empty()) continue;
    bool known = false;
    // A call and its later updates often name the same location, so a path already listed is not
    // added again. The size is 0 because a location does not tell it.
    for (const auto& f : files) known = known || f.path == path;
    if (!known) files.push_back(ModifiedFile{path, 0});
  }
}

void AcpClient::agent_message_chunk(const json& update) {
  add_text(ChunkKind::message, block_to_text(member_or_null(update, "content")));
}

void AcpClient::agent_thought_chunk(const json& update) {
  add_text(ChunkKind::thought, block_to_text(member_or_null(update, "content")));
}

// Goes straight to the UI as a finished piece: the text enters neither the turn record nor the
// buffers.
void AcpClient::user_message_chunk(const json& update) {
  std::string text = block_to_text(member_or_null(update, "content"));
  if (text.empty()) return;
  sink_.emit_json("acp:user-message-chunk",
                  nlohmann::ordered_json{
                      {"sessionKey", session_key_}, {"text", std::move(text)}, {"done", true}});
}

// Keeps the agent's call as it came, less the tag that only served to route it, and sends the UI a
// cleaned form. The copy is needed because `update` is read again below.
void AcpClient::tool_call(const json& update) {
  json call = update;
  call.erase("sessionUpdate");
  {
    std::lock_guard lock(turn_data_->mutex);
    turn_data_->value.tool_calls.push_back(std::move(call));
  }
  record_edited_files(update, false);
  // A missing list becomes an empty one, while a value that is present but not a list becomes
  // null. An update to a call sends null in both cases.
  json content = update.contains("content") ? list_or_null(update, "content") : json::array();
  json locations = update.contains("locations") ? list_or_null(update, "locations") : json::array();
  sink_.emit_json(
      "acp:tool-call",
      nlohmann::ordered_json{{"sessionKey", session_key_},
                             {"toolCallId", string_or(update, "toolCallId", "")},
                             {"title", string_or(update, "title", "")},
                             {"kind", upper_camel(string_or(update, "kind", "other"))},
                             {"status", upper_camel(string_or(update, "status", "pending"))},
                             {"content", std::move(content)},
                             {"locations", std::move(locations)}});
}

// An update carries only what changed, so a field that is missing or of the wrong type goes out as
// null rather than as a default that would look like a new value. The call stored in the turn
// record is not altered; only edited files are added there.
void AcpClient::tool_call_update(const json& update) {
  record_edited_files(update, true);
  auto optional_name = [&](const char* key) {
    auto it = update.find(key);
    return it != update.end() && it->is_string() ? json(upper_camel(it->get<std::string>()))
                                                 : json(nullptr);
  };
  auto title = update.find("title");
  sink_.emit_json(
      "acp:tool-call-update",
      nlohmann::ordered_json{
          {"sessionKey", session_key_},
          {"toolCallId", string_or(update, "toolCallId", "")},
          {"status", optional_name("status")},
          {"title", title != update.end() && title->is_string() ? *title : json(nullptr)},
          {"kind", optional_name("kind")},
          {"content", list_or_null(update, "content")},
          {"locations", list_or_null(update, "locations")}});
}

// Every plan update replaces the whole plan, and one without a list of entries empties it. An
// unknown status counts as pending and an unknown priority as medium, so the event carries only
// the fixed words.
void AcpClient::plan(const json& update) {
  std::vector<PlanEntryPayload> entries;
  auto list = update.find("entries");
  if (list != update.end() && list->is_array()) {
    for (const auto& e : *list) {
      const std::string status = string_or(e, "status", "");
      const std::string priority = string_or(e, "priority", "");
      entries.push_back(PlanEntryPayload{string_or(e, "content", ""),
                                         status == "completed"     ? "completed"
                                         : status == "in_progress" ? "in_progress"
                                                                   : "pending",
                                         priority == "high"  ? "high"
                                         : priority == "low" ? "low"
                                                             : "medium"});
    }
  }
  nlohmann::ordered_json ordered_entries = nlohmann::ordered_json::array();
  // The event's copy has to be built before the entries are moved into the turn record.
  for (const auto& e : entries) {
    ordered_entries.push_back(nlohmann::ordered_json{
        {"content", e.content}, {"status", e.status}, {"priority", e.priority}});
  }
  {
    std::lock_guard lock(turn_data_->mutex);
    turn_data_->value.plan_entries = std::move(entries);
  }
  sink_.emit_json("acp:plan-update",
                  nlohmann::ordered_json{{"sessionKey", session_key_},
                                         {"entries", std::move(ordered_entries)}});
}

void AcpClient::current_mode_update(const json& update) {
  sink_.emit_json(
      "acp:mode-update",
      nlohmann::ordered_json{{"sessionKey", session_key_},
                             {"currentModeId", string_or(update, "currentModeId", "")}});
}

void AcpClient::config_option_update(const json& update) {
  sink_.emit_json("acp:config-update",
                  nlohmann::ordered_json{{"sessionKey", session_key_},
                                         {"configOptions", list_or_null(update, "configOptions")}});
}

// A title that is missing or not a string goes out as null, which keeps it apart from an empty
// title.
void AcpClient::session_info_update(const json& update) {
  auto title = update.find("title");
  sink_.emit_json(
      "acp:session-info",
      nlohmann::ordered_json{
          {"sessionKey", session_key_},
          {"title", title != update.end() && title->is_string() ? *title : json(nullptr)}});
}

void AcpClient::usage_update(const json& update) {
  // Only a non-negative whole number counts: 1200 is kept, while -5, 3.5 or a missing field gives
  // 0.
  auto count = [&](const char* key) -> std::uint64_t {
    auto it = update.find(key);
    return it != update.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  // Amount and currency are read independently, so either may be null while the other is set.
  json amount = nullptr, currency = nullptr;
  if (auto cost = update.find("cost"); cost != update.end() && cost->is_object()) {
    if (auto a = cost->find("amount"); a != cost->end() && a->is_number())
      amount = a->get<double>();
    if (auto c = cost->find("currency"); c != cost->end() && c->is_string()) currency = *c;
  }
  sink_.emit_json("acp:usage-update", nlohmann::ordered_json{{"sessionKey", session_key_},
                                                             {"used", count("used")},
                                                             {"size", count("size")},
                                                             {"costAmount", amount},
                                                             {"costCurrency", currency}});
  // The map is optional. Where there is one, the same figures are stored under the session key,
  // with a missing cost left as nullopt.
  if (usage_map_) {
    model::UsageSnapshot snapshot{count("used"), count("size"), std::nullopt, std::nullopt};
    if (amount.is_number()) snapshot.cost_amount = amount.get<double>();
    if (currency.is_string()) snapshot.cost_currency = currency.get<std::string>();
    usage_map_->insert(session_key_, std::move(snapshot));
  }
}

// Puts the agent's question to the user and suspends until an answer, a cancel or the timeout. The
// question is listed under the session key while it is open, and this coroutine takes it out again
// itself. Malformed parameters do not fail the request; they only leave fields of the question
// empty.
asio::awaitable<rpc::RpcResult> AcpClient::request_permission(json params) {
  // Text sent before the question must reach the UI before it.
  flush_buffers();
  const json tool_call = params.is_object() ? member_or_null(params, "toolCall") : json(nullptr);
  const json options = params.is_object() ? list_or_null(params, "options") : json(nullptr);
  json option_payloads = json::array();
  std::vector<std::string> option_ids;
  std::optional<std::string> reject_id;
  if (options.is_array()) {
    for (const auto& o : options) {
      std::string id = string_or(o, "optionId", "");
      std::string kind = string_or(o, "kind", "");
      option_payloads.push_back(
          json{{"optionId", id}, {"name", string_or(o, "name", "")}, {"kind", upper_camel(kind)}});
      // The first reject option in the agent's order is the fallback. It is copied here because
      // the id is moved into the list on the next line.
      if (!reject_id && (kind == "reject_once" || kind == "reject_always")) reject_id = id;
      option_ids.push_back(std::move(id));
    }
  }
  json title = nullptr, tool_kind = nullptr, content = json::array();
  std::string tool_call_id;
  if (tool_call.is_object()) {
    tool_call_id = string_or(tool_call, "toolCallId", "");
    if (auto t = tool_call.find("title"); t != tool_call.end() && t->is_string()) title = *t;
    if (auto k = tool_call.find("kind"); k != tool_call.end() && k->is_string()) {
      tool_kind = upper_camel(k->get<std::string>());
    }
    if (auto c = tool_call.find("content"); c != tool_call.end() && c->is_array()) content = *c;
  }
  // The question is registered before the UI hears of it, so an answer
  // that comes at once finds it.
  auto [tx, rx] = make_oneshot<PermissionAnswer>();
  const std::uint64_t id = next_permission_id++;
  {
    // Each lock in this coroutine sits in its own block and is released before the wait. Held
    // across co_await, it would block whoever has to take the mutex to deliver the answer.
    std::lock_guard lock(pending_permissions_->mutex);
    pending_permissions_->value[session_key_].push_back(PendingPermission{
        id, option_ids, std::make_shared<OneshotSender<PermissionAnswer>>(std::move(tx)),
        session_instance_});
  }
  nlohmann::ordered_json question{{"sessionKey", session_key_}, {"toolCallId", tool_call_id},
                                  {"toolTitle", title},         {"toolKind", tool_kind},
                                  {"options", option_payloads}, {"content", content}};
  const std::optional<std::uint64_t> seq = sink_.emit_json("acp:permission-request", question);
  if (seq) {
    // Kept with the question, so that a window whose link dropped while it
    // was open is asked again.
    question["seq"] = *seq;
    std::lock_guard lock(pending_permissions_->mutex);
    // Looked up again rather than remembered: the lock was released while the event went out, so
    // the question may have been answered and removed, or the list moved in memory.
    auto it = pending_permissions_->value.find(session_key_);
    if (it != pending_permissions_->value.end()) {
      for (PendingPermission& pending : it->second) {
        if (pending.id != id) continue;
        pending.seq = seq;
        pending.question = nlohmann::json(std::move(question));
      }
    }
  }

  auto answer = co_await with_timeout(rx.recv(), timing_.permission_timeout);
  {
    // Runs after an answer and after a timeout alike, and does nothing if the entry is already
    // gone. An emptied list is erased with its key, so finished sessions leave nothing behind in
    // the map.
    std::lock_guard lock(pending_permissions_->mutex);
    auto it = pending_permissions_->value.find(session_key_);
    if (it != pending_permissions_->value.end()) {
      std::erase_if(it->second, [&](const PendingPermission& p) { return p.id == id; });
      if (it->second.empty()) pending_permissions_->value.erase(it);
    }
  }
  // Only an offered option arrives here, or none when the turn was
  // cancelled; without an answer the first reject option is taken, never an
  // allow option.
  std::string chosen;
  // Three optionals are nested. The outer two tell whether an answer came at all; the third is
  // empty when the turn was cancelled, and holds the chosen option id otherwise.
  if (answer && *answer) {
    if (!**answer) co_return permission_cancelled();
    chosen = ***answer;
  } else if (reject_id) {
    chosen = *reject_id;
  }
  // Reached with nothing chosen when no answer came and no reject option was offered. With options
  // "a" (allow_once) and "r" (reject_once) a timeout selects "r"; with "a" alone it ends here as
  // cancelled.
  if (chosen.empty()) co_return permission_cancelled();
  co_return permission_selected(chosen);
}

// Serves a whole file or a range of its lines. A missing path is passed on as an empty one, and a
// failed read becomes an internal error that carries the reason.
asio::awaitable<rpc::RpcResult> AcpClient::read_text_file(json params) {
  // Only files in the session's working folder, opened beneath it with no
  // link followed: the page's own file read.
  auto reading = base::read_file_content_impl(string_or(params, "path", ""), cwd_);
  Result<std::string> read = co_await std::move(reading);
  if (!read) co_return tl::unexpected(os_error(read.error()));
  std::string text = std::move(*read);
  // Negative, fractional or non-numeric values count as not given.
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = params.find(key);
    if (it == params.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const auto line = number("line");
  const auto limit = number("limit");
  // Without a range the text goes back as read, line endings included.
  if (!line && !limit) co_return json{{"content", text}};
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  // Splits into views of `text`, which must stay unchanged until the range is copied out.
  // "a\r\nb\n" gives "a" and "b": the carriage return is dropped and a final newline starts no
  // further line.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::size_t start = line && *line > 0 ? *line - 1 : 0;
  std::string out;
  std::size_t taken = 0;
  for (std::size_t i = start; i < lines.size() && (!limit || taken < *limit); ++i, ++taken) {
    // Lines are joined with a bare newline and none follows the last, so a range of a CRLF file
    // comes back with LF endings.
    if (taken) out += '\n';
    out += lines[i];
  }
  co_return json{{"content", out}};
}

// Writes a file for the agent, then tells the turn record and the UI. Both happen only after the
// write succeeded; a failure is logged and returned as an error with nothing recorded.
asio::awaitable<rpc::RpcResult> AcpClient::write_text_file(json params) {
  const std::string path = string_or(params, "path", "");
  std::string content = string_or(params, "content", "");
  // The page's own file write: confined to the session's working folder,
  // opened beneath it with no link followed, missing folders made there,
  // and the file replaced through a temporary file, never truncated.
  auto writing = base::write_file_content_impl(path, content, cwd_);
  VoidResult written = co_await std::move(writing);
  if (!written) {
    const std::string& reason = written.error();
    // The path comes from the agent and may hold any bytes, so it is logged as quoted JSON text
    // with bad UTF-8 replaced.
    log::component_logger<"ACP">().error(
        "write_text_file failed: path={} err={}",
        json(path).dump(-1, ' ', false, json::error_handler_t::replace), reason);
    co_return tl::unexpected(os_error(reason));
  }
  // The file was written under the path as given; this cleaned form serves only the record and the
  // event, which need valid UTF-8.
  const std::string text_path = lossy_utf8(path);
  {
    std::lock_guard lock(turn_data_->mutex);
    turn_data_->value.modified_files.push_back(ModifiedFile{text_path, content.size()});
  }
  // Sends pending text first, so that the UI shows it ahead of the file event.
  flush_buffers();
  // Braced lists are evaluated from left to right, so the size is read before the content is
  // moved. Putting "content" ahead of "size" would break that.
  sink_.emit_json("acp:file-written", nlohmann::ordered_json{{"sessionKey", session_key_},
                                                             {"path", text_path},
                                                             {"size", content.size()},
                                                             {"content", std::move(content)}});
  co_return json::object();
}

}  // namespace velkor::acp
