// The bodies of the agent session commands (everything but creation, which
// is session_init.h): prompt, cancel, shutdown and liveness; modes and
// permission answers; configuration options, model and metadata; session
// lists; loading an earlier session. The command handlers call them, on
// the desktop for a local window, in the daemon for a remote one. A body of
// several arguments takes its request record. Session keys arrive resolved.
//
// A body reaches a session only through its handle in `AcpState::sessions`:
// it copies what it needs under the registry lock, releases it, and then
// sends an `AcpCmd` on the session's channel and awaits the one-shot reply.
// No lock is held while a channel has no room or a reply is awaited, and no
// body limits the wait. The common errors: "ACP not initialized" (no session
// under the key), "ACP runner channel closed" (the session thread has
// ended), "ACP runner dropped response channel" (it ended before replying).
//
// A body given a `turn` (util/stream_order.h) is done with it once its
// command is on the session's channel, which the session takes in order: a
// cancel after a prompt waits for the prompt to be handed over, not for its
// turn to end.
//
// Every body answers a `Result`; those that cannot fail always succeed.
// Coroutines on any executor; many may run at once, also for one session.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/state.h"
#include "base/event_backlog.h"
#include "proto/ops.h"
#include "util/result.h"
#include "util/stream_order.h"

namespace velkor::acp {

// ---- prompt, cancel, shutdown, liveness ----

// Sends the message (unchanged) and returns once the turn is over, after
// "acp:turn-complete"; a failed turn gives its error text.
boost::asio::awaitable<VoidResult> acp_send_prompt_impl(AcpState state,
                                                        proto::ops::AcpSendPrompt request,
                                                        StreamTurn turn = {});
// Asks the agent to stop the running turn; never fails (no session: done).
boost::asio::awaitable<VoidResult> acp_cancel_impl(AcpState state, std::string session_key,
                                                   StreamTurn turn = {});
// Removes the session and stops its thread; never fails.
boost::asio::awaitable<VoidResult> acp_shutdown_impl(AcpState state, std::string session_key);
// What a window whose link dropped missed of its session `session_key`:
// the events kept from number `from` on, whether the session is still live,
// and its permission questions still open.
boost::asio::awaitable<Result<base::AgentResumeReply>> acp_resume_impl(AcpState state,
                                                                       std::string session_key,
                                                                       std::uint64_t from);
// Registered and its session thread still running.
boost::asio::awaitable<Result<bool>> acp_is_active_impl(AcpState state, std::string session_key);
// Removes and stops, in every window, the sessions whose key after its first
// ":" (the whole key without one) is `agent_id` or begins with
// `agent_id` + "::".
boost::asio::awaitable<VoidResult> acp_on_agent_updated_impl(AcpState state, std::string agent_id);

// ---- modes and permission answers ----

// An error when the agent refuses the mode.
boost::asio::awaitable<VoidResult> acp_set_mode_impl(AcpState state, proto::ops::AcpSetMode request,
                                                     StreamTurn turn = {});
// Every open session whose key begins with `window_prefix`, one after the
// other; failures are printed ("[acp_set_mode_all] errors: {}"), never
// returned.
boost::asio::awaitable<VoidResult> acp_set_mode_all_impl(AcpState state,
                                                         proto::ops::AcpSetModeAll request);
// The cached "modes" of the key's open session, or null.
boost::asio::awaitable<Result<nlohmann::json>> acp_get_session_modes_impl(AcpState state,
                                                                          std::string session_key);
// The cached "modes" of the first open session (in registry order) whose key
// begins with `window_prefix` and whose metadata has "modes"; or null.
boost::asio::awaitable<Result<nlohmann::json>> acp_get_any_session_modes_impl(
    AcpState state, std::string window_prefix);
// Hands the option to the key's waiting permission question. No question
// waiting: nothing to do. An option that the question did not offer is
// refused and the question keeps waiting.
boost::asio::awaitable<VoidResult> acp_answer_permission_impl(
    AcpState state, proto::ops::AcpAnswerPermission request);

// ---- configuration options, model, metadata ----

// The agent's option list after the change, which also becomes the cached
// "configOptions" of the same session.
boost::asio::awaitable<Result<nlohmann::json>> acp_set_config_impl(AcpState state,
                                                                   proto::ops::AcpSetConfig request,
                                                                   StreamTurn turn = {});
// Null when the agent takes the model request; otherwise the outcome of
// setting option `config_id` to `value` instead (whose list is then cached).
boost::asio::awaitable<Result<nlohmann::json>> acp_set_session_model_impl(
    AcpState state, proto::ops::AcpSetSessionModel request, StreamTurn turn = {});
// The cached metadata with "sessionId", for the key exactly as given; null
// without an open session.
boost::asio::awaitable<Result<nlohmann::json>> acp_get_session_meta_impl(AcpState state,
                                                                         std::string session_key);

// ---- session lists ----

// The agent's sessions for `cwd` (every page, up to 20) that were created or
// loaded under this very key, in the agent's order.
boost::asio::awaitable<Result<nlohmann::json>> acp_list_sessions_impl(
    AcpState state, proto::ops::AcpListSessions request);
// The id (a JSON string) of the most recently updated of those, other than
// the one the live session uses; null when there is none.
boost::asio::awaitable<Result<nlohmann::json>> acp_find_latest_session_impl(
    AcpState state, proto::ops::AcpFindLatestSession request);

// ---- loading an earlier session ----

// Whether the agent said at the launch that it can load sessions; false
// without a session.
boost::asio::awaitable<Result<bool>> acp_can_resume_impl(AcpState state, std::string session_key);
// Loads agent session `target_session_id` into the key's live session. Only
// a session recorded for a key of the same window, or for a workflow key, is
// loaded: otherwise "Session not owned by this window". A record that could
// not be saved is told to the page through `sink` (report_ownership_not_saved).
boost::asio::awaitable<Result<nlohmann::json>> acp_load_session_impl(
    AcpState state, base::EventSink sink, proto::ops::AcpLoadSession request);

}  // namespace velkor::acp
