#include "remote/remote_agent_sessions.h"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "remote/forward.h"
#include "util/timeout.h"

namespace velkor::remote {

namespace {

constexpr const char* kSessionEnded = "the agent session ended on the host before its turn did";
constexpr const char* kSessionRestarted =
    "the agent session was started afresh on the host before its turn ended";
constexpr const char* kLinkClosed =
    "the link to the host was closed, and the agent session with it, before its turn ended";
constexpr const char* kTurnGoesOn =
    "the link to the host is down; the turn goes on on the host, and the rest of it reaches the "
    "chat when the link is back";
constexpr const char* kPromptLost =
    "The prompt did not reach the host before the link dropped; send it again";
// How often a prompt waiting across a drop looks whether a link is there.
constexpr std::chrono::seconds kLinkCheck{1};

// What the page gets of a numbered event: the numbers are the link's.
nlohmann::json page_payload(nlohmann::json payload) {
  if (payload.is_object()) {
    payload.erase("seq");
    payload.erase("stream");
  }
  return payload;
}

// The prompt's answer a turn's end gives ("error: <text>" for a failed one).
VoidResult turn_outcome(const std::string& status) {
  constexpr std::string_view kError = "error: ";
  if (status.starts_with(kError)) return Err(status.substr(kError.size()));
  return VoidResult{};
}

struct Numbered {
  std::string key;
  std::string stream;
  std::uint64_t seq = 0;
};

std::optional<Numbered> numbered(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto key = payload.find("sessionKey");
  auto stream = payload.find("stream");
  auto seq = payload.find("seq");
  if (key == payload.end() || !key->is_string() || stream == payload.end() ||
      !stream->is_string() || seq == payload.end() || !seq->is_number_unsigned())
    return std::nullopt;
  return Numbered{key->get<std::string>(), stream->get<std::string>(), seq->get<std::uint64_t>()};
}

}  // namespace

void RemoteAgentSessions::opened(const std::string& key) {
  std::lock_guard lock(mutex_);
  keys_.insert(Where{host_, key});
}

bool RemoteAgentSessions::ended(const std::string& key) {
  std::lock_guard lock(mutex_);
  const Where where{host_, key};
  const bool recorded = keys_.contains(where);
  end_locked(where, kSessionEnded);
  return recorded;
}

void RemoteAgentSessions::left_host(bool took) {
  std::lock_guard lock(mutex_);
  // A host that never got the goodbye still runs them: kept, tied to it.
  if (!took) return;
  std::vector<Where> gone;
  for (const Where& where : keys_) {
    if (where.host == host_) gone.push_back(where);
  }
  for (const Where& where : gone) end_locked(where, kLinkClosed);
  std::erase_if(streams_, [&](const auto& entry) { return entry.first.host == host_; });
}

void RemoteAgentSessions::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

std::vector<std::pair<std::string, std::uint64_t>> RemoteAgentSessions::show(
    const base::EventSink& sink, const std::string& host) {
  std::lock_guard lock(mutex_);
  if (!held_ || host != host_) return {};
  held_ = false;
  sink_ = sink;
  // Still the same link: a prompt sent on it is not taken for one that
  // went out on an earlier link.
  return resume_locked(links_);
}

std::optional<std::string> RemoteAgentSessions::host_of(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (keys_.contains(Where{host_, key})) return host_;
  for (const Where& where : keys_) {
    if (where.key == key) return where.host;
  }
  return std::nullopt;
}

std::vector<std::string> RemoteAgentSessions::live() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Where& where : keys_) out.push_back(where.key);
  return out;
}

void RemoteAgentSessions::end_locked(const Where& where, const std::string& why) {
  keys_.erase(where);
  streams_.erase(where);
  auto [first, last] = waiters_.equal_range(where);
  for (auto it = first; it != last; ++it) std::move(*it->second.answer).send(Err(why));
  waiters_.erase(first, last);
}

void RemoteAgentSessions::emit_locked(std::string_view name, nlohmann::json payload) {
  if (sink_) sink_->emit_json(name, nlohmann::ordered_json(page_payload(std::move(payload))));
}

void RemoteAgentSessions::on_event(std::string_view name, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  // The window shows its local project: the daemon keeps them for `show`.
  if (held_ && ((name == "acp:disconnected" && payload.is_string()) ||
                (payload.is_object() && payload.contains("sessionKey"))))
    return;
  // The event came on the latest link: it is of a session of that host.
  if (name == "acp:disconnected" && payload.is_string()) {
    const Where where{host_, payload.get<std::string>()};
    if (auto it = streams_.find(where); it != streams_.end() && it->second.resuming) {
      // After what the resume brings.
      it->second.early.emplace_back(std::string(name), payload);
      return;
    }
    emit_locked(name, payload);
    end_locked(where, kSessionEnded);
    return;
  }
  auto number = numbered(payload);
  if (!number) {
    emit_locked(name, payload);
    return;
  }
  const Where where{host_, number->key};
  auto it = streams_.find(where);
  if (it == streams_.end()) {
    if (streams_.size() >= kFollowed) {
      emit_locked(name, payload);
      return;
    }
    it = streams_.emplace(where, Stream{}).first;
  }
  Stream& stream = it->second;
  if (stream.resuming) {
    if (stream.early.size() < kHeldPerSession) {
      stream.early.emplace_back(std::string(name), payload);
    } else {
      stream.let_go = true;
    }
    return;
  }
  take_locked(where, stream, std::string(name), payload);
}

void RemoteAgentSessions::take_locked(const Where& where, Stream& stream, const std::string& name,
                                      nlohmann::json payload) {
  auto number = numbered(payload);
  if (!number) {
    emit_locked(name, std::move(payload));
    return;
  }
  adopt_locked(where, stream, number->stream);
  deliver_locked(where, stream, name, std::move(payload));
}

void RemoteAgentSessions::adopt_locked(const Where& where, Stream& stream, const std::string& id) {
  if (stream.id == id) return;
  if (!stream.id.empty()) {
    // A new session under the key: the old one's turn will not end.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->first == where && it->second.mark.stream == stream.id) {
        std::move(*it->second.answer).send(Err(kSessionRestarted));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    stream.next = 0;
    stream.last_end.reset();
    stream.shown.clear();
    stream.prompted.reset();
  }
  stream.id = id;
}

void RemoteAgentSessions::deliver_locked(const Where& where, Stream& stream,
                                         const std::string& name, nlohmann::json payload) {
  const std::uint64_t seq = payload["seq"].get<std::uint64_t>();
  if (stream.next != 0 && seq < stream.next) return;  // had it
  if (stream.next != 0 && seq > stream.next) {
    const std::uint64_t lost = seq - stream.next;
    emit_locked("acp:message-chunk",
                nlohmann::json{
                    {"sessionKey", where.key},
                    {"text", "\n\n[" + std::to_string(lost) + (lost == 1 ? " event" : " events") +
                                 " of this session were lost while the link to the "
                                 "host was down]\n\n"},
                    {"done", false}});
  }
  stream.next = seq + 1;
  if (name == "acp:permission-request") {
    stream.shown.insert(seq);
    if (stream.shown.size() > kShownQuestions) stream.shown.erase(stream.shown.begin());
  }
  if (name == "acp:turn-complete") {
    auto status = payload.find("status");
    std::string text =
        status != payload.end() && status->is_string() ? status->get<std::string>() : std::string();
    stream.last_end.emplace(seq, text);
    settle_locked(where, stream.id, seq, text);
  }
  emit_locked(name, std::move(payload));
}

void RemoteAgentSessions::settle_locked(const Where& where, const std::string& stream,
                                        std::uint64_t seq, const std::string& status) {
  auto [first, last] = waiters_.equal_range(where);
  for (auto it = first; it != last;) {
    const TurnMark& mark = it->second.mark;
    if ((mark.stream.empty() || mark.stream == stream) && seq > mark.after) {
      std::move(*it->second.answer).send(turn_outcome(status));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

bool RemoteAgentSessions::flush_early_locked(const Where& where, Stream& stream) {
  auto early = std::move(stream.early);
  stream.early.clear();
  for (auto& [name, payload] : early) {
    if (name == "acp:disconnected") {
      emit_locked(name, std::move(payload));
      end_locked(where, kSessionEnded);
      return true;
    }
    take_locked(where, stream, name, std::move(payload));
  }
  return false;
}

std::vector<std::pair<std::string, std::uint64_t>> RemoteAgentSessions::begin_resume(
    const base::EventSink& sink, const std::string& host) {
  std::lock_guard lock(mutex_);
  sink_ = sink;
  host_ = host;
  // Numbered before the link carries anything: a prompt sent from here on
  // goes out on it or a later one.
  return resume_locked(++links_);
}

std::vector<std::pair<std::string, std::uint64_t>> RemoteAgentSessions::resume_locked(
    std::uint64_t link) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const Where& where : keys_) {
    // Only the daemon that holds a session is asked about it.
    if (where.host != host_) continue;
    Stream& stream = streams_[where];
    stream.resuming = true;
    stream.resume_link = link;
    // A session recorded before any of its events was seen asks for all.
    if (stream.next == 0) stream.next = 1;
    out.emplace_back(where.key, stream.next);
  }
  return out;
}

std::optional<std::uint64_t> RemoteAgentSessions::finish_resume(
    const std::string& key, const std::optional<Result<base::AgentResumeReply>>& reply,
    const std::optional<std::string>& host) {
  std::lock_guard lock(mutex_);
  const Where where{host.value_or(host_), key};
  auto it = streams_.find(where);
  if (it == streams_.end() || !reply) return std::nullopt;
  Stream& stream = it->second;
  if (held_) {
    // The window shows its local project: `show` asks again.
    stream.resuming = false;
    stream.early.clear();
    stream.let_go = false;
    return std::nullopt;
  }
  if (!*reply) {
    // The daemon would not say: what arrives from now on is told as it
    // stands against what was delivered.
    stream.resuming = false;
    stream.let_go = false;
    flush_early_locked(where, stream);
    return std::nullopt;
  }
  const base::AgentResumeReply& answer = **reply;
  if (!answer.known && !answer.active) {
    // The daemon no longer has it: it ended while the link was down.
    stream.resuming = false;
    if (flush_early_locked(where, stream)) return std::nullopt;
    emit_locked("acp:disconnected", nlohmann::json(key));
    end_locked(where, kSessionEnded);
    return std::nullopt;
  }
  if (answer.known) {
    if (!stream.id.empty() && stream.id != answer.kept.stream) {
      // Made afresh under the key while the link was down: all of it.
      adopt_locked(where, stream, answer.kept.stream);
      stream.next = 1;
      return stream.next;
    }
    stream.id = answer.kept.stream;
    for (const base::NumberedEvent& event : answer.kept.events) {
      deliver_locked(where, stream, event.name, event.payload);
    }
    if (answer.kept.more) return stream.next;
    if (answer.kept.events.empty() && answer.kept.next > stream.next) {
      // Nothing kept of what was missed (never so while the daemon keeps
      // its newest event, but told all the same).
      emit_locked("acp:message-chunk",
                  nlohmann::json{{"sessionKey", key},
                                 {"text", "\n\n[" + std::to_string(answer.kept.next - stream.next) +
                                              " events of this session were lost while the link "
                                              "to the host was down]\n\n"},
                                 {"done", false}});
      stream.next = answer.kept.next;
    }
  }
  // The questions still open that the page was never given are asked
  // again; only those still open are remembered.
  std::set<std::uint64_t> open;
  for (const nlohmann::json& question : answer.questions) {
    auto seq = question.find("seq");
    const bool numbered_question = seq != question.end() && seq->is_number_unsigned();
    if (numbered_question) open.insert(seq->get<std::uint64_t>());
    if (numbered_question && stream.shown.contains(seq->get<std::uint64_t>())) continue;
    emit_locked("acp:permission-request", question);
  }
  stream.shown = std::move(open);
  if (answer.known && answer.kept.prompted) {
    stream.told_link = stream.resume_link;
    stream.prompted = answer.kept.prompted;
    auto [first, last] = waiters_.equal_range(where);
    for (auto waiter = first; waiter != last;) {
      if (never_arrived(stream, waiter->second.mark)) {
        std::move(*waiter->second.answer).send(Err(kPromptLost));
        waiter = waiters_.erase(waiter);
      } else {
        ++waiter;
      }
    }
  }
  stream.resuming = false;
  const bool let_go = std::exchange(stream.let_go, false);
  if (flush_early_locked(where, stream)) return std::nullopt;
  if (let_go) {
    // What came past the held events is asked for from where they end.
    stream.resuming = true;
    return stream.next;
  }
  if (!answer.active) {
    emit_locked("acp:disconnected", nlohmann::json(key));
    end_locked(where, kSessionEnded);
  }
  return std::nullopt;
}

bool RemoteAgentSessions::never_arrived(const Stream& stream, const TurnMark& mark) {
  // Had it reached the host, the daemon would have numbered at least the
  // events the window had seen when it was sent.
  return stream.prompted && mark.link < stream.told_link &&
         (mark.stream.empty() || mark.stream == stream.id) && *stream.prompted <= mark.after;
}

TurnMark RemoteAgentSessions::turn_mark(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(Where{host_, key});
  if (it == streams_.end() || it->second.next == 0)
    return TurnMark{.host = host_, .stream = {}, .after = 0, .link = links_};
  return TurnMark{host_, it->second.id, it->second.next - 1, links_};
}

boost::asio::awaitable<VoidResult> RemoteAgentSessions::turn_end(std::shared_ptr<WsClient> client,
                                                                 std::string key, TurnMark mark) {
  auto [tx, rx] = make_oneshot<VoidResult>();
  // The session the prompt went to: of the host the window was linked to.
  const Where where{mark.host, key};
  const std::string& host = mark.host;
  {
    std::lock_guard lock(mutex_);
    if (!keys_.contains(where)) co_return Err(kSessionEnded);
    auto it = streams_.find(where);
    if (it != streams_.end() && it->second.last_end &&
        (mark.stream.empty() || mark.stream == it->second.id) &&
        it->second.last_end->first > mark.after)
      co_return turn_outcome(it->second.last_end->second);
    // The new link's resume was answered before the call knew its link
    // was lost.
    if (it != streams_.end() && never_arrived(it->second, mark)) co_return Err(kPromptLost);
    waiters_.emplace(where,
                     Waiter{mark, std::make_shared<OneshotSender<VoidResult>>(std::move(tx))});
  }
  auto unlinked_since = std::chrono::steady_clock::now();
  for (;;) {
    auto waiting = with_timeout(rx.recv(), kLinkCheck);
    std::optional<Result<VoidResult>> got = co_await std::move(waiting);
    if (got) {
      if (!*got) co_return Err(kTurnGoesOn);
      co_return std::move(**got);
    }
    const auto now = std::chrono::steady_clock::now();
    // Linked to another host, the session's events cannot come.
    std::optional<std::string> linked = co_await client->connected_target();
    if (linked && *linked == host) {
      unlinked_since = now;
    } else if (now - unlinked_since >= kRelinkWait) {
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](const auto& entry) {
      return entry.first == where && entry.second.mark.after == mark.after &&
             entry.second.mark.stream == mark.stream;
    });
  }
  // One that was answered meanwhile.
  if (auto late = rx.try_recv(); late && *late) co_return std::move(**late);
  co_return Err(kTurnGoesOn);
}

boost::asio::awaitable<void> resume_remote_agent_sessions(
    std::shared_ptr<WsClient> client, std::shared_ptr<RemoteAgentSessions> sessions,
    std::vector<std::pair<std::string, std::uint64_t>> keys, std::string host) {
  for (auto& [key, first] : keys) {
    std::optional<std::uint64_t> from = first;
    while (from) {
      // Another host's daemon never has it: it would say it ended.
      if (client->link_target() != host) co_return;
      proto::WsRequest request = proto::ops::AcpResume{key, *from};
      auto calling = client->call(std::move(request));
      Result<proto::WsResponse> reply = co_await std::move(calling);
      if (!reply || client->link_target() != host) {
        sessions->finish_resume(key, std::nullopt, host);
        co_return;
      }
      std::optional<Result<base::AgentResumeReply>> answer =
          read_resume_page(*reply, base::read_agent_resume_reply, "unexpected acp_resume response");
      if (std::holds_alternative<proto::WsResponse::Err>(reply->value)) {
        // A daemon that keeps no events: the session is named all the same,
        // so that the new link holds it.
        proto::WsRequest naming = proto::ops::AcpIsActive{key};
        auto asking = client->call(std::move(naming));
        Result<proto::WsResponse> named = co_await std::move(asking);
        if (!named || client->link_target() != host) {
          sessions->finish_resume(key, std::nullopt, host);
          co_return;
        }
        const auto* active = std::get_if<proto::WsResponse::Bool>(&named->value);
        if (active && !active->value) answer = base::AgentResumeReply{};
      }
      from = sessions->finish_resume(key, answer, host);
    }
  }
}

void show_remote_agent_sessions(const boost::asio::any_io_executor& executor,
                                const std::shared_ptr<WsClient>& client,
                                const std::shared_ptr<RemoteAgentSessions>& sessions,
                                const base::EventSink& sink) {
  std::string host = client->link_target();
  auto keys = sessions->show(sink, host);
  if (keys.empty()) return;
  boost::asio::co_spawn(
      executor, resume_remote_agent_sessions(client, sessions, std::move(keys), std::move(host)),
      boost::asio::detached);
}

boost::asio::awaitable<void> leave_host(std::shared_ptr<WsClient> client,
                                        std::shared_ptr<RemoteAgentSessions> sessions) {
  const bool took = co_await client->disconnect();
  sessions->left_host(took);
}

void attach_remote_agent_sessions(const std::shared_ptr<WsClient>& client,
                                  const std::shared_ptr<RemoteAgentSessions>& sessions) {
  client->add_event_road("acp:", [sessions](std::string_view name, const nlohmann::json& payload) {
    sessions->on_event(name, payload);
  });
  std::weak_ptr<WsClient> weak = client;
  client->add_link_observer([sessions, weak](const boost::asio::any_io_executor& executor,
                                             const base::EventSink& sink) {
    auto owner = weak.lock();
    if (!owner) return;
    std::string host = owner->link_target();
    auto keys = sessions->begin_resume(sink, host);
    if (keys.empty()) return;
    boost::asio::co_spawn(
        executor,
        resume_remote_agent_sessions(std::move(owner), sessions, std::move(keys), std::move(host)),
        boost::asio::detached);
  });
}

boost::asio::awaitable<VoidResult> send_prompt_remote(std::shared_ptr<WsClient> client,
                                                      std::shared_ptr<RemoteAgentSessions> sessions,
                                                      proto::ops::AcpSendPrompt request,
                                                      StreamTurn turn) {
  const std::string key = request.session_key;
  const TurnMark mark = sessions->turn_mark(key);
  proto::WsRequest wire = std::move(request);
  auto calling = client->call_watched(std::move(wire), std::move(turn));
  WsClient::WatchedReply watched = co_await std::move(calling);
  if (!watched.link_lost) {
    if (!watched.reply) co_return Err(watched.reply.error());
    if (std::holds_alternative<proto::WsResponse::Ok>(watched.reply->value)) co_return VoidResult{};
    if (auto* error = std::get_if<proto::WsResponse::Err>(&watched.reply->value))
      co_return Err(error->message);
    co_return Err("unexpected acp_send_prompt response: " + proto::diagnostic_text(*watched.reply));
  }
  // The prompt went out and the link was lost before its answer: the turn
  // may go on on the host, and its end comes with the session's events.
  auto waiting = sessions->turn_end(std::move(client), key, mark);
  VoidResult ended = co_await std::move(waiting);
  co_return ended;
}

void note_remote_agent_session(const base::CommandCall& call, const std::string& key, bool open) {
  auto route = route_for(call);
  if (!route || !route->remote()) return;
  auto sessions = call.managed<RemoteAgentSessions>("RemoteAgentSessions");
  if (!sessions) return;
  if (open) {
    (*sessions)->opened(key);
  } else {
    (*sessions)->ended(key);
  }
}

}  // namespace velkor::remote
