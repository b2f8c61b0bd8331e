// The agent sessions the desktop's remote windows have on the daemon, by
// session key: recorded when a window's start of one is answered, let go
// when the window shuts it down, the daemon says it ended
// ("acp:disconnected") or the desktop disconnects on purpose.
//
// The daemon keeps a window's sessions while a connection holds them, and
// for a grace after a link drops. A connection holds a session once a
// request names it, so on each new link every recorded session is named
// again (`AcpResume`): the new connection holds it before the grace ends,
// however long the window then stays idle. A session the daemon no longer
// has, or whose agent ended while the link was down, is reported to its
// chat as any session whose agent ended ("acp:disconnected", its key), and
// forgotten.
//
// The daemon numbers each window session's events ("seq", with the name of
// its backlog, "stream": base/event_backlog.h) and keeps the recent ones.
// Every "acp:" event reaches the UI through here, in order: one already
// delivered (sent again) is dropped, and the page's events never carry the
// numbers. On a new link each recorded session holds its numbered events
// until the daemon has answered what it missed since the last one
// delivered; what the daemon no longer keeps reaches the chat as one
// notice of how many events were lost. The session's permission questions
// still open on the host that the page was never given are asked again.
//
// Each session belongs to the host whose link it was opened on (the
// client's `link_target`), and is known by that host and its key: two hosts
// may each have a session of one key (a window's "chat" on each), and
// neither is taken for the other. Only its host's daemon is asked about it:
// a new link to another host leaves it as it is, neither resumed nor
// ended, until the window is linked to its host again. Leaving a host on
// purpose forgets its sessions only when the host took the goodbye (it
// ended them); those of a host that never got it are kept and resumed on
// return, or reported with exactly what was lost.
//
// While the window shows its local project (`hold`), the host's session
// events are not given to the page; when it shows the host's project
// again (`show_remote_agent_sessions`) each session is resumed from the
// daemon's numbered backlog as after a dropped link.
//
// A prompt whose call lost its link (`send_prompt_remote`) waits for its
// turn's "acp:turn-complete" however it arrives, and answers as the call
// would have; when no link comes back in time, it says that the turn goes
// on on the host. When the daemon's answer on a later link shows that the
// prompt never reached the host, the call says so, and nothing is sent
// again.
//
// Managed state on the desktop; thread-safe. Events are emitted to the UI
// under the lock, in order (the sink only queues).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/event_backlog.h"
#include "base/event_sink.h"
#include "remote/ws_client.h"
#include "util/oneshot.h"

namespace velkor::remote {

// Where a session's events stood when a prompt was sent: the turn it starts
// ends with the first "acp:turn-complete" past it.
struct TurnMark {
  std::string host;    // whose daemon holds the session
  std::string stream;  // empty: none seen yet
  std::uint64_t after = 0;
  std::uint64_t link = 0;  // the links begun before the prompt went out
};

class RemoteAgentSessions {
 public:
  // Events held for one session while it resumes, at most; past it the
  // newest are let go and asked for again.
  static constexpr std::size_t kHeldPerSession = 4096;
  // Sessions whose numbering is followed, at most.
  static constexpr std::size_t kFollowed = 256;
  // Questions remembered as given to the page, per session, at most.
  static constexpr std::size_t kShownQuestions = 1024;
  // How long a prompt whose link dropped waits for a link to come back.
  static constexpr std::chrono::seconds kRelinkWait{150};

  // Recorded as a session of the host of the latest link.
  void opened(const std::string& key);
  // True when `key` was recorded for the host of the latest link. A prompt
  // waiting on it fails.
  bool ended(const std::string& key);
  // The keys recorded, of every host.
  std::vector<std::string> live() const;
  // The host of the latest link was left on purpose. When it `took` the
  // goodbye its daemon ended its sessions, and they are forgotten; when
  // not, they stay recorded for that host, to be resumed on return.
  void left_host(bool took);
  // The window shows its local project: the host's session events wait in
  // the daemon's backlog until `show`.
  void hold();
  // The window shows the project of `host` again, the link to it up: like
  // `begin_resume` for that host's sessions, on the same link. None when
  // nothing was held. (A link begun while held resumes nothing.)
  std::vector<std::pair<std::string, std::uint64_t>> show(const base::EventSink& sink,
                                                          const std::string& host);
  // The host `key` was opened on (the latest link's when it has one of
  // that key); none when it is not recorded.
  std::optional<std::string> host_of(const std::string& key) const;

  // One daemon event. "acp:" events come only here (see
  // `attach_remote_agent_sessions`) and go on to the UI from here.
  void on_event(std::string_view name, const nlohmann::json& payload);

  // A new link to `host` is about to carry events to `sink`: from now on
  // each session recorded for that host holds its events until its resume
  // is done. Returns each one's key and the number of the event it waits
  // for. Sessions of other hosts are left as they are.
  std::vector<std::pair<std::string, std::uint64_t>> begin_resume(const base::EventSink& sink,
                                                                  const std::string& host = {});
  // The daemon's answer for `key` on `host` (default: the latest link's):
  // none when it could not be asked (the next link asks again). Returns the
  // number to ask from again when the daemon has more.
  std::optional<std::uint64_t> finish_resume(
      const std::string& key, const std::optional<Result<base::AgentResumeReply>>& reply,
      const std::optional<std::string>& host = std::nullopt);

  TurnMark turn_mark(const std::string& key) const;
  // The end of the turn of `key` begun after `mark`, as the prompt's call
  // would have answered it (a failed turn gives its error text).
  boost::asio::awaitable<VoidResult> turn_end(std::shared_ptr<WsClient> client, std::string key,
                                              TurnMark mark);

 private:
  // A session: the host whose daemon holds it, and its key there.
  struct Where {
    std::string host;
    std::string key;
    auto operator<=>(const Where&) const = default;
  };
  struct Stream {
    std::string id;
    std::uint64_t next = 0;  // the number it waits for; 0 before the first
    bool resuming = false;
    std::deque<std::pair<std::string, nlohmann::json>> early;  // held while resuming
    bool let_go = false;            // `early` was full: events were let go
    std::set<std::uint64_t> shown;  // the questions given to the page
    std::optional<std::pair<std::uint64_t, std::string>> last_end;  // (seq, status)
    std::uint64_t resume_link = 0;  // the link the resume under way began on
    // What the latest resume said of the prompts that reached the host: the
    // link it was asked on and the daemon's `prompted`.
    std::uint64_t told_link = 0;
    std::optional<std::uint64_t> prompted;
  };
  struct Waiter {
    TurnMark mark;
    std::shared_ptr<OneshotSender<VoidResult>> answer;
  };

  // Under `mutex_`.
  std::vector<std::pair<std::string, std::uint64_t>> resume_locked(std::uint64_t link);
  void emit_locked(std::string_view name, nlohmann::json payload);
  void take_locked(const Where& where, Stream& stream, const std::string& name,
                   nlohmann::json payload);
  // A numbered event of backlog `id`: one of another than the stream's
  // starts it afresh.
  void adopt_locked(const Where& where, Stream& stream, const std::string& id);
  void deliver_locked(const Where& where, Stream& stream, const std::string& name,
                      nlohmann::json payload);
  // True when the session ended among them (`stream` is then gone).
  bool flush_early_locked(const Where& where, Stream& stream);
  void end_locked(const Where& where, const std::string& why);
  void settle_locked(const Where& where, const std::string& stream, std::uint64_t seq,
                     const std::string& status);
  // True when the prompt of `mark` went out on a link before the one the
  // daemon last answered a resume of `stream` on, and had not reached it.
  static bool never_arrived(const Stream& stream, const TurnMark& mark);

  mutable std::mutex mutex_;
  std::set<Where> keys_;  // the sessions recorded
  std::string host_;      // the host of the latest link
  bool held_ = false;     // the window shows its local project
  std::map<Where, Stream> streams_;
  std::multimap<Where, Waiter> waiters_;
  std::optional<base::EventSink> sink_;
  std::uint64_t links_ = 0;  // the links begun
};

// Asks the daemon of `host`, for each of `keys` (with the number it waits
// for), what the session missed, and hands the answers to `sessions`. Stops
// at the first call that finds no link, and once the client has gone on to
// another host: the next link to `host` asks again.
boost::asio::awaitable<void> resume_remote_agent_sessions(
    std::shared_ptr<WsClient> client, std::shared_ptr<RemoteAgentSessions> sessions,
    std::vector<std::pair<std::string, std::uint64_t>> keys, std::string host);

// The window shows the project of the host `client` is linked to again:
// the sessions `hold` kept from the page are resumed on that link.
void show_remote_agent_sessions(const boost::asio::any_io_executor& executor,
                                const std::shared_ptr<WsClient>& client,
                                const std::shared_ptr<RemoteAgentSessions>& sessions,
                                const base::EventSink& sink);

// Leaves the host on purpose (`WsClient::disconnect`) and tells `sessions`
// whether the host took the goodbye.
boost::asio::awaitable<void> leave_host(std::shared_ptr<WsClient> client,
                                        std::shared_ptr<RemoteAgentSessions> sessions);

// Makes `sessions` the desktop's record of the agent sessions opened through
// `client`: it takes the daemon's "acp:" events, and every new link resumes
// them.
void attach_remote_agent_sessions(const std::shared_ptr<WsClient>& client,
                                  const std::shared_ptr<RemoteAgentSessions>& sessions);

// The remote road of `acp_send_prompt`: sends the prompt and answers when
// its turn ends, through a drop of the link that the session survives.
// `turn` is done once the prompt is on the link.
boost::asio::awaitable<VoidResult> send_prompt_remote(std::shared_ptr<WsClient> client,
                                                      std::shared_ptr<RemoteAgentSessions> sessions,
                                                      proto::ops::AcpSendPrompt request,
                                                      StreamTurn turn = {});

// For the desktop commands that start or shut down a session: records the
// outcome for `key` when the calling window is remote (no-op otherwise, or
// when the record is not managed).
void note_remote_agent_session(const base::CommandCall& call, const std::string& key, bool open);

}  // namespace velkor::remote
