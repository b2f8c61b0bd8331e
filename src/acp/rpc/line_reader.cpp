#include "acp/rpc/line_reader.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::acp::rpc {

namespace asio = boost::asio;

LineReader::LineReader(Pipe pipe, std::size_t max_line)
    : pipe_(std::move(pipe)), max_line_(max_line ? max_line : 1) {}

asio::awaitable<std::optional<Line>> LineReader::next() {
  for (;;) {
    auto nl = buffer_.find('\n', scan_from_);
    if (nl != std::string::npos) {
      std::string text = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scan_from_ = 0;
      if (skipping_) {
        skipping_ = false;
        continue;  // the tail of a line already reported as oversized
      }
      if (!text.empty() && text.back() == '\r') text.pop_back();
      co_return Line{std::move(text), false};
    }
    scan_from_ = buffer_.size();
    if (!skipping_ && buffer_.size() > max_line_) {
      Line cut{buffer_.substr(0, max_line_), true};
      buffer_.clear();
      scan_from_ = 0;
      skipping_ = true;
      co_return cut;
    }
    if (skipping_) {
      buffer_.clear();
      scan_from_ = 0;
    }
    if (eof_) {
      if (buffer_.empty() || skipping_) co_return std::nullopt;
      std::string text = std::move(buffer_);
      buffer_.clear();
      scan_from_ = 0;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      co_return Line{std::move(text), false};
    }
    char chunk[16384];
    boost::system::error_code ec;
    std::size_t n = co_await pipe_.async_read_some(asio::buffer(chunk),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      eof_ = true;
      if (ec != asio::error::eof) error_ = ec.message();
    } else {
      buffer_.append(chunk, n);
    }
  }
}

}  // namespace velkor::acp::rpc
