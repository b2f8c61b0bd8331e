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

namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto n = utf8_sequence(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace velkor::acp::rpc
