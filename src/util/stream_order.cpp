#include "util/stream_order.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "util/detail/waiter.h"

namespace velkor {

struct StreamOrder::Lines {
  std::mutex m;
  std::unordered_map<std::string, std::deque<StreamTurn::Place*>> lines;
};

struct StreamTurn::Place {
  std::shared_ptr<StreamOrder::Lines> lines;
  std::string key;
  // Woken when every place before this one is given up.
  std::shared_ptr<detail::Waiter> waiter = detail::Waiter::create();
  bool given_up = false;  // under the lines' lock

  Place(std::shared_ptr<StreamOrder::Lines> l, std::string k)
      : lines(std::move(l)), key(std::move(k)) {}
  ~Place() { give_up(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  void give_up() {
    std::shared_ptr<detail::Waiter> next;
    {
      std::lock_guard lock(lines->m);
      if (given_up) return;
      given_up = true;
      auto it = lines->lines.find(key);
      if (it == lines->lines.end()) return;
      auto& line = it->second;
      const bool first = !line.empty() && line.front() == this;
      if (auto at = std::find(line.begin(), line.end(), this); at != line.end()) line.erase(at);
      if (line.empty()) {
        lines->lines.erase(it);
      } else if (first) {
        next = line.front()->waiter;
      }
    }
    // A later wait of its own returns at once.
    waiter->wake();
    // A waiter whose wait was cancelled keeps its place until it gives it
    // up; then the one after it is woken.
    if (next) next->wake();
  }
};

boost::asio::awaitable<void> StreamTurn::wait() const {
  if (!place_) co_return;
  auto parking = detail::park(place_->waiter);
  co_await std::move(parking);
}

void StreamTurn::done() const {
  if (place_) place_->give_up();
}

StreamOrder::StreamOrder() : lines_(std::make_shared<Lines>()) {}
StreamOrder::~StreamOrder() = default;

StreamTurn StreamOrder::take(std::string key) {
  auto place = std::make_shared<StreamTurn::Place>(lines_, std::move(key));
  bool first = false;
  {
    std::lock_guard lock(lines_->m);
    auto& line = lines_->lines[place->key];
    first = line.empty();
    line.push_back(place.get());
  }
  if (first) place->waiter->wake();
  return StreamTurn(std::move(place));
}

std::size_t StreamOrder::lines() const {
  std::lock_guard lock(lines_->m);
  return lines_->lines.size();
}

}  // namespace velkor
