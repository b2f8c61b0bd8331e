// PtySession: one open terminal. The master end of a pseudo-terminal whose
// slave end runs a program (the shell) as the leader of a new session; the
// slave end is closed in this process once the program has started, so the
// master reports end of input as soon as the program and everything it left
// holding the terminal are gone.
//
// Each session owns one strand: its output reader, its writes, resizes and
// its close all run there, so the one master descriptor is never used by
// two threads at once. Writes of one session are serialised by the
// session's own lock; they never wait for another terminal.
//
// Output reader: waits for output, then takes everything the terminal has
// ready at that moment (up to the output's `message_bytes`) and hands it to
// the output as one `Data` (base64); then, once the master is closed or reports end of input
// and the program has been reaped, one `Exit` with the program's status —
// exactly one, and nothing after it. The program is reaped through its own
// pidfd; one that outlives its terminal by a few seconds gets SIGKILL.
//
// When we close the terminal (`close`), its whole session goes: every
// process of the session forkpty made (background jobs, programs that
// ignore SIGHUP, whatever process group the shell put them in) gets SIGHUP,
// and SIGKILL once the program has ended or the grace has passed; then the
// program is reaped. Only a program that left for a session of its own
// (setsid) stays. However this process ends, the child table ends the
// terminal's session the same way (util/child_table.h), also after the
// program has been reaped.
//
// The terminal map holds the session; its reader keeps what it needs alive
// until it has sent `Exit`.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "terminal/pty_event.h"
#include "util/result.h"

namespace velkor::terminal {

// About what one read of a pseudo-terminal takes (its line discipline's
// buffer).
inline constexpr std::size_t kPtyReadBytes = 4096;
// What a page's terminal message carries at most: a page takes a few large
// messages at a fraction of the cost of many small ones.
inline constexpr std::size_t kPageMessageBytes = std::size_t{64} << 10;

// Where a terminal's output goes. `send` is called from the reader only,
// on the session's strand. `room`, when set, is awaited before each `Data`:
// a consumer that falls behind holds the reader (and so the program) up
// instead of losing output.
struct PtyOutput {
  std::function<void(const PtyEvent&)> send;
  std::function<boost::asio::awaitable<void>()> room;
  // The most bytes one `Data` carries. A consumer that counts its backlog
  // in messages (the daemon's event broadcast) keeps what one read takes.
  std::size_t message_bytes = kPtyReadBytes;
};

struct PtyOpenSpec {
  std::string program;  // run with no arguments; looked up on PATH without a "/"
  std::string cwd;      // not an existing directory: HOME, else the account's home, else "/"
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  // Variables of our environment the program does not get; it gets every
  // other one, and SHELL (the account's login shell) when we lack it.
  std::vector<std::string> env_remove;
};

class PtySession {
 public:
  struct Impl;
  explicit PtySession(std::shared_ptr<Impl> impl);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Opens the pair, starts the program on it (blocking until it has been
  // exec'd or has failed to be) and starts the output reader. Errors:
  // "Failed to open PTY: {}", "Failed to spawn shell command {}: {}"
  // (program, reason: missing, a directory, not executable, not found on
  // PATH, or the system's text). Blocks briefly: call it off the runtime's
  // workers (run_blocking).
  static Result<std::shared_ptr<PtySession>> open(const boost::asio::any_io_executor& executor,
                                                  const PtyOpenSpec& spec, PtyOutput output);

  // Writes every byte (after partial writes too) to the program's input.
  // Error: the system's text.
  boost::asio::awaitable<VoidResult> write(std::string bytes);
  // Error: the system's text.
  boost::asio::awaitable<VoidResult> resize(std::uint16_t rows, std::uint16_t cols);
  // Hands the program a line feed and the terminal's end-of-file character
  // (when one is set; without waiting), then closes the master end: the
  // program gets its hang-up, the reader ends and ends the terminal's
  // session (above). Later calls do nothing.
  boost::asio::awaitable<void> close();
  // Returns once the program has been reaped and `Exit` sent.
  boost::asio::awaitable<void> ended();

  // The program's process id (until reaped).
  pid_t pid() const;
  // True while a write is handing its bytes to the terminal.
  bool writing() const;

 private:
  std::shared_ptr<Impl> impl_;  // also held by the reader until it ends
};

// The program to run when no shell is given: SHELL when set, valid UTF-8
// and not blank; else the first of /bin/zsh, /bin/bash, /bin/sh that
// exists; else "/bin/sh".
std::string default_shell();

}  // namespace velkor::terminal
