#include "util/logging.h"

#include "util/log_file.h"
#include "util/text_case.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace velkor {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where the authority part of a URL ends: at the path, query or fragment,
// or where the URL itself ends in running text.
bool ends_authority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '"':
    case '\'':
    case '`':
    case '<':
    case '>':
    case '\\':
      return true;
    default:
      return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  }
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text[0, copied) is already in `out`
  std::size_t search = 0;
  for (;;) {
    std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t scheme = sep;
    while (scheme > 0 && is_scheme_char(text[scheme - 1])) --scheme;
    std::size_t auth = sep + 3;
    std::size_t end = auth;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    search = end > auth ? end : auth;
    if (scheme == sep || end == auth) continue;
    // The last "@" ends the user information (a password may hold an "@");
    // the first ":" in front of it starts the password.
    std::size_t at = text.rfind('@', end - 1);
    if (at == std::string_view::npos || at < auth) continue;
    std::size_t colon = text.find(':', auth);
    if (colon == std::string_view::npos || colon >= at || colon + 1 == at) continue;
    out.append(text.substr(copied, colon + 1 - copied));
    out += "***";
    copied = at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

namespace log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    default:
      return Level::Off;
  }
}

std::optional<Level> level_named(std::string_view name) {
  static const std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug},  {"info", Level::Info},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"error", Level::Error},
      {"off", Level::Off},
  };
  for (const auto& [n, level] : names)
    if (ascii_iequals(n, name)) return level;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(LineSink fn) : fn_(std::move(fn)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    fn_(from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
        std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  LineSink fn_;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Turns the log file at `path` over when standard error is that file and it
// holds `max_bytes` or more (see `cap_log_file`). The sink below and the
// checker take turns under one lock.
void turn_over_if_full(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  static std::mutex* turning = new std::mutex;
  std::lock_guard lock(*turning);
  struct stat written {};
  if (::fstat(STDERR_FILENO, &written) != 0 || !S_ISREG(written.st_mode)) return;
  if (static_cast<std::uintmax_t>(written.st_size) < max_bytes) return;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !same_file(named, written)) return;
  if (!rotate_log_file(path, max_bytes)) return;
  const int fresh =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fresh < 0) return;
  ::fchmod(fresh, 0600);
  std::fflush(stdout);
  std::fflush(stderr);
  struct stat out {};
  const bool stdout_too = ::fstat(STDOUT_FILENO, &out) == 0 && same_file(out, written);
  ::dup2(fresh, STDERR_FILENO);
  if (stdout_too) ::dup2(fresh, STDOUT_FILENO);
  ::close(fresh);
}

// Before a line is written. Runs under the distributing sink's lock, ahead
// of the console sink, so no line of a logger is being written while the
// descriptors change.
class LogFileCapSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  LogFileCapSink(std::filesystem::path path, std::uintmax_t max_bytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {}

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { turn_over_if_full(path_, max_bytes_); }
  void flush_() override {}

 private:
  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
};

// Lines written straight to standard output or error (a session's debug
// lines, what a child prints there) grow the file with no logger line to
// check it: a thread of its own looks every two seconds. Never stopped; it
// ends with the process.
void check_cap_periodically(std::filesystem::path path, std::uintmax_t max_bytes) {
  static std::once_flag started;
  std::call_once(started, [&] {
    std::thread([path = std::move(path), max_bytes] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        turn_over_if_full(path, max_bytes);
      }
    }).detach();
  });
}

// Every target's spdlog logger writes into one distributing sink whose
// children are the log file's cap (once set), the console sink and the
// attached line sinks; re-initialising swaps the children, so loggers
// handed out earlier keep working.
struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr file_cap;
  spdlog::sink_ptr console;
  std::map<int, spdlog::sink_ptr> extra;
  int next_id = 1;
  Filter filter;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  State() { set_console(std::make_shared<spdlog::sinks::stderr_color_sink_mt>()); }

  void set_console(spdlog::sink_ptr sink) {
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v", spdlog::pattern_time_type::utc));
    console = std::move(sink);
    rebuild();
  }

  void rebuild() {
    std::vector<spdlog::sink_ptr> sinks;
    if (file_cap) sinks.push_back(file_cap);
    sinks.push_back(console);
    for (auto& [id, sink] : extra) sinks.push_back(sink);
    dist->set_sinks(std::move(sinks));
  }

  std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lk(mutex);
    auto& slot = loggers[std::string(target)];
    if (!slot) {
      slot = std::make_shared<spdlog::logger>(std::string(target), dist);
      slot->set_level(to_spdlog(filter.level_for(target)));
      slot->flush_on(spdlog::level::trace);
    }
    return slot;
  }
};

State& state() {
  static State* s = new State();  // never destroyed: loggers are used until exit
  return *s;
}

}  // namespace

Filter Filter::parse(std::string_view spec) {
  Filter filter;
  while (!spec.empty()) {
    std::size_t comma = spec.find(',');
    std::string_view entry = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (entry.empty()) continue;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = level_named(entry)) filter.default_level = *level;
      continue;
    }
    std::string_view name = trim(entry.substr(0, eq));
    auto level = level_named(trim(entry.substr(eq + 1)));
    if (name.empty() || !level) continue;
    filter.targets.emplace_back(std::string(name), *level);
  }
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  // A later entry for the same target wins.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it)
    if (ascii_iequals(it->first, target)) return it->second;
  return default_level;
}

void set_filter(const Filter& filter) {
  State& s = state();
  std::lock_guard lk(s.mutex);
  s.filter = filter;
  for (auto& [target, logger] : s.loggers) logger->set_level(to_spdlog(filter.level_for(target)));
}

void init_desktop() {
  {
    State& s = state();
    std::lock_guard lk(s.mutex);
    s.set_console(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  }
  set_filter(Filter{});
}

void init_daemon() {
  auto mode = spdlog::color_mode::automatic;
  if (const char* style = std::getenv(kStyleEnv)) {
    if (ascii_iequals(style, "always")) mode = spdlog::color_mode::always;
    if (ascii_iequals(style, "never")) mode = spdlog::color_mode::never;
  }
  {
    State& s = state();
    std::lock_guard lk(s.mutex);
    s.set_console(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode));
  }
  const char* spec = std::getenv(kFilterEnv);
  set_filter(Filter::parse(spec ? std::string_view(spec) : kDefaultDaemonFilter));
}

void cap_log_file(std::filesystem::path path, std::uintmax_t max_bytes) {
  State& s = state();
  std::lock_guard lk(s.mutex);
  s.file_cap = std::make_shared<LogFileCapSink>(path, max_bytes);
  s.rebuild();
  check_cap_periodically(std::move(path), max_bytes);
}

VoidResult rotate_log_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) < max_bytes) return {};
  std::filesystem::path older = path;
  older += ".1";
  if (::rename(path.c_str(), older.c_str()) != 0)
    return Err(fmt::format("cannot rename {} to {}: {}", path.string(), older.string(),
                           std::strerror(errno)));
  return {};
}

int add_sink(LineSink sink) {
  State& s = state();
  std::lock_guard lk(s.mutex);
  int id = s.next_id++;
  s.extra.emplace(id, std::make_shared<CallbackSink>(std::move(sink)));
  s.rebuild();
  return id;
}

void remove_sink(int id) {
  State& s = state();
  std::lock_guard lk(s.mutex);
  if (s.extra.erase(id) > 0) s.rebuild();
}

Logger::Logger(std::string_view target, std::string_view prefix) : impl_(state().get(target)) {
  if (!prefix.empty()) {
    prefix_.reserve(prefix.size() + 3);
    prefix_ += '[';
    prefix_ += prefix;
    prefix_ += "] ";
  }
}

bool Logger::enabled(Level level) const {
  return level != Level::Off && impl_->should_log(to_spdlog(level));
}

namespace {

// The most of one line's message that is logged.
constexpr std::size_t kLogLineCap = 16 * 1024;

// A message as it is written: line feeds, carriage returns and the other
// control characters but tab escaped ("\\n", "\\r", "\\x1b"), so that one
// line stays one line and no text from outside steers a terminal; cut at
// kLogLineCap bytes (on a character boundary), with the count of what was left out.
std::string log_safe_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t kept = std::min(text.size(), kLogLineCap);
  // On a character boundary: a character cut in two would leave the log
  // with bytes that are not UTF-8.
  for (int back = 0; back < 3 && kept > 0 && kept < text.size() &&
                     is_utf8_continuation(static_cast<unsigned char>(text[kept]));
       ++back)
    --kept;
  out.reserve(kept + 32);
  for (std::size_t i = 0; i < kept; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (kept < text.size()) out += fmt::format(" … ({} more bytes not logged)", text.size() - kept);
  return out;
}

}  // namespace

void Logger::write(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  std::string line = prefix_;
  line += log_safe_text(redact_secrets(message));
  impl_->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

Logger logger(std::string_view component) { return Logger(component, component); }

Logger target(std::string_view name) { return Logger(name); }

const Logger& default_logger() {
  static const Logger* logger = new Logger(kDefaultTarget);
  return *logger;
}

}  // namespace log
}  // namespace velkor
