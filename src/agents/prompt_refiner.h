// The prompt refiner: one throw-away agent session, given fixed
// instructions as its system prompt, turns a rough role text into a JSON
// object with a description and a system prompt. Here are the refiner's own
// parts: the instructions, the session key, the working directory, the
// reading of the answer, and the flow of one refinement (`refine_prompt`)
// over a session seam that the agent runtime fills. The helpers are pure
// apart from the clock and the environment; `refine_prompt` runs on the
// caller's executor and waits on the session as long as it takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace velkor::agents {

// The refiner's system prompt (13 lines, no final line feed).
std::string_view refiner_instructions();

// "__internal-refiner-{ms}-{n}": the time in milliseconds since the epoch
// (0 before it) and a per-process counter, so two calls in the same
// millisecond get distinct keys.
std::string refiner_session_key(std::int64_t now_ms);
std::string refiner_session_key();

// `project_path` when it is not blank; else USERPROFILE, else HOME, else
// "/tmp".
std::string refiner_working_dir(const std::string& project_path);

// The answer text (already trimmed) read as the JSON value between its
// first "{" and its last "}".
Result<nlohmann::ordered_json> parse_refiner_answer(std::string_view answer);

// What a refinement asks of its session's launcher.
struct RefinerLaunch {
  std::string session_key;
  std::string cwd;
  std::string system_prompt;       // the refiner instructions
  std::string system_prompt_mode;  // "replace"
};

// How the prompt went, as the session's command channel reports it.
struct RefinerPromptOutcome {
  enum class Kind { replied, channel_closed, reply_dropped, failed } kind = Kind::replied;
  std::string error;  // Kind::failed: the reply's message
};

// One launched refiner session. Dropping it without `shutdown` lets go of
// its command sender, which ends the session as well.
class RefinerSession {
 public:
  virtual ~RefinerSession() = default;
  // Sends the prompt text unchanged and waits for the turn's reply.
  virtual boost::asio::awaitable<RefinerPromptOutcome> prompt(std::string text) = 0;
  // The text the turn's agent message chunks accumulated.
  virtual boost::asio::awaitable<std::string> agent_text() = 0;
  // Asks the session to end; a closed channel is not an error.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

// Launches a session or fails with the launcher's message.
using RefinerLauncher =
    std::function<boost::asio::awaitable<Result<std::unique_ptr<RefinerSession>>>(RefinerLaunch)>;

// One refinement: "input is empty" for blank input (nothing is launched);
// the launcher's message; "Refiner channel closed", "Refiner dropped response
// channel", "Refiner error: {}"; then the answer as `parse_refiner_answer`
// reads it. The session is shut down before the answer is read.
boost::asio::awaitable<Result<nlohmann::ordered_json>> refine_prompt(std::string input,
                                                                     std::string project_path,
                                                                     RefinerLauncher launch);

}  // namespace velkor::agents
