// The prompt refiner's own parts: the instructions given to the throw-away
// refiner session, its session key, its working directory, and the reading
// of the agent's answer into one JSON value. The session itself runs on the
// agent runtime. Pure functions apart from the clock and the environment;
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace velkor::agents
