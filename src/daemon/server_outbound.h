// What a connection of the daemon's server sends, before the writer
// (server.cpp) takes it: the outbound queue's items, the ways into the
// queue, the event forwarder, the keep-alive ticker, and the batch the
// writer gathers from the queue. All of it on the server's I/O thread,
// except `queue_frame`, which request tasks call from the runtime too.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/channel.h"

namespace velkor::daemon {

struct ConnectionState;

// The writer gathers queued messages into one write up to this many bytes;
// a larger message is written on its own.
inline constexpr std::size_t kBatchBytes = 64 * 1024;

// One item for the writer: a frame of its own (a response, an error), an
// event's frame shared with every other connection, a keep-alive tick, the
// word to stop, the word to close because the client fell behind, or the
// word to send what the stream's layer holds (the rest of a message the
// reader sent itself, ConnectionState::send_now; it goes out ahead of an
// empty pong).
struct OutFrame {
  enum class Kind { Text, Tick, Stop, FellBehind, Flush };
  Kind kind = Kind::Text;
  std::string own;
  std::shared_ptr<const std::string> shared;
  // A reply counted in its connection's queued reply bytes.
  bool counted = false;
  std::string_view text() const { return shared ? std::string_view(*shared) : own; }

  static OutFrame message(std::string text);
  static OutFrame reply(std::string text);
  static OutFrame event(std::shared_ptr<const std::string> text);
  static OutFrame tick();
  static OutFrame stop();
  static OutFrame fell_behind();
  static OutFrame flush();
};

// Queues one frame if there is room: true when sent, false when the writer
// is gone, none when the queue is full (`frame` is then left as it was).
std::optional<bool> try_queue_frame(const ChannelSender<OutFrame>& out, OutFrame& frame);

// Queues one frame, waiting for room only when the queue is full. False when
// the writer is gone.
boost::asio::awaitable<bool> queue_frame(const ChannelSender<OutFrame>& out, OutFrame frame);

// Forwards the broadcast's events to the writer, from `c->events`. When the
// broadcast has dropped events this client had not taken, nothing after the
// gap is sent: the connection leaves the broadcast and the writer closes it
// with the reason.
boost::asio::awaitable<void> event_forwarder(std::shared_ptr<ConnectionState> c,
                                             ChannelSender<OutFrame> out);

// Puts a keep-alive tick into the writer's queue every period. A tick that
// finds the queue full, or the last tick still in it, is skipped: the writer
// is busy sending. Whether the
// peer takes what it sends is judged here, since a writer stuck in a write
// sees no tick: one that has waited across two periods without a byte taken
// gives the peer up. Ends when the connection's ticker is cancelled.
boost::asio::awaitable<void> ticker_task(std::shared_ptr<ConnectionState> c,
                                         ChannelSender<OutFrame> out);

// The messages the writer sends in one write, and the item that ended the
// batch (a tick, the word to stop, or a message too large to join it),
// which starts the next one.
struct WriteBatch {
  std::vector<OutFrame> frames;
  std::size_t bytes = 0;
  std::optional<OutFrame> carried;

  bool has_room() const { return !carried && bytes < kBatchBytes; }

  // Takes the messages queued behind while they fit; how many it took.
  std::size_t gather(ChannelReceiver<OutFrame>& queue);
};

}  // namespace velkor::daemon
