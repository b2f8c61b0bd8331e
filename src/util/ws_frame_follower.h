// WsFrameFollower: follows the frames of a WebSocket byte stream as a
// stream layer reads it, without keeping any of its bytes: where each
// frame's header and payload end, and each frame's opcode and FIN bit as it
// ends. A layer under a WebSocket stream learns from it which messages have
// arrived whole before the stream has read them. It reads headers with or
// without a masking key (a client's frames carry one, a server's do not)
// and checks nothing: the WebSocket stream still reads and checks every
// frame itself. Header only; not thread-safe (one reader).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace velkor {

class WsFrameFollower {
 public:
  // Follows the `n` bytes at `p`, the next of the stream; calls
  // `ended(opcode, fin)` for each frame that ends in them.
  template <typename Ended>
  void follow(const unsigned char* p, std::size_t n, Ended&& ended) {
    std::size_t i = 0;
    while (i < n) {
      if (payload_left_ > 0) {
        const std::uint64_t k = std::min<std::uint64_t>(payload_left_, n - i);
        i += static_cast<std::size_t>(k);
        payload_left_ -= k;
        if (payload_left_ == 0) ended(op_, fin_);
        continue;
      }
      head_[have_++] = p[i++];
      if (have_ == 2) {
        const unsigned len7 = head_[1] & 0x7f;
        need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
      }
      if (have_ < 2 || have_ != need_) continue;
      const unsigned len7 = head_[1] & 0x7f;
      std::uint64_t len = len7;
      if (len7 >= 126) {
        len = 0;
        const std::size_t bytes = len7 == 126 ? 2 : 8;
        for (std::size_t b = 0; b < bytes; ++b) len = (len << 8) | head_[2 + b];
      }
      op_ = head_[0] & 0x0f;
      fin_ = (head_[0] & 0x80) != 0;
      have_ = 0;
      need_ = 2;
      payload_left_ = len;
      if (len == 0) ended(op_, fin_);
    }
  }

  // Opcodes 0x8 and above are control frames (close, ping, pong).
  static constexpr bool is_control(unsigned opcode) { return opcode >= 8; }

 private:
  std::array<unsigned char, 14> head_{};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  std::uint64_t payload_left_ = 0;
  unsigned op_ = 0;
  bool fin_ = false;
};

}  // namespace velkor
