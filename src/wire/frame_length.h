// The length in front of every frame body: 4 bytes, least significant
// first, whatever the machine's own byte order. Header-only and standard
// library only, so that the host, the client, the tests and the benchmarks
// on every platform write and read it the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvix {

inline constexpr size_t kFrameLengthSize = 4;

// Writes n into out[0..4).
constexpr void encodeFrameLength(uint32_t n, char* out) {
  for (size_t i = 0; i < kFrameLengthSize; ++i) {
    out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  }
}

// The length that in[0..4) carries.
constexpr uint32_t decodeFrameLength(const char* in) {
  uint32_t n = 0;
  for (size_t i = 0; i < kFrameLengthSize; ++i) {
    n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  return n;
}

// The 4 bytes that carry n.
inline std::string frameLength(uint32_t n) {
  std::string out(kFrameLengthSize, '\0');
  encodeFrameLength(n, out.data());
  return out;
}

// body as one frame: its length, then the body. The length is taken modulo
// 2^32; no caller frames a body of 4 GiB.
inline std::string framed(std::string_view body) {
  std::string out = frameLength(static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

}  // namespace tarvix
