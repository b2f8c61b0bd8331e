// StderrBudget: how much of an agent's standard error reaches the page and
// the log. Lines pass one by one while the budget lasts (a burst of
// `burst` lines, then one line per `refill`); past it they are held, the
// last `kept_lines` of them, and go out later merged into one text that
// counts the lines dropped from it. Each line is cut at `line_bytes`.
//
// Plain state for one session's stderr reader; not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace velkor::acp {

class StderrBudget {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    std::size_t burst = 20;
    std::chrono::milliseconds refill{100};
    std::size_t kept_lines = 200;
    std::size_t line_bytes = 2048;
  };

  StderrBudget() : StderrBudget(Settings{}) {}
  explicit StderrBudget(Settings settings);

  // A line (trimmed, not blank) read at `now`: the text to pass on at once
  // (cut to `line_bytes`), or nullopt when it was held.
  std::optional<std::string> take(std::string line, Clock::time_point now);

  bool holding() const { return !held_.empty() || dropped_ > 0; }

  // The held lines as one text, oldest first, after a line
  // "(N earlier lines dropped)" when some were; then nothing is held.
  // Nullopt when nothing was held.
  std::optional<std::string> take_held();

  // Lines held so far in the current burst (kept and dropped).
  std::uint64_t held_count() const { return held_.size() + dropped_; }

 private:
  Settings settings_;
  double tokens_;
  Clock::time_point last_;
  bool started_ = false;
  std::deque<std::string> held_;
  std::uint64_t dropped_ = 0;
};

}  // namespace velkor::acp
