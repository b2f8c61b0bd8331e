/*
 * Maps command names to handlers, runs calls against that table and carries each outcome back.
 * Dispatch runs a synchronous handler on the spot or spawns an asynchronous one on the call's
 * executor, then the result goes out through CommandReply, which delivers at most one however many
 * copies of it exist. Handlers read their arguments through CommandArgs, whose errors name the
 * command. build_command_registry fills the table, and dispatch only reads it.
 */
#include "app/command_registry.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "acp/coordinator_commands.h"
#include "acp/session_commands.h"
#include "agents/agent_commands.h"
#include "app/app_commands.h"
#include "remote/remote_commands.h"
#include "terminal/terminal_commands.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "workflow/execution_commands.h"
#include "workflow/plan_controller_commands.h"
#include "workflow/repo_commands.h"
#include "workflow/runner_commands.h"
#include "workflow/view_commands.h"

namespace velkor::app {

namespace asio = boost::asio;

// ---- CommandReply ----

struct CommandReply::State {
  Sink sink;
  // Shared by the copies of a reply and atomic, so that senders on different threads still agree
  // on a single winner.
  std::atomic<bool> done{false};
};

CommandReply::CommandReply(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

// The exchange returns the old flag, so the first sender sees false and delivers, while later ones
// see true and are dropped silently. A default-constructed reply has no state and drops
// everything.
void CommandReply::send(Result<nlohmann::json> result) const {
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(result);
}

// True as soon as a sender has claimed the reply, which may be just before the sink has finished.
// A reply without state counts as sent, since nothing can be delivered through it.
bool CommandReply::sent() const { return !state_ || state_->done.load(); }

// ---- CommandArgs ----

struct CommandArgs::Data {
  std::string command;
  JsonDocument document;
};

namespace {

// For key "cwd" of run_git the message starts: invalid args `cwd` for command `run_git`, followed
// by the reason.
std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string message = "invalid args `";
  message.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return message;
}

// The value under `key`, if the object has one.
std::optional<JsonValue> member(const JsonDocument& document, std::string_view key) {
  std::optional<JsonValue> found;
  // The scan does not stop at a match, so with a repeated key the last value wins: {"a":1,"a":2}
  // gives 2.
  for (const JsonMember& m : document.root().members()) {
    if (m.key == key) found = m.value;
  }
  return found;
}

}  // namespace

// Null arguments are treated as an empty object, so a command with required keys reports the
// missing key rather than a wrong type. Any other non-object is refused here, which lets the
// getters assume an object at the root.
Result<CommandArgs> CommandArgs::of(const CommandCall& call) {
  auto data = std::make_shared<Data>();
  data->command = call.command;
  // The framework sends an object; a call without arguments may carry null.
  auto document = json_document_from(call.args.is_null() ? nlohmann::json::object() : call.args);
  if (!document) return Err("invalid args for command `" + call.command + "`: " + document.error());
  if (!document->root().is_object()) {
    return Err("invalid args for command `" + call.command +
               "`: " + invalid_type(document->root(), "a map"));
  }
  data->document = std::move(*document);
  CommandArgs out;
  out.data_ = std::move(data);
  return out;
}

Result<std::string> CommandArgs::string(std::string_view key) const {
  auto value = member(data_->document, key);
  if (!value) return Err(args_error(data_->command, key, missing_field(key)));
  auto read = read_string(*value);
  if (!read) return Err(args_error(data_->command, key, read.error()));
  return read;
}

// Absent and null both give an empty optional; a value of another type is still an error, never
// treated as absent.
Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  auto value = member(data_->document, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  auto read = read_string(*value);
  if (!read) return Err(args_error(data_->command, key, read.error()));
  return std::optional<std::string>(std::move(*read));
}

// The key is required, but an empty array is not the same as a missing one: only the latter is
// reported as a missing field.
Result<std::vector<std::string>> CommandArgs::strings(std::string_view key) const {
  auto value = member(data_->document, key);
  if (!value) return Err(args_error(data_->command, key, missing_field(key)));
  std::vector<std::string> out;
  if (auto read = read_into(*value, out); !read)
    return Err(args_error(data_->command, key, read.error()));
  return out;
}

Result<std::uint16_t> CommandArgs::u16(std::string_view key) const {
  auto value = member(data_->document, key);
  if (!value) return Err(args_error(data_->command, key, missing_field(key)));
  auto read = read_unsigned(*value, UnsignedType::u16);
  if (!read) return Err(args_error(data_->command, key, read.error()));
  // The narrowing cast relies on read_unsigned having been asked for the u16 range, whose largest
  // value is 65535.
  return static_cast<std::uint16_t>(*read);
}

Result<std::optional<std::uint16_t>> CommandArgs::optional_u16(std::string_view key) const {
  auto value = member(data_->document, key);
  if (!value || value->is_null()) return std::optional<std::uint16_t>();
  auto read = read_unsigned(*value, UnsignedType::u16);
  if (!read) return Err(args_error(data_->command, key, read.error()));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*read));
}

// Keeps three outcomes apart: true, false and not given. The caller chooses the default for the
// last.
Result<std::optional<bool>> CommandArgs::optional_bool(std::string_view key) const {
  auto value = member(data_->document, key);
  if (!value || value->is_null()) return std::optional<bool>();
  auto read = read_bool(*value);
  if (!read) return Err(args_error(data_->command, key, read.error()));
  return std::optional<bool>(*read);
}

// ---- CommandRegistry ----

namespace {

// Takes the handler and the call by value, so both live in this frame until the handler finishes;
// the handler itself sees the call only by reference. Exceptions become error results, because the
// coroutine is spawned detached and nobody else would report them.
asio::awaitable<void> run_async(AsyncCommand handler, CommandCall call) {
  Result<nlohmann::json> result;
  try {
    result = co_await handler(call);
  } catch (const std::exception& e) {
    result = Err(e.what());
  } catch (...) {
    result = Err(call.command + " failed");
  }
  call.reply.send(std::move(result));
}

}  // namespace

// A duplicate name throws instead of replacing the earlier handler, so a clash between modules
// shows up while the table is being built.
void CommandRegistry::add(std::string name, Entry entry) {
  if (entries_.contains(name)) throw std::logic_error("command registered twice: " + name);
  entries_.emplace(std::move(name), std::move(entry));
}

void CommandRegistry::add_sync(std::string name, SyncCommand handler) {
  add(std::move(name), Entry{CommandKind::sync, std::move(handler), {}});
}

void CommandRegistry::add_async(std::string name, AsyncCommand handler) {
  add(std::move(name), Entry{CommandKind::async, {}, std::move(handler)});
}

// The name is registered, so dispatch returns true and the caller gets an error reply instead of
// an unknown command.
void CommandRegistry::add_unavailable(std::string name) {
  add_async(std::move(name),
            [](const CommandCall& call) -> asio::awaitable<Result<nlohmann::json>> {
              co_return Err(call.command + " is not available yet");
            });
}

// False means only that the name is unknown, and then no reply is sent. A handler that fails still
// yields true, with its error in the reply. An asynchronous command needs a usable executor in the
// call.
bool CommandRegistry::dispatch(CommandCall call) const {
  auto it = entries_.find(std::string_view(call.command));
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  if (entry.kind == CommandKind::sync) {
    Result<nlohmann::json> result;
    try {
      result = entry.sync(call);
    } catch (const std::exception& e) {
      result = Err(e.what());
    } catch (...) {
      result = Err(call.command + " failed");
    }
    call.reply.send(std::move(result));
    return true;
  }
  // Copied out first because the call is moved in the next statement, and function arguments have
  // no fixed evaluation order.
  asio::any_io_executor executor = call.executor;
  asio::co_spawn(executor, run_async(entry.async, std::move(call)), asio::detached);
  return true;
}

bool CommandRegistry::dispatch(shell::Invocation& invocation) const {
  // Checked before anything is moved out, so an unknown command leaves the invocation intact for
  // the caller.
  if (!entries_.contains(std::string_view(invocation.command))) return false;
  CommandCall call;
  call.command = invocation.command;
  call.args = std::move(invocation.args);
  call.window = invocation.window;
  call.reply = CommandReply([reply = invocation.reply](const Result<nlohmann::json>& result) {
    if (result) {
      reply.resolve(*result);
    } else {
      reply.reject(nlohmann::json(result.error()));
    }
  });
  call.app = invocation.app;
  if (invocation.app) {
    // Shares ownership with the application, which owns the state.
    call.state =
        std::shared_ptr<shell::StateManager>(invocation.app.core(), &invocation.app.state());
    // Set only when there is an application; without one the call keeps its default executor,
    // which does not matter to synchronous commands, as dispatch never uses it for them.
    call.executor = invocation.app.executor();
  }
  return dispatch(std::move(call));
}

std::optional<CommandKind> CommandRegistry::kind(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.kind;
}

// Sorted so that the result does not depend on the order in which the table is walked.
std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// The order of these calls does not decide who owns a name, since a duplicate throws
// std::logic_error out of this function.
CommandRegistry build_command_registry() {
  CommandRegistry registry;
  register_app_commands(registry);
  agents::register_agent_commands(registry);
  remote::register_remote_commands(registry);
  acp::register_session_commands(registry);
  acp::register_coordinator_commands(registry);
  workflow::register_runner_commands(registry);
  workflow::register_plan_controller_commands(registry);
  workflow::register_execution_commands(registry);
  workflow::register_view_commands(registry);
  workflow::register_repo_commands(registry);
  terminal::register_terminal_commands(registry);
  return registry;
}

}  // namespace velkor::app
