// LineReader: splits what arrives on a pipe into lines. A line ends at "\n";
// a "\r" just before it is removed. Text after the last "\n" is handed over
// as a final line at end of input. A line longer than the limit is cut off:
// its bytes up to the next "\n" are skipped and `next` reports it as
// oversized, so one runaway line never grows the buffer without bound.
//
// Bytes are handed over as they came; decoding is the caller's business.
// Used from one coroutine at a time, on the pipe's executor.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace velkor::acp::rpc {

struct Line {
  std::string text;
  bool oversized = false;  // cut at the limit; `text` holds its first bytes
};

class LineReader {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;
  static constexpr std::size_t kDefaultMaxLine = 64u * 1024u * 1024u;

  explicit LineReader(Pipe pipe, std::size_t max_line = kDefaultMaxLine);

  // The next line, or nullopt at end of input. A read error other than end
  // of input is kept in `error()` and also ends the input.
  boost::asio::awaitable<std::optional<Line>> next();

  const std::string& error() const { return error_; }
  Pipe& pipe() { return pipe_; }

 private:
  Pipe pipe_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scan_from_ = 0;
  bool skipping_ = false;  // inside an oversized line, dropping to its end
  bool eof_ = false;
  std::string error_;
};

}  // namespace velkor::acp::rpc
