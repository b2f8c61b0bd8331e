#include <memory>
#include <string>

#include "shell/plugins/plugins.h"
#include "util/logging.h"

namespace velkor::shell {

namespace {

// True while this thread forwards a record to the web views.
thread_local bool in_log_sink = false;

int event_level(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return 1;
    case log::Level::Debug:
      return 2;
    case log::Level::Info:
      return 3;
    case log::Level::Warn:
      return 4;
    default:
      return 5;
  }
}

log::Level facade_level(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return log::Level::Trace;
    case LogLevel::Debug:
      return log::Level::Debug;
    case LogLevel::Info:
      return log::Level::Info;
    case LogLevel::Warn:
      return log::Level::Warn;
    case LogLevel::Error:
      break;
  }
  return log::Level::Error;
}

// Sends the application's log records to every web view as the event
// "log://log" {level, message}. Records written before a page has loaded
// reach no page and are lost.
class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(LogLevel level) : level_(level) {}
  ~LogPlugin() override {
    // From inside the sink (its record held the last reference to the
    // application) the facade's sinks are locked: the sink stays attached
    // and finds the application gone from then on.
    if (sink_id_ != 0 && !in_log_sink) log::remove_sink(sink_id_);
  }
  std::string name() const override { return "log"; }

  VoidResult setup(const AppHandle& app) override {
    // Standard output and the web view are the two targets; no log file.
    log::init_desktop();
    log::set_filter(log::Filter{facade_level(level_), {}});
    // The application owns this plugin: hold it weakly so that the sink,
    // which the logging facade keeps, does not keep the application alive.
    std::weak_ptr<AppCore> weak = app.core();
    sink_id_ = log::add_sink([weak](log::Level level, std::string_view, std::string_view message) {
      // Whatever a listener of the event logs must not come back here.
      if (in_log_sink) return;
      in_log_sink = true;
      if (auto core = weak.lock()) {
        nlohmann::ordered_json payload{{"level", event_level(level)},
                                       {"message", std::string(message)}};
        AppHandle(std::move(core)).emit("log://log", payload);
      }
      in_log_sink = false;
    });
    return {};
  }
  std::optional<std::string> permission(std::string_view) const override { return std::nullopt; }
  void invoke(std::string_view, Invocation) override {}

 private:
  LogLevel level_;
  int sink_id_ = 0;
};

}  // namespace

std::unique_ptr<Plugin> make_log_plugin(LogLevel level) {
  return std::make_unique<LogPlugin>(level);
}

}  // namespace velkor::shell
