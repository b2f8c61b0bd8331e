// StreamOrder: keeps the requests addressed to one stream (a terminal's
// input, an agent session, a file) in the order they arrived, whatever
// threads run them. Where requests arrive one after another (the window's
// message handler, a connection's reader), each takes its place in its
// stream's line with `take`, at once, before its task is started. The task
// then waits for its `turn` before its ordered step, and lets the next one
// go with `done` once that step is handed over: the bytes written, the
// prompt queued for the agent, the frame queued on the link. That may be
// long before the request ends, so a cancel does not wait for the turn a
// prompt sent before it began.
//
// A StreamTurn is a handle: copies share one place, which is given up at the
// first `done` or when the last copy goes (a task that fails or is dropped
// before its turn never holds up those behind it). A default one has no
// stream: its `wait` returns at once. A line is freed as soon as it is
// empty.
//
// Any thread; `take` never waits. A waiter resumes on its own executor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velkor {

class StreamTurn {
 public:
  StreamTurn() = default;

  // Returns once every request that took a place in the same line earlier
  // is done (at once after `done`). A wait that is cancelled throws
  // (operation_aborted) and keeps the place until it is given up.
  boost::asio::awaitable<void> wait() const;
  // Lets the next request of the line go. Later calls do nothing.
  void done() const;
  // True when the request has a place in a line.
  bool ordered() const { return static_cast<bool>(place_); }

  struct Place;

 private:
  friend class StreamOrder;
  explicit StreamTurn(std::shared_ptr<Place> place) : place_(std::move(place)) {}
  std::shared_ptr<Place> place_;
};

class StreamOrder {
 public:
  StreamOrder();
  ~StreamOrder();
  StreamOrder(const StreamOrder&) = delete;
  StreamOrder& operator=(const StreamOrder&) = delete;

  // The next place in the line of `key`; its turn has come when the line
  // was empty.
  StreamTurn take(std::string key);
  // How many lines hold a place now.
  std::size_t lines() const;

  struct Lines;

 private:
  std::shared_ptr<Lines> lines_;
};

}  // namespace velkor
