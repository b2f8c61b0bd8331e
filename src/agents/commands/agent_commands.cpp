#include "agents/commands/agent_commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/mcp.h"
#include "agents/agent_crud.h"
#include "agents/agent_records.h"
#include "agents/commands/md_config_query.h"
#include "agents/commands/refiner_session.h"
#include "agents/project_template.h"
#include "agents/sources.h"
#include "base/command_registry.h"
#include "handler/op_command.h"
#include "handler/reply_codec.h"
#include "handler/services.h"
#include "proto/messages.h"
#include "remote/forward.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "util/json/writer.h"
#include "util/utf8.h"

namespace velkor::agents {

namespace {

namespace asio = boost::asio;
using OrderedJson = nlohmann::ordered_json;

// ---- replies that are records ----

OrderedJson agents_json(const std::vector<AgentInfo>& agents) {
  OrderedJson out = OrderedJson::array();
  for (const AgentInfo& agent : agents) out.push_back(to_json(agent));
  return out;
}

// A record its body builds as ordered JSON. The daemon sends it as generic
// JSON (keys sorted); reading it back puts `Shape`'s keys first again, in
// their order, and keeps any others after them, so the page gets the same
// bytes in both modes.
template <OrderedJson (*Shape)()>
struct ShapedRecord {
  OrderedJson value;
};
// A list of such records.
template <OrderedJson (*Shape)()>
struct ShapedRecords {
  std::vector<OrderedJson> values;
};

template <OrderedJson (*Shape)()>
OrderedJson write_shaped(const ShapedRecord<Shape>& record) {
  return record.value;
}

template <OrderedJson (*Shape)()>
Result<ShapedRecord<Shape>> read_shaped(JsonValue value) {
  nlohmann::json generic;
  if (auto read = read_into(value, generic); !read) return Err(read.error());
  return ShapedRecord<Shape>{in_record_order(generic, Shape())};
}

template <OrderedJson (*Shape)()>
OrderedJson write_shaped_list(const ShapedRecords<Shape>& records) {
  OrderedJson out = OrderedJson::array();
  for (const OrderedJson& record : records.values) out.push_back(record);
  return out;
}

template <OrderedJson (*Shape)()>
Result<ShapedRecords<Shape>> read_shaped_list(JsonValue value) {
  std::vector<nlohmann::json> generic;
  if (auto read = read_into(value, generic); !read) return Err(read.error());
  ShapedRecords<Shape> records;
  for (const nlohmann::json& record : generic) {
    records.values.push_back(in_record_order(record, Shape()));
  }
  return records;
}

OrderedJson created_agent_shape() {
  return {{"id", nullptr}, {"name", nullptr}, {"scope", nullptr}};
}
OrderedJson launch_settings_shape() { return md_config_json(MdConfig{}); }
OrderedJson installed_binary_shape() { return {{"bin_name", nullptr}, {"resolved_path", nullptr}}; }

// agent_create's {"id", "name", "scope"}.
using CreatedAgent = ShapedRecord<created_agent_shape>;
// acp_parse_md_config's launch settings (`md_config_json`).
using LaunchSettings = ShapedRecord<launch_settings_shape>;
// acp_list_installed_binaries' {"bin_name", "resolved_path"} records.
using InstalledBinaries = ShapedRecords<installed_binary_shape>;

// The body's answer held as the reply record `R`.
template <typename R, typename Body>
asio::awaitable<Result<R>> answer_as(asio::awaitable<Result<Body>> body) {
  Result<Body> value = co_await std::move(body);
  if (!value) co_return Err(std::move(value.error()));
  co_return R{std::move(*value)};
}

}  // namespace

}  // namespace velkor::agents

namespace velkor::handler {

namespace asio = boost::asio;
using agents::AgentInfo;

template <>
struct ReplyCodec<std::vector<AgentInfo>>
    : RecordCodec<std::vector<AgentInfo>, agents::agents_json, agents::read_agent_infos> {};
template <OrderedJson (*Shape)()>
struct ReplyCodec<agents::ShapedRecord<Shape>>
    : RecordCodec<agents::ShapedRecord<Shape>, agents::write_shaped<Shape>,
                  agents::read_shaped<Shape>> {};
template <OrderedJson (*Shape)()>
struct ReplyCodec<agents::ShapedRecords<Shape>>
    : RecordCodec<agents::ShapedRecords<Shape>, agents::write_shaped_list<Shape>,
                  agents::read_shaped_list<Shape>> {};

// ---- listing, create, update, delete ----

asio::awaitable<Result<std::vector<AgentInfo>>> handle(const Services& services,
                                                       proto::ops::ReadAgents op) {
  return agents::read_agents_impl(std::move(op.project_path), services.predefined_agents_dir());
}

asio::awaitable<Result<agents::CreatedAgent>> handle(const Services&, proto::ops::AgentCreate op) {
  return agents::answer_as<agents::CreatedAgent>(agents::agent_create_impl(std::move(op)));
}

asio::awaitable<VoidResult> handle(const Services&, proto::ops::AgentUpdate op) {
  return agents::agent_update_impl(std::move(op));
}

asio::awaitable<VoidResult> handle(const Services&, proto::ops::AgentDelete op) {
  return agents::agent_delete_impl(std::move(op));
}

// ---- launch settings, MCP count ----

asio::awaitable<Result<agents::LaunchSettings>> handle(const Services&,
                                                       proto::ops::AcpParseMdConfig op) {
  return agents::answer_as<agents::LaunchSettings>(
      agents::acp_parse_md_config_impl(std::move(op.path)));
}

asio::awaitable<Result<std::uint64_t>> handle(const Services&, proto::ops::McpCount op) {
  co_return acp::count_mcp_servers(op.cwd);
}

// ---- refiner, template, installed executables ----

// Blank input is refused by the body ("input is empty"), on either side.
asio::awaitable<Result<OrderedJson>> handle(const Services& services,
                                            proto::ops::AcpRefinePrompt op) {
  return agents::acp_refine_prompt_impl(std::move(op.input), std::move(op.project_path),
                                        services.sessions, services.sink);
}

asio::awaitable<Result<bool>> handle(const Services&, proto::ops::EnsureVelkordromConfig op) {
  return agents::ensure_velkordrom_config_impl(std::move(op.cwd));
}

asio::awaitable<Result<agents::InstalledBinaries>> handle(const Services&,
                                                          proto::ops::AcpListInstalledBinaries) {
  return agents::answer_as<agents::InstalledBinaries>(agents::acp_list_installed_binaries_impl());
}

namespace {

// ---- commands with their own desktop side ----

// The project path is translated only when it is not blank: a blank one goes
// to the daemon as it is, and the refiner works in its default folder there.
asio::awaitable<Result<OrderedJson>> acp_refine_prompt(const base::CommandCall& call) {
  Result<proto::ops::AcpRefinePrompt> op = read_op<proto::ops::AcpRefinePrompt>(call);
  if (!op) co_return Err(op.error());
  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (route->remote() && !trim_unicode(op->project_path).empty()) {
    op->project_path = route->translate(call, op->project_path);
  }
  auto running = run_op<proto::ops::AcpRefinePrompt>(call, std::move(*op));
  Result<OrderedJson> out = co_await std::move(running);
  co_return out;
}

}  // namespace

}  // namespace velkor::handler

namespace velkor::agents {

void register_agent_commands(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::ReadAgents>(registry);
  handler::add_op<proto::ops::AgentCreate>(registry);
  handler::add_op<proto::ops::AgentUpdate>(registry);
  handler::add_op<proto::ops::AgentDelete>(registry);
  handler::add_op<proto::ops::AcpParseMdConfig>(registry);
  handler::add_op<proto::ops::McpCount>(registry);
  handler::add_op<proto::ops::AcpRefinePrompt>(registry, handler::acp_refine_prompt);
  handler::add_op<proto::ops::EnsureVelkordromConfig>(registry);
  handler::add_op<proto::ops::AcpListInstalledBinaries>(registry);
}

}  // namespace velkor::agents
