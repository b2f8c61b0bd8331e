#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "shell/plugins/plugins.h"

namespace velkor::shell {

namespace {

// Forwards each record to the web view as the event "log://log" with the
// record's level (1 trace .. 5 error) and its formatted message.
class WebviewSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WebviewSink(AppHandle app) : app_(std::move(app)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A listener that logs must not come back into this sink.
    static thread_local bool inside = false;
    if (inside) return;
    inside = true;
    int level = 3;
    switch (msg.level) {
      case spdlog::level::trace:
        level = 1;
        break;
      case spdlog::level::debug:
        level = 2;
        break;
      case spdlog::level::info:
        level = 3;
        break;
      case spdlog::level::warn:
        level = 4;
        break;
      default:
        level = 5;
        break;
    }
    app_.emit("log://log",
              {{"level", level}, {"message", std::string(msg.payload.begin(), msg.payload.end())}});
    inside = false;
  }
  void flush_() override {}

 private:
  AppHandle app_;
};

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(LogLevel level) : level_(level) {}
  std::string name() const override { return "log"; }
  VoidResult setup(const AppHandle& app) override {
    try {
      auto stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      auto webview_sink = std::make_shared<WebviewSink>(app);
      auto logger = std::make_shared<spdlog::logger>(
          "velkor", spdlog::sinks_init_list{stdout_sink, webview_sink});
      logger->set_level(static_cast<spdlog::level::level_enum>(static_cast<int>(level_) - 1));
      logger->flush_on(spdlog::level::info);
      spdlog::set_default_logger(logger);
    } catch (const std::exception& e) {
      return Err(e.what());
    }
    return {};
  }
  std::optional<std::string> permission(std::string_view) const override { return std::nullopt; }
  void invoke(std::string_view, Invocation) override {}

 private:
  LogLevel level_;
};

}  // namespace

std::unique_ptr<Plugin> make_log_plugin(LogLevel level) {
  return std::make_unique<LogPlugin>(level);
}

}  // namespace velkor::shell
