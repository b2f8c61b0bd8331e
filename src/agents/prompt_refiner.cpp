/*
 * Carries one refinement from rough text to a JSON value. refine_prompt builds the launch settings
 * from the helpers here, starts a session through the given launcher, sends the input, collects
 * the agent's text, ends the session and parses the answer. The only state shared between calls is
 * the counter behind the session keys.
 */
#include "agents/prompt_refiner.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/storage.h"
#include "util/json/strict_reader.h"
#include "util/utf8.h"

namespace velkor::agents {

namespace {

// The answer format asked for here is not enforced afterwards: parse_refiner_answer tolerates text
// around the object and does not check its fields.
constexpr std::string_view kInstructions =
    "You rewrite rough agent-role descriptions into two things for an AI coding assistant:\n"
    "1. A concise one-line DESCRIPTION (under 120 chars) of what the agent does.\n"
    "2. A detailed SYSTEM PROMPT establishing the agent's role and constraints.\n"
    "\n"
    "Output STRICT JSON with exactly these two string fields and nothing else:\n"
    "{\"description\": \"...\", \"system_prompt\": \"...\"}\n"
    "\n"
    "Rules:\n"
    "- Output ONLY the JSON object. No preamble, no markdown fences, no \"Here's the JSON:\" "
    "framing.\n"
    "- Preserve the user's intent; do not invent a role they didn't ask for.\n"
    "- In the system_prompt be specific about: the agent's role, what it should do, what it "
    "should NOT do, tone, and any domain constraints worth stating.\n"
    "- Keep system_prompt under 400 words unless the input already exceeds that.\n"
    "- description is one plain sentence, no newlines.";

}  // namespace

std::string_view refiner_instructions() { return kInstructions; }

std::string refiner_session_key(std::int64_t now_ms) {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough, since the counter only has to hand out distinct numbers and guards no
  // other data. A first call with now_ms = -5 yields "__internal-refiner-0-0".
  std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return "__internal-refiner-" + std::to_string(now_ms < 0 ? 0 : now_ms) + "-" + std::to_string(n);
}

std::string refiner_session_key() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return refiner_session_key(static_cast<std::int64_t>(now));
}

std::string refiner_working_dir(const std::string& project_path) {
  // Trimming serves only the blank test; a non-blank path is returned exactly as given.
  if (!trim_unicode(project_path).empty()) return project_path;
  if (const char* profile = std::getenv("USERPROFILE")) return profile;
  if (const char* home = std::getenv("HOME")) return home;
  return "/tmp";
}

Result<nlohmann::ordered_json> parse_refiner_answer(std::string_view answer) {
  // Taking the outermost braces drops any framing the agent added: in `Sure: {"a":1} done` open is
  // 6 and close is 12, so 7 characters are parsed. The close < open test catches text such as "}
  // {", where the length would otherwise wrap around.
  std::size_t open = answer.find('{');
  std::size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Err("Refiner did not return JSON. Got: " + std::string(utf8_prefix(answer, 200)));
  }
  auto document = parse_json(std::string(answer.substr(open, close - open + 1)));
  if (!document) return Err("Refiner JSON parse error: " + document.error());
  return to_ordered_json(document->root());
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> refine_prompt(std::string input,
                                                                     std::string project_path,
                                                                     RefinerLauncher launch) {
  if (trim_unicode(input).empty()) co_return Err("input is empty");
  RefinerLaunch settings{refiner_session_key(), refiner_working_dir(project_path),
                         std::string(refiner_instructions()), "replace"};
  Result<std::unique_ptr<RefinerSession>> session = co_await launch(std::move(settings));
  if (!session) co_return Err(session.error());
  // The unique_ptr stays in this coroutine's frame, so the reference holds across every co_await
  // below. The early returns after this point skip shutdown and rely on destroying the session to
  // end it.
  RefinerSession& s = **session;

  RefinerPromptOutcome outcome = co_await s.prompt(std::move(input));
  switch (outcome.kind) {
    case RefinerPromptOutcome::Kind::replied:
      break;
    case RefinerPromptOutcome::Kind::channel_closed:
      co_return Err("Refiner channel closed");
    case RefinerPromptOutcome::Kind::reply_dropped:
      co_return Err("Refiner dropped response channel");
    case RefinerPromptOutcome::Kind::failed:
      co_return Err("Refiner error: " + outcome.error);
  }
  // The text is fetched while the session is still up, and shutdown comes before parsing, so an
  // unreadable answer also leaves the session properly ended.
  std::string text = co_await s.agent_text();
  std::string answer(trim_unicode(text));
  co_await s.shutdown();
  co_return parse_refiner_answer(answer);
}

}  // namespace velkor::agents
