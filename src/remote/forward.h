// How a project command reaches its body: the calling window's mode decides
// whether it runs here or is forwarded to the daemon over the shared
// WebSocket connection. Used by every subsystem's command wrappers; any
// thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/command_registry.h"
#include "proto/messages.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::remote {

// Where a command runs for the calling window: here, or on the daemon.
struct Route {
  std::shared_ptr<ActiveProjectState> projects;
  std::shared_ptr<WsClient> client;  // set when remote
  bool remote() const { return client != nullptr; }
  std::string translate(const base::CommandCall& call, const std::string& path) const {
    return projects->translate_path(call.window, path);
  }
};

Result<Route> route_for(const base::CommandCall& call);

// The reply's value when it is a `Want` (one of WsResponse's kinds); an Err
// reply's message; otherwise `unexpected` followed by the reply's
// diagnostic form (when `append_reply`).
template <typename Want>
Result<Want> expect_kind(Result<proto::WsResponse> reply, const std::string& unexpected,
                         bool append_reply = true) {
  if (!reply) return Err(reply.error());
  if (auto* wanted = std::get_if<Want>(&reply->value)) return std::move(*wanted);
  if (auto* error = std::get_if<proto::WsResponse::Err>(&reply->value)) {
    return Err(error->message);
  }
  return Err(append_reply ? unexpected + proto::diagnostic_text(*reply) : unexpected);
}

// One page of a resume as the daemon answered it: the page `read` finds
// in a Json reply; an Err reply's message; otherwise `unexpected`.
template <typename Read>
auto read_resume_page(const proto::WsResponse& reply, Read read, const char* unexpected)
    -> decltype(read(JsonValue())) {
  if (const auto* json = std::get_if<proto::WsResponse::Json>(&reply.value)) {
    auto document = json_document_from(json->value);
    if (!document) return Err(document.error());
    return read(document->root());
  }
  if (const auto* error = std::get_if<proto::WsResponse::Err>(&reply.value)) {
    return Err(error->message);
  }
  return Err(unexpected);
}

// Sends the request and checks the reply's kind. Callers pass the request as a named value (see
// "g++ 12 and co_await" in the README).
template <typename Want>
boost::asio::awaitable<Result<Want>> forward(std::shared_ptr<WsClient> client,
                                             proto::WsRequest request, std::string unexpected,
                                             bool append_reply = true) {
  Result<proto::WsResponse> reply = co_await client->call(std::move(request));
  co_return expect_kind<Want>(std::move(reply), unexpected, append_reply);
}

}  // namespace velkor::remote
