/*
 * Converts bytes to padded Base64 text and back, accepting only one spelling for each byte string.
 * Both directions share one alphabet: the encoder indexes it, and the decoder uses an inverse
 * table built from it at compile time. Decoding checks the symbols and padding of the whole input
 * before it builds output, so the later loops use table values without testing them again.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace velkor {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xFF;

// Bytes outside the alphabet, '=' included, map to kBad, which no 6-bit value (0 to 63) can equal.
constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = decode_table();

std::string symbol_error(const char* what, unsigned char byte, std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) +
         ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Written through a pointer: a terminal's output passes here whole.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. The single byte 0x4D gives v = 0x4D0000, so indexes 19 and
    // 16, and the text "TQ==".
    const std::uint32_t v =
        (std::uint32_t{p[i]} << 16) | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Symbols before any padding, and where the padding starts.
  std::size_t data_end = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '=') {
      data_end = i;
      break;
    }
    if (kTable[p[i]] == kBad) return Err(symbol_error("Invalid symbol", p[i], i));
  }
  for (std::size_t i = data_end; i < n; ++i) {
    if (p[i] != '=') {
      // A symbol after padding started.
      if (kTable[p[i]] == kBad) return Err(symbol_error("Invalid symbol", p[i], i));
      // The symbol itself is valid here, so the error blames the first '=' instead: "AB=C" reports
      // byte 61 at offset 2.
      return Err(symbol_error("Invalid symbol", '=', data_end));
    }
  }
  const std::size_t tail = data_end % 4;
  // A lone last symbol carries 6 bits, too few for a byte.
  if (tail == 1) return Err("Invalid input length: " + std::to_string(data_end));
  const std::size_t pad = n - data_end;
  // Padding is required and exact: two trailing symbols need "==", three need "=". Empty input
  // passes and decodes to an empty string.
  const std::size_t want_pad = tail == 0 ? 0 : 4 - tail;
  if (pad != want_pad) return Err("Invalid padding");

  std::string out;
  out.reserve(data_end / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= data_end; i += 4) {
    std::uint32_t v = (std::uint32_t{kTable[p[i]]} << 18) |
                      (std::uint32_t{kTable[p[i + 1]]} << 12) |
                      (std::uint32_t{kTable[p[i + 2]]} << 6) | kTable[p[i + 3]];
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  if (tail == 2) {
    std::uint8_t last = kTable[p[i + 1]];
    // Two symbols hold 12 bits for one byte, so the low four must be zero. "TQ==" passes, while
    // "TR==" (R is 17) is refused at offset 1.
    if (last & 0x0F) return Err(symbol_error("Invalid last symbol", p[i + 1], i + 1));
    std::uint32_t v = (std::uint32_t{kTable[p[i]]} << 18) | (std::uint32_t{last} << 12);
    out.push_back(static_cast<char>(v >> 16));
  } else if (tail == 3) {
    std::uint8_t last = kTable[p[i + 2]];
    // Three symbols hold 18 bits for two bytes, which leaves two spare bits that must be zero.
    if (last & 0x03) return Err(symbol_error("Invalid last symbol", p[i + 2], i + 2));
    std::uint32_t v = (std::uint32_t{kTable[p[i]]} << 18) |
                      (std::uint32_t{kTable[p[i + 1]]} << 12) | (std::uint32_t{last} << 6);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return out;
}

}  // namespace velkor
