#include "acp/rpc/line_reader.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::acp::rpc {

namespace asio = boost::asio;

namespace {

// The buffer's size while lines are short, and the least room a read gets.
constexpr std::size_t kBufferSize = 32 * 1024;
constexpr std::size_t kMinRead = 8 * 1024;

std::string_view without_cr(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

}  // namespace

LineReader::LineReader(Pipe pipe, std::size_t max_line)
    : pipe_(std::move(pipe)), max_line_(max_line ? max_line : 1) {}

asio::awaitable<std::optional<Line>> LineReader::next() {
  auto view = co_await next_view();
  if (!view) co_return std::nullopt;
  co_return Line{std::string(view->text), view->oversized};
}

void LineReader::make_room() {
  const std::size_t pending = end_ - begin_;
  if (begin_ > 0 && buffer_.size() - end_ < kMinRead) {
    // Only the start of one line is left; moving it is cheap.
    std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
    scan_from_ -= begin_;
    begin_ = 0;
    end_ = pending;
  }
  if (buffer_.size() - end_ < kMinRead) {
    buffer_.resize(std::max(buffer_.size() * 2, std::max(kBufferSize, end_ + kMinRead)));
  } else if (buffer_.size() > 4 * kBufferSize && pending < kBufferSize / 2 && begin_ == 0) {
    // After a long line the buffer goes back to its usual size.
    buffer_.resize(kBufferSize);
    buffer_.shrink_to_fit();
  }
}

asio::awaitable<std::optional<LineView>> LineReader::next_view() {
  for (;;) {
    const char* data = buffer_.data();
    if (const void* nl = std::memchr(data + scan_from_, '\n', end_ - scan_from_)) {
      const std::size_t at = static_cast<const char*>(nl) - data;
      std::string_view text(data + begin_, at - begin_);
      begin_ = scan_from_ = at + 1;
      if (begin_ == end_) begin_ = end_ = scan_from_ = 0;  // nothing unread: start over
      if (skipping_) {
        skipping_ = false;
        continue;  // the tail of a line already reported as oversized
      }
      co_return LineView{without_cr(text), false};
    }
    scan_from_ = end_;
    if (!skipping_ && end_ - begin_ > max_line_) {
      LineView cut{std::string_view(data + begin_, max_line_), true};
      // The bytes stay where they are until the next call.
      begin_ = end_ = scan_from_ = 0;
      skipping_ = true;
      co_return cut;
    }
    if (skipping_) begin_ = end_ = scan_from_ = 0;
    if (eof_) {
      if (end_ == begin_ || skipping_) co_return std::nullopt;
      std::string_view text(data + begin_, end_ - begin_);
      begin_ = end_ = scan_from_ = 0;
      co_return LineView{without_cr(text), false};
    }
    make_room();
    boost::system::error_code ec;
    std::size_t n =
        co_await pipe_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      eof_ = true;
      if (ec != asio::error::eof) error_ = ec.message();
    } else {
      end_ += n;
    }
  }
}

}  // namespace velkor::acp::rpc
