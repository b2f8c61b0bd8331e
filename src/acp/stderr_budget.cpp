/*
 * Rations lines with a token bucket: take() passes a line on or queues it, and once one is queued
 * all later lines queue behind it until take_held() empties the queue as one text.
 */
#include "acp/stderr_budget.h"

#include <algorithm>

#include "util/utf8.h"

namespace velkor::acp {

StderrBudget::StderrBudget(Settings settings)
    : settings_(settings), tokens_(static_cast<double>(settings.burst)) {}

std::optional<std::string> StderrBudget::take(std::string line, Clock::time_point now) {
  if (line.size() > settings_.line_bytes) {
    line = std::string(utf8_prefix(line, settings_.line_bytes)) + "…";
  }
  // The first call only starts the clock, as last_ holds no time yet. Fractions of a token add up:
  // with a 100 ms refill, 250 ms earn 2.5, capped at burst.
  if (started_ && settings_.refill.count() > 0) {
    const double earned = std::chrono::duration<double>(now - last_) /
                          std::chrono::duration<double>(settings_.refill);
    tokens_ = std::min(static_cast<double>(settings_.burst), tokens_ + earned);
  }
  started_ = true;
  last_ = now;
  // Held lines go first: a line never passes those before it.
  if (tokens_ >= 1.0 && !holding()) {
    tokens_ -= 1.0;
    return line;
  }
  // A held line spends no token.
  held_.push_back(std::move(line));
  if (held_.size() > settings_.kept_lines) {
    held_.pop_front();
    ++dropped_;
  }
  return std::nullopt;
}

std::optional<std::string> StderrBudget::take_held() {
  if (!holding()) return std::nullopt;
  std::string out;
  if (dropped_ > 0) out = "(" + std::to_string(dropped_) + " earlier lines dropped)";
  for (const std::string& line : held_) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  held_.clear();
  dropped_ = 0;
  return out;
}

}  // namespace velkor::acp
