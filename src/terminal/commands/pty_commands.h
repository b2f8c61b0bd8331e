// The bodies of the terminal commands, run by the desktop for a local window
// and by the daemon for its clients, each on its own terminal map.
// Coroutines for the async runtime; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/event_sink.h"
#include "terminal/pty_session.h"
#include "terminal/pty_state.h"
#include "util/result.h"

namespace velkor::terminal {

// Opens a terminal whose output goes to `output` and returns its new id (a
// UUID v4). A blank `shell` runs `default_shell()`; any other is run as
// given, spaces included. Output may reach `output` before the id is
// returned.
// With a `backlog`, it is kept in the map beside the session.
boost::asio::awaitable<Result<std::string>> pty_spawn_inner(
    PtyOutput output, PtyState& terminals, std::string cwd, std::uint16_t rows, std::uint16_t cols,
    std::string shell, std::string id = {}, std::shared_ptr<PtyBacklog> backlog = {});

// The daemon's form: output goes out as the events "pty:{id}:data" and
// "pty:{id}:exit" through `sink`, numbered and kept in the terminal's
// backlog; a reader whose clients fall behind waits for them rather than
// losing output.
boost::asio::awaitable<Result<std::string>> pty_spawn_daemon_impl(
    base::EventSink sink, PtyState& terminals, std::string cwd, std::uint16_t rows,
    std::uint16_t cols, std::string shell);

// "data" is standard base64 ("Failed to decode base64 data: {}", checked
// first). An id not in the map is an error ("Unknown terminal {}: …"), here
// and in resize: input must not vanish. "Failed to write to PTY session {}:
// {}".
boost::asio::awaitable<VoidResult> pty_write_impl(PtyState& terminals, std::string id,
                                                  std::string data);
// "Failed to resize PTY session {}: {}".
boost::asio::awaitable<VoidResult> pty_resize_impl(PtyState& terminals, std::string id,
                                                   std::uint16_t rows, std::uint16_t cols);
// Removes and closes the session, and returns once everything in it has
// ended and the program has been reaped. An id not in the map succeeds:
// there is nothing left to close.
boost::asio::awaitable<VoidResult> pty_kill_impl(PtyState& terminals, std::string id);
// How long the daemon keeps what a terminal it ended for a window that was
// gone printed, and how many bytes of such terminals it keeps in all (the
// oldest are let go first, and freed then).
inline constexpr std::chrono::hours kEndedKeep{1};
inline constexpr std::size_t kEndedBytes = std::size_t{64} << 20;
// The daemon ends terminal `id` because its window was gone past its grace:
// its output ends with a notice of `why`, then its `Exit` with the status
// the program ended with, and all of it stays for the window to resume for
// `keep`, within `ended_bytes` for all such terminals. Returns once the
// program has been reaped; nothing when the terminal is no longer open.
boost::asio::awaitable<void> pty_end_for_window(std::shared_ptr<PtyState> terminals, std::string id,
                                                std::string why,
                                                std::chrono::milliseconds keep = kEndedKeep,
                                                std::size_t ended_bytes = kEndedBytes);
// What the daemon still keeps of terminal `id`'s output from byte `from`
// on (of an open terminal, or of one it ended for its window); `known`
// false when it has no such terminal.
boost::asio::awaitable<PtyResumeReply> pty_resume_impl(PtyState& terminals, std::string id,
                                                       std::uint64_t from);
// The same for every open terminal at once: the end of the application.
boost::asio::awaitable<void> pty_kill_all(PtyState& terminals);

}  // namespace velkor::terminal
