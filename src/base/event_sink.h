// EventSink: the one way any part of the system sends an event to the user
// interface. Two variants, chosen once per process role: the web-view
// variant hands events to the desktop application (every web view and every
// listener); the daemon variant puts them on the daemon's broadcast for every
// connected client. Copies are cheap and lead to the same destination.
// `emit` may be called from any thread; every failure is silent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/daemon_events.h"
#include "base/event_backlog.h"
#include "shell/app.h"

namespace velkor::base {

class EventSink;

// Decides when the events of a gated sink (`EventSink::gated`) reach the
// page: passed on at once, kept for later, or dropped. Any thread.
class EventGate {
 public:
  virtual ~EventGate() = default;
  virtual void offer(std::string_view name, nlohmann::ordered_json payload,
                     const EventSink& page) = 0;
};

class EventSink {
 public:
  static EventSink webview(shell::AppHandle app);
  static EventSink daemon(DaemonEventBroadcast tx);
  // The daemon's sink for one of a window's agent sessions: every event
  // with an object payload is numbered and kept in `backlog` (even while no
  // client listens) before it goes on the broadcast. A web-view sink is
  // returned as it is.
  EventSink numbered(std::shared_ptr<EventBacklog> backlog) const;
  // Every event goes through `gate` on its way to `page`.
  static EventSink gated(EventSink page, std::shared_ptr<EventGate> gate);
  // The daemon's sink for the work of one desktop: each event names
  // `audience` and is localized for it before its frame is written, and
  // the sinks made from this one (`numbered`) do the same. A web-view sink
  // is returned as it is.
  EventSink for_audience(std::shared_ptr<const EventAudience> audience) const;

  // Any payload with a JSON form; one whose conversion fails is dropped.
  // Records written as `ordered_json` reach the web view in their declared
  // key order; the daemon's broadcast carries JSON values (keys in name
  // order).
  template <typename T>
  void emit(std::string_view name, const T& payload) const {
    nlohmann::ordered_json value;
    try {
      if constexpr (requires(nlohmann::ordered_json & j, const T& t) {
                      nlohmann::adl_serializer<T>::to_json(j, t);
                    }) {
        value = payload;
      } else {
        // Types that only know the generic (name-ordered) form.
        value = nlohmann::json(payload);
      }
    } catch (...) {
      return;
    }
    emit_json(name, std::move(value));
  }
  // Returns the number the event got from a numbered sink, none elsewhere.
  std::optional<std::uint64_t> emit_json(std::string_view name,
                                         nlohmann::ordered_json payload) const;

  // For a producer that would rather slow down than have its own readers
  // miss its events (a terminal's output, `key` its id): in the daemon,
  // waits while some client that has it open (see the server) and still
  // takes data is more than half the broadcast behind; other clients never
  // slow it down. A client that has stopped taking data stops holding
  // producers up within a second (the server sees to that);
  // `kRoomWaitLimit` bounds each wait all the same. Returns at once for the
  // web view.
  boost::asio::awaitable<void> wait_for_room(std::string key) const;

  // The desktop application behind a web-view sink; null for the daemon's.
  const shell::AppHandle* app_handle() const;

 private:
  explicit EventSink(shell::AppHandle app) : target_(std::move(app)) {}
  explicit EventSink(DaemonEventBroadcast tx) : target_(std::move(tx)) {}
  struct Numbered {
    DaemonEventBroadcast events;
    std::shared_ptr<EventBacklog> backlog;
  };
  explicit EventSink(Numbered numbered) : target_(std::move(numbered)) {}
  struct Gated {
    std::shared_ptr<const EventSink> page;
    std::shared_ptr<EventGate> gate;
  };
  explicit EventSink(Gated gated) : target_(std::move(gated)) {}
  const DaemonEventBroadcast* broadcast() const;
  std::variant<shell::AppHandle, DaemonEventBroadcast, Numbered, Gated> target_;
  // Set on the daemon's sinks of one desktop (`for_audience`).
  std::shared_ptr<const EventAudience> audience_;
};

}  // namespace velkor::base
