// LineReader: splits what arrives on a pipe into lines. A line ends at "\n";
// a "\r" just before it is removed. Text after the last "\n" is handed over
// as a final line at end of input. A line longer than the limit is cut off:
// its bytes up to the next "\n" are skipped and `next` reports it as
// oversized, so one runaway line never grows the buffer without bound.
//
// Reads go straight into one buffer; lines are handed out from it by
// position, and the unread rest moves to the front only when a read needs
// the room. `next_view` lends a line without copying it (valid until the
// next call); `next` hands over a copy.
//
// Bytes are handed over as they came; decoding is the caller's business.
// Used from one coroutine at a time, on the pipe's executor.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace velkor::acp::rpc {

struct Line {
  std::string text;
  bool oversized = false;  // cut at the limit; `text` holds its first bytes
};

struct LineView {
  std::string_view text;  // into the reader's buffer, valid until its next call
  bool oversized = false;
};

class LineReader {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;
  static constexpr std::size_t kDefaultMaxLine = 64u * 1024u * 1024u;

  explicit LineReader(Pipe pipe, std::size_t max_line = kDefaultMaxLine);

  // The next line, or nullopt at end of input. A read error other than end
  // of input is kept in `error()` and also ends the input.
  boost::asio::awaitable<std::optional<Line>> next();
  boost::asio::awaitable<std::optional<LineView>> next_view();

  const std::string& error() const { return error_; }
  Pipe& pipe() { return pipe_; }

 private:
  // Makes room for a read after the unread bytes.
  void make_room();

  Pipe pipe_;
  std::size_t max_line_;
  std::string buffer_;  // [begin_, end_) unread; the rest is room for reads
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t scan_from_ = 0;  // no "\n" in [begin_, scan_from_)
  bool skipping_ = false;      // inside an oversized line, dropping to its end
  bool eof_ = false;
  std::string error_;
};

}  // namespace velkor::acp::rpc
