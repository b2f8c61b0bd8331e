// WsFrameFollower: follows the frames of a WebSocket byte stream as a
// stream layer reads it, without keeping any of its bytes: where each
// frame's header and payload end, and each frame's opcode and FIN bit as it
// ends. A layer under a WebSocket stream learns from it which messages have
// arrived whole before the stream has read them. It reads headers with or
// without a masking key (a client's frames carry one, a server's do not)
// and checks nothing: the WebSocket stream still reads and checks every
// frame itself. Header only; not thread-safe (one reader).
//
// write_ws_frame_head: the header of one frame, written the way the
// WebSocket stream writes it, for the few places that put a frame on the
// wire themselves.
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

// The longest frame header: two bytes, a 64-bit length, a masking key.
inline constexpr std::size_t kWsFrameHeadMax = 14;

// Writes at `out` (room for kWsFrameHeadMax) the header of a frame of
// `payload` bytes with `opcode` and the FIN bit `fin`, masked with `mask`
// when there is one (a client's frame); the header's length.
inline std::size_t write_ws_frame_head(unsigned char* out, bool fin, unsigned opcode,
                                       std::uint64_t payload, const unsigned char* mask = nullptr) {
  std::size_t h = 0;
  out[h++] = static_cast<unsigned char>((fin ? 0x80 : 0x00) | (opcode & 0x0f));
  const unsigned char masked = mask ? 0x80 : 0x00;
  if (payload < 126) {
    out[h++] = static_cast<unsigned char>(masked | payload);
  } else if (payload <= 0xffff) {
    out[h++] = masked | 126;
    for (int shift = 8; shift >= 0; shift -= 8)
      out[h++] = static_cast<unsigned char>(payload >> shift);
  } else {
    out[h++] = masked | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      out[h++] = static_cast<unsigned char>(payload >> shift);
  }
  if (mask) {
    std::copy(mask, mask + 4, out + h);
    h += 4;
  }
  return h;
}

}  // namespace velkor
