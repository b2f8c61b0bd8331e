// The daemon's event broadcast: every event the daemon emits goes to every
// connected client's receiver. Each receiver keeps at most `capacity` events
// (1,024 in the daemon); one that falls further behind loses the oldest and
// learns how many. An event sent while nobody is subscribed is dropped.
// Thread-safe. Small local form until the shared async broadcast replaces
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::app {

struct DaemonEvent {
  std::string name;
  nlohmann::json payload;
};

inline constexpr std::size_t kDaemonEventCapacity = 1024;

class DaemonEventBroadcast : public std::enable_shared_from_this<DaemonEventBroadcast> {
 public:
  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct Empty {};

  class Receiver {
   public:
    // The next event, Lagged once after events were lost, or Empty.
    std::variant<DaemonEvent, Lagged, Empty> try_recv();

   private:
    friend class DaemonEventBroadcast;
    struct Queue {
      std::mutex mutex;
      std::deque<DaemonEvent> events;
      std::uint64_t missed = 0;
    };
    std::shared_ptr<Queue> queue_;
  };

  explicit DaemonEventBroadcast(std::size_t capacity) : capacity_(capacity) {}

  // Number of receivers that got the event; 0 means it was dropped.
  std::size_t send(DaemonEvent event);
  Receiver subscribe();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Receiver::Queue>> receivers_;
};

}  // namespace velkor::app
