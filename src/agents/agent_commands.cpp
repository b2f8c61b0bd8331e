/*
 * Answers the agent commands of the dispatcher, each either in this process or by a request to the
 * remote side. A handler reads its arguments, asks route_for where the call belongs, and then
 * either awaits the matching local function or translates the project path and sends the request
 * through forward_json. Remote replies are read again or put back into record order, so that
 * callers see the same shape on both routes. Every failure is returned as an Err at the step where
 * it happens. The handlers keep no state of their own; register_agent_commands binds them to their
 * command names.
 */
#include "agents/agent_commands.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/mcp.h"
#include "acp/state.h"
#include "agents/agent_crud.h"
#include "agents/md_config_query.h"
#include "agents/project_template.h"
#include "agents/refiner_session.h"
#include "agents/sources.h"
#include "agents/storage.h"
#include "app/command_registry.h"
#include "app/event_sink.h"
#include "proto/messages.h"
#include "remote/forward.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "util/json/writer.h"
#include "util/utf8.h"

namespace velkor::agents {

namespace {

namespace asio = boost::asio;
using app::CommandArgs;
using app::CommandCall;
using proto::WsResponse;
using remote::ActiveProjectState;
using remote::ProjectMode;
using remote::WsClient;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using Reply = asio::awaitable<Result<Json>>;
// Replies made of records keep each record's declared key order.
using RecordReply = asio::awaitable<Result<OJson>>;

using remote::route_for;

// A reply's value as JSON: null for Ok and Pong, the text of Err and
// Text, the flag of Bool.
Json reply_value(WsResponse reply) {
  // The reply is taken by value, so the visitor may move the payload out of whichever alternative
  // is held. The branches are chosen at compile time, since the alternatives have different
  // members and some have none to read.
  return std::visit(
      [](auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, WsResponse::Json>) {
          return std::move(v.value);
        } else if constexpr (std::is_same_v<V, WsResponse::Err>) {
          return std::move(v.message);
        } else if constexpr (std::is_same_v<V, WsResponse::Text> ||
                             std::is_same_v<V, WsResponse::Bool>) {
          return std::move(v.value);
        } else {
          return nullptr;
        }
      },
      reply.value);
}

// Sends the request; the reply's value when it is a `Want` (one of WsResponse's kinds), an Err
// reply's message, or "unexpected {command} response: {reply}". The request is a named value (see
// "g++ 12 and co_await" in the README).
template <typename Want>
asio::awaitable<Result<Json>> forward_json(std::shared_ptr<WsClient> client,
                                           proto::WsRequest request, std::string command) {
  // Only the start of the message is built here; for mcp_count it reads "unexpected mcp_count
  // response: ".
  std::string unexpected = "unexpected " + command + " response: ";
  Result<Want> reply =
      co_await remote::forward<Want>(std::move(client), std::move(request), std::move(unexpected));
  if (!reply) co_return Err(reply.error());
  // The typed reply is wrapped in a WsResponse again so that reply_value stays the single place
  // that maps reply kinds to JSON. A Want of Ok therefore comes out as null.
  WsResponse response;
  response.value = std::move(*reply);
  co_return reply_value(std::move(response));
}

// Turns a result without a value into a command reply: success becomes JSON null, the same value
// the remote route gives for an Ok reply.
Result<Json> unit(const VoidResult& result) {
  if (!result) return Err(result.error());
  return Json(nullptr);
}

// Starts from an explicit array, so an empty list is sent as [] and not as null.
OJson agents_json(const std::vector<AgentInfo>& agents) {
  OJson out = OJson::array();
  for (const AgentInfo& agent : agents) out.push_back(to_json(agent));
  return out;
}

// ---- listing, create, update, delete ----

RecordReply read_agents(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto project_path = args->string("projectPath");
  if (!project_path) co_return Err(project_path.error());
  // Routing comes after the argument checks, so a bad argument is reported the same way for local
  // and remote projects.
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    Result<std::vector<AgentInfo>> agents =
        co_await read_agents_impl(std::move(*project_path), get_predefined_agents_dir(call.app));
    if (!agents) co_return Err(agents.error());
    co_return agents_json(*agents);
  }
  // The path is translated for the remote side only; the local branch above uses it exactly as the
  // caller sent it.
  proto::WsRequest request = proto::ops::ReadAgents{route->translate(call, *project_path)};
  Result<Json> value =
      co_await forward_json<WsResponse::Json>(route->client, std::move(request), call.command);
  if (!value) co_return Err(value.error());
  // The reply is read strictly into AgentInfo records and written out again. Keys that AgentInfo
  // does not know are dropped, missing optional ones come back as null, and a malformed record
  // fails the whole command, so a remote listing has the same form as a local one.
  auto document = json_document_from(*value);
  if (!document) co_return Err(document.error());
  auto agents = read_agent_infos(document->root());
  if (!agents) co_return Err(agents.error());
  co_return agents_json(*agents);
}

// Creates an agent file and replies with its id, name and scope. The form is filled completely
// before the route is known, because the local function and the remote request take the same
// AgentCreate value.
RecordReply agent_create(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  proto::ops::AgentCreate a;
  {
    // Arguments are read one at a time and the first bad one ends the call: if both name and model
    // are unusable, the error is about name. The block keeps these temporaries from living on
    // across the awaits below.
    auto name = args->string("name");
    if (!name) co_return Err(name.error());
    auto description = args->optional_string("description");
    if (!description) co_return Err(description.error());
    auto model = args->string("model");
    if (!model) co_return Err(model.error());
    auto bin_name = args->optional_string("binName");
    if (!bin_name) co_return Err(bin_name.error());
    auto system_prompt = args->optional_string("systemPrompt");
    if (!system_prompt) co_return Err(system_prompt.error());
    auto system_prompt_mode = args->optional_string("systemPromptMode");
    if (!system_prompt_mode) co_return Err(system_prompt_mode.error());
    auto project_path = args->string("projectPath");
    if (!project_path) co_return Err(project_path.error());
    auto scope = args->optional_string("scope");
    if (!scope) co_return Err(scope.error());
    auto provider = args->optional_string("provider");
    if (!provider) co_return Err(provider.error());
    auto web_search = args->optional_string("webSearch");
    if (!web_search) co_return Err(web_search.error());
    // The values are matched to fields by position. Neighbours often share a type, so swapping two
    // of them, such as system_prompt and system_prompt_mode, would still compile and put each text
    // into the wrong field. Keep this order in step with the declaration of AgentCreate.
    a = proto::ops::AgentCreate{*name,          *description,        *model,        *bin_name,
                                *system_prompt, *system_prompt_mode, *project_path, *scope,
                                *provider,      *web_search};
  }
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    Result<OJson> made = co_await agent_create_impl(std::move(a));
    if (!made) co_return Err(made.error());
    co_return std::move(*made);
  }
  // Only project_path is rewritten; the other fields mean the same on either side. This must
  // happen before the form is moved into the request.
  a.project_path = route->translate(call, a.project_path);
  proto::WsRequest request = std::move(a);
  Result<Json> value =
      co_await forward_json<WsResponse::Json>(route->client, std::move(request), call.command);
  if (!value) co_return Err(value.error());
  // nlohmann::json keeps object keys sorted by name, so the order in which the remote side wrote
  // them is already lost here. The second argument lists the keys in the order the local branch
  // produces.
  co_return in_record_order(*value, OJson{{"id", nullptr}, {"name", nullptr}, {"scope", nullptr}});
}

// Rewrites an existing agent, addressed by id and source. Unlike creation it has no result to
// report, so success is null on both routes.
Reply agent_update(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  proto::ops::AgentUpdate a;
  {
    auto id = args->string("id");
    if (!id) co_return Err(id.error());
    auto source = args->string("source");
    if (!source) co_return Err(source.error());
    auto name = args->string("name");
    if (!name) co_return Err(name.error());
    auto description = args->optional_string("description");
    if (!description) co_return Err(description.error());
    auto model = args->string("model");
    if (!model) co_return Err(model.error());
    auto bin_name = args->optional_string("binName");
    if (!bin_name) co_return Err(bin_name.error());
    auto system_prompt = args->optional_string("systemPrompt");
    if (!system_prompt) co_return Err(system_prompt.error());
    auto system_prompt_mode = args->optional_string("systemPromptMode");
    if (!system_prompt_mode) co_return Err(system_prompt_mode.error());
    auto project_path = args->string("projectPath");
    if (!project_path) co_return Err(project_path.error());
    auto provider = args->optional_string("provider");
    if (!provider) co_return Err(provider.error());
    auto web_search = args->optional_string("webSearch");
    if (!web_search) co_return Err(web_search.error());
    // Matched by position as in agent_create, but the order differs: id and source come first and
    // there is no scope. A new field has to be read above and inserted at its declared place.
    a = proto::ops::AgentUpdate{*id,           *source,   *name,          *description,
                                *model,        *bin_name, *system_prompt, *system_prompt_mode,
                                *project_path, *provider, *web_search};
  }
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    VoidResult updated = co_await agent_update_impl(std::move(a));
    co_return unit(updated);
  }
  a.project_path = route->translate(call, a.project_path);
  proto::WsRequest request = std::move(a);
  // Asking for Ok means that a reply of another kind, even one carrying data, is an error instead
  // of being taken for success.
  Result<Json> value =
      co_await forward_json<WsResponse::Ok>(route->client, std::move(request), call.command);
  if (!value) co_return Err(value.error());
  co_return Json(nullptr);
}

// Removes an agent file. The three arguments are all required, so they are moved straight into the
// request form, in the order id, source, project path.
Reply agent_delete(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto id = args->string("id");
  if (!id) co_return Err(id.error());
  auto source = args->string("source");
  if (!source) co_return Err(source.error());
  auto project_path = args->string("projectPath");
  if (!project_path) co_return Err(project_path.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  proto::ops::AgentDelete a{std::move(*id), std::move(*source), std::move(*project_path)};
  if (!route->remote()) {
    VoidResult deleted = co_await agent_delete_impl(std::move(a));
    co_return unit(deleted);
  }
  // The local branch has returned by now, so the form is still whole here even though that branch
  // moves from it.
  a.project_path = route->translate(call, a.project_path);
  proto::WsRequest request = std::move(a);
  Result<Json> value =
      co_await forward_json<WsResponse::Ok>(route->client, std::move(request), call.command);
  if (!value) co_return Err(value.error());
  co_return Json(nullptr);
}

// ---- launch settings, MCP count ----

RecordReply acp_parse_md_config(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto path = args->string("path");
  if (!path) co_return Err(path.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    Result<OJson> value = co_await acp_parse_md_config_impl(std::move(*path));
    if (!value) co_return Err(value.error());
    co_return std::move(*value);
  }
  // The path of the agent file itself is translated here, not that of a project folder.
  proto::WsRequest request = proto::ops::AcpParseMdConfig{route->translate(call, *path)};
  Result<Json> value =
      co_await forward_json<WsResponse::Json>(route->client, std::move(request), call.command);
  if (!value) co_return Err(value.error());
  // A default MdConfig is rendered only to obtain the key order of the record, so a field added to
  // md_config_json needs no second list here.
  co_return in_record_order(*value, md_config_json(MdConfig{}));
}

// Counts the MCP servers for a working folder. The local count is a plain call without an await;
// the remote one arrives as JSON and has to be checked.
Reply mcp_count(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto cwd = args->string("cwd");
  if (!cwd) co_return Err(cwd.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) co_return Json(acp::count_mcp_servers(*cwd));
  proto::WsRequest request = proto::ops::McpCount{route->translate(call, *cwd)};
  Result<Json> value =
      co_await forward_json<WsResponse::Json>(route->client, std::move(request), call.command);
  if (!value) co_return Err(value.error());
  auto document = json_document_from(*value);
  if (!document) co_return Err(document.error());
  // Reading it as an unsigned size rejects a negative number, a text or an object from the remote
  // side, so the caller gets either a count or an error.
  auto count = read_unsigned(document->root(), UnsignedType::usize);
  if (!count) co_return Err(count.error());
  co_return Json(*count);
}

// ---- refiner, template, installed executables ----

RecordReply acp_refine_prompt(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto input = args->string("input");
  if (!input) co_return Err(input.error());
  auto project_path = args->string("projectPath");
  if (!project_path) co_return Err(project_path.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    // Trimming serves the test only: input made of white space is refused, while other input is
    // passed on with its outer blanks intact. This check belongs to the local branch; remote input
    // is sent without it.
    if (trim_unicode(*input).empty()) co_return Err("input is empty");
    // The shared state is fetched only on the local route, so a forwarded call does not depend on
    // it being registered.
    auto state = call.managed<acp::AcpState>("AcpState");
    if (!state) co_return Err(state.error());
    // Named first (see "g++ 12 and co_await" in the README).
    acp::AcpState acp_state = **state;
    // The sink is tied to this app's webview and handed to the refiner, which takes it over
    // together with the state copy.
    app::EventSink sink = app::EventSink::webview(call.app);
    auto refining = acp_refine_prompt_impl(std::move(*input), std::move(*project_path),
                                           std::move(acp_state), std::move(sink));
    Result<nlohmann::ordered_json> refined = co_await std::move(refining);
    if (!refined) co_return Err(refined.error());
    co_return std::move(*refined);
  }
  // A blank path goes as it is: the daemon picks the session's folder.
  std::string remote_path =
      trim_unicode(*project_path).empty() ? *project_path : route->translate(call, *project_path);
  // The input is copied, not moved, into the request; the path has been settled above, since a
  // blank one must not go through translate.
  proto::WsRequest request = proto::ops::AcpRefinePrompt{*input, std::move(remote_path)};
  Result<Json> value =
      co_await forward_json<WsResponse::Json>(route->client, std::move(request), call.command);
  if (!value) co_return Err(value.error());
  // Converted as it stands, without in_record_order, so object keys follow the sorted order of
  // nlohmann::json.
  co_return OJson(std::move(*value));
}

Reply ensure_velkordrom_config(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto cwd = args->string("cwd");
  if (!cwd) co_return Err(cwd.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    Result<bool> wrote = co_await ensure_velkordrom_config_impl(std::move(*cwd));
    if (!wrote) co_return Err(wrote.error());
    // The flag is the whole reply: a JSON true or false, which the remote route gets from a Bool
    // reply.
    co_return Json(*wrote);
  }
  proto::WsRequest request = proto::ops::EnsureVelkordromConfig{route->translate(call, *cwd)};
  Result<Json> value =
      co_await forward_json<WsResponse::Bool>(route->client, std::move(request), call.command);
  // Nothing is left to convert, so the flag or the error is returned as received.
  co_return value;
}

// Takes no arguments, so routing is the first step and there is no path to translate.
RecordReply acp_list_installed_binaries(const CommandCall& call) {
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    Result<std::vector<OJson>> found = co_await acp_list_installed_binaries_impl();
    if (!found) co_return Err(found.error());
    OJson records = OJson::array();
    for (auto& record : *found) records.push_back(std::move(record));
    co_return records;
  }
  proto::WsRequest request = proto::ops::AcpListInstalledBinaries{};
  Result<Json> value =
      co_await forward_json<WsResponse::Json>(route->client, std::move(request), call.command);
  if (!value) co_return Err(value.error());
  auto document = json_document_from(*value);
  if (!document) co_return Err(document.error());
  // The reply must be a list. Its elements stay generic JSON at this point, because only their key
  // order is adjusted below.
  std::vector<Json> records;
  if (auto read = read_into(document->root(), records); !read) co_return Err(read.error());
  // Built once outside the loop and used for each record; it has to name the keys in the order the
  // local records have them.
  const OJson shape{{"bin_name", nullptr}, {"resolved_path", nullptr}};
  OJson out = OJson::array();
  for (const Json& record : records) out.push_back(in_record_order(record, shape));
  co_return out;
}

}  // namespace

// Each name is the one callers send, and it is also what call.command puts into the error text for
// an unexpected reply. A new command needs its handler above and one line here.
void register_agent_commands(app::CommandRegistry& registry) {
  registry.add_async("read_agents", read_agents);
  registry.add_async("agent_create", agent_create);
  registry.add_async("agent_update", agent_update);
  registry.add_async("agent_delete", agent_delete);
  registry.add_async("acp_parse_md_config", acp_parse_md_config);
  registry.add_async("mcp_count", mcp_count);
  registry.add_async("acp_refine_prompt", acp_refine_prompt);
  registry.add_async("ensure_velkordrom_config", ensure_velkordrom_config);
  registry.add_async("acp_list_installed_binaries", acp_list_installed_binaries);
}

}  // namespace velkor::agents
