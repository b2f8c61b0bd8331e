// The one way tests call IPC commands: a runtime, the managed state the
// handlers look up, a command registry, and calls through the registry's
// dispatcher that wait (at most a safety limit) for their reply.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/runner.h"
#include "acp/state.h"
#include "base/command_registry.h"
#include "base/event_sink.h"
#include "handler/services.h"
#include "shell/state.h"
#include "support/run_awaitable.h"
#include "util/runtime.h"

namespace velkor::test {

class CommandHarness {
 public:
  explicit CommandHarness(base::CommandRegistry registry = {},
                          std::chrono::seconds limit = kSafetyLimit)
      : runtime_(RuntimeOptions{2, 0, 2}), registry_(std::move(registry)), limit_(limit) {}
  ~CommandHarness() { runtime_.shutdown(); }
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  // Replies are kept as they would reach the page: records in their
  // declared key order, generic values sorted. A reply the command wrote as
  // JSON text is read back into a value, and its text is kept.
  struct Outcome {
    bool handled = false;
    bool replied_before_return = false;
    std::shared_future<Result<nlohmann::ordered_json>> reply;
    std::shared_ptr<std::optional<std::string>> written =
        std::make_shared<std::optional<std::string>>();
    std::chrono::seconds limit = kSafetyLimit;

    // The text the page receives: the command's own text as it stands, or
    // the value as the page's serialiser writes it (ASCII only).
    Result<std::string> page_text() const {
      auto value = get_ordered();
      if (!value) return Err(value.error());
      if (*written) return **written;
      return value->dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    }

    Result<nlohmann::ordered_json> get_ordered() const {
      if (reply.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no reply");
      return reply.get();
    }
    Result<nlohmann::json> get() const {
      auto value = get_ordered();
      if (!value) return Err(value.error());
      return nlohmann::json(*value);
    }
  };

  // Dispatches a call; the outcome holds whether a handler took it and,
  // later, its reply.
  Outcome call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
               const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
    Outcome outcome;
    outcome.limit = limit_;
    outcome.reply = promise->get_future().share();
    base::CommandCall call;
    call.command = command;
    call.args = std::move(args);
    call.window = window;
    call.reply = base::CommandReply(
        [promise](const Result<nlohmann::ordered_json>& r) { promise->set_value(r); },
        [promise, written = outcome.written](JsonText text) {
          auto value = nlohmann::ordered_json::parse(text.text, nullptr, false);
          *written = std::move(text.text);
          if (value.is_discarded()) {
            promise->set_value(Err("the reply is not JSON: " + **written));
          } else {
            promise->set_value(std::move(value));
          }
        });
    call.state = state_;
    call.executor = runtime_.executor();
    base::CommandReply reply = call.reply;
    outcome.handled = registry_.dispatch(std::move(call));
    outcome.replied_before_return = reply.sent();
    return outcome;
  }

  Result<nlohmann::json> run(const std::string& command,
                             nlohmann::json args = nlohmann::json::object(),
                             const std::string& window = "main") {
    return handled_call(command, std::move(args), window).get();
  }

  // The reply with its keys in the order the page receives them.
  Result<nlohmann::ordered_json> run_ordered(const std::string& command,
                                             nlohmann::json args = nlohmann::json::object(),
                                             const std::string& window = "main") {
    return handled_call(command, std::move(args), window).get_ordered();
  }

  // The reply as the text the page receives (see `Outcome::page_text`).
  Result<std::string> run_page_text(const std::string& command,
                                    nlohmann::json args = nlohmann::json::object(),
                                    const std::string& window = "main") {
    return handled_call(command, std::move(args), window).page_text();
  }

  // Runs a coroutine on the harness's runtime.
  template <typename T>
  T await(boost::asio::awaitable<T> task) {
    return run_awaitable(runtime_.executor(), std::move(task), limit_);
  }

  template <typename T>
  void manage(std::shared_ptr<T> value) {
    state_->manage(std::move(value));
  }

  // The services the command handlers take, over `sessions`; events go
  // nowhere, agents start for real, predefined agents come from `agents_dir`.
  std::shared_ptr<handler::Services> manage_services(acp::AcpState sessions = {},
                                                     std::filesystem::path agents_dir = {}) {
    auto services = std::make_shared<handler::Services>(handler::Services{
        std::move(sessions), base::EventSink::webview({}), nullptr,
        std::make_shared<acp::RealAcpRunner>(), [agents_dir] { return agents_dir; }});
    manage(services);
    return services;
  }

  Runtime& runtime() { return runtime_; }
  boost::asio::any_io_executor executor() { return runtime_.executor(); }
  base::CommandRegistry& registry() { return registry_; }
  const base::CommandRegistry& registry() const { return registry_; }

 private:
  // `call`, for a command some handler must take.
  Outcome handled_call(const std::string& command, nlohmann::json args, const std::string& window) {
    auto outcome = call(command, std::move(args), window);
    if (!outcome.handled) throw std::runtime_error("not handled: " + command);
    return outcome;
  }

  std::shared_ptr<shell::StateManager> state_ = std::make_shared<shell::StateManager>();
  Runtime runtime_;
  base::CommandRegistry registry_;
  std::chrono::seconds limit_;
};

}  // namespace velkor::test
