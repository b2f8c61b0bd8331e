// Drives the desktop app as its user interface does. The app loads the UI
// from 127.0.0.1:5000; this serves it a page that, on the test's behalf,
// calls commands through `window.__VELKOR__`, listens to the events the test
// names, and reports each reply and each event back in the order the page
// saw them (one ordered stream, numbered by the page).
//
// `send` queues a call for the page and returns its number; `reply` waits
// for its answer. The page polls for calls and runs them concurrently, so a
// call may be sent while an earlier one still runs (a pause while a start
// awaits). The server runs on its own thread; the methods may be called from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/page_server.h"

namespace velkor::test {

class UiDriver {
 public:
  struct Reply {
    bool ok = false;
    nlohmann::json value;   // the command's result when ok
    std::string error;      // the command's error text otherwise
    std::uint64_t seq = 0;  // the page's number of the reply among its events
  };
  struct Event {
    std::uint64_t seq = 0;  // the page's numbering of everything it saw
    std::string name;
    nlohmann::json payload;
  };

  // Serves the page on `port` and listens to the events named in `events`.
  explicit UiDriver(std::vector<std::string> events, int port = 5000);
  ~UiDriver();
  UiDriver(const UiDriver&) = delete;
  UiDriver& operator=(const UiDriver&) = delete;

  // The server's start-up error, empty when it listens.
  const std::string& error() const { return server_->error(); }
  // Waits end early once this answers true (the app has ended).
  void give_up_when(std::function<bool()> gave_up);
  bool page_connected() const;

  // An argument that the page turns into a message channel of its own;
  // each message through it is seen as an event named "channel:<name>".
  static nlohmann::json channel(const std::string& name);

  std::uint64_t send(const std::string& command, nlohmann::json args = nlohmann::json::object());
  // The reply of call `id`; nullopt when none came within `limit`.
  std::optional<Reply> reply(std::uint64_t id, std::chrono::seconds limit);
  // `send` and `reply` in one; a missing reply reads as an error "no reply".
  Reply invoke(const std::string& command, nlohmann::json args = nlohmann::json::object(),
               std::chrono::seconds limit = std::chrono::seconds(300));

  // Every event so far, in the page's order.
  std::vector<Event> events() const;
  // Waits until some event satisfies `match`; false at the limit.
  bool wait_for_event(const std::function<bool(const Event&)>& match, std::chrono::seconds limit);

 private:
  std::optional<HttpReply> answer(const Request& r);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::function<bool()> gave_up_;
  std::vector<nlohmann::json> calls_;
  std::size_t delivered_ = 0;
  std::vector<std::optional<Reply>> replies_;
  std::vector<Event> events_;
  bool connected_ = false;
  std::unique_ptr<PageServer> server_;
};

}  // namespace velkor::test
