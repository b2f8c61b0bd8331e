// Usage figures recovered from an agent's own session transcript (JSON
// lines under ~/.claude/projects/<folder>/<session id>.jsonl), for a session
// loaded again. Read only; synchronous; every problem means "no usage".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velkor::acp {

struct TranscriptUsage {
  std::optional<double> cost_amount;
  std::uint64_t used = 0;  // the four token counts of the record, saturating
  std::uint64_t size = 200000;
  std::optional<std::string> cost_currency;
};

std::optional<TranscriptUsage> read_last_usage_from_jsonl(const std::string& cwd,
                                                          const std::string& session_id);

}  // namespace velkor::acp
