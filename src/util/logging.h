// Diagnostic logging for both roles, on spdlog.
//
// Every line has a target (the component that wrote it) and, for component
// loggers, the bracketed prefix in its text: logger("Git").info("fetched {}",
// n) writes "[Git] fetched 3" under the target "Git". Lines whose text
// already carries its prefix go through the free functions
// (log::info("[ACP] ...")) under the target "velkor".
//
// The desktop logs at info to standard output; further line sinks (the web
// view) can be attached. The daemon logs to standard error with a filter
// from VELKOR_DROM_LOG ("info,websocket=warn" when unset) and colours from
// VELKOR_DROM_LOG_STYLE ("always", "never", otherwise automatic).
//
// Credentials in URLs are removed from every line before it is written.
//
// Thread-safe; loggers are cheap handles and may be kept in statics.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace spdlog {
class logger;
}

namespace velkor {

// `scheme://user:secret@host` → `scheme://user:***@host`, for every URL in
// `text`; everything else is left as it is.
std::string redact_secrets(std::string_view text);

namespace log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

inline constexpr const char* kFilterEnv = "VELKOR_DROM_LOG";
inline constexpr const char* kStyleEnv = "VELKOR_DROM_LOG_STYLE";
inline constexpr std::string_view kDefaultDaemonFilter = "info,websocket=warn";
// Target of the WebSocket transport's own lines.
inline constexpr std::string_view kWebSocketTarget = "websocket";
inline constexpr std::string_view kDefaultTarget = "velkor";

// Comma-separated entries: a level ("info") sets the level of every target
// not named otherwise, "target=level" that of one target (names compared
// without regard to case). Levels: trace, debug, info, warn, error, off.
// Malformed entries are skipped; with no default entry the default is info.
struct Filter {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> targets;

  static Filter parse(std::string_view spec);
  Level level_for(std::string_view target) const;
};

// Desktop: info for every target, to standard output.
void init_desktop();
// Daemon: to standard error, filter and colours from the environment.
void init_daemon();
// Replaces the filter of every target, current and future.
void set_filter(const Filter& filter);

// An additional destination for log lines (e.g. the web view). It receives
// lines that pass the filter, already redacted, without time stamp or
// level decoration. Called on the logging thread while the sinks are
// locked: keep it short and never log from inside it.
using LineSink =
    std::function<void(Level level, std::string_view target, std::string_view message)>;
int add_sink(LineSink sink);  // returns an id for remove_sink
void remove_sink(int id);

class Logger {
 public:
  // `prefix`, when not empty, is put in brackets before every message.
  explicit Logger(std::string_view target, std::string_view prefix = {});

  bool enabled(Level level) const;
  void write(Level level, std::string_view message) const;

  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Trace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Error, f, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void emit(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled(level)) write(level, fmt::vformat(f, fmt::make_format_args(args...)));
  }

  std::shared_ptr<spdlog::logger> impl_;
  std::string prefix_;  // "[Git] " or empty
};

// The logger of a component: target `component`, prefix "[component] ".
Logger logger(std::string_view component);
// A logger with a target and no prefix (e.g. the daemon server's lines).
Logger target(std::string_view name);

const Logger& default_logger();

template <typename... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
  default_logger().trace(f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  default_logger().debug(f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  default_logger().info(f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  default_logger().warn(f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  default_logger().error(f, std::forward<Args>(args)...);
}

}  // namespace log
}  // namespace velkor
