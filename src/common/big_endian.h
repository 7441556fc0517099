// Big-endian numbers: the byte order of every length in the segment stream, of the executable
// payload header and of the archive trailer. x86 displacements inside the payload stay
// little-endian.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/byte_io.h"

namespace tulvo {

inline void storeBigEndian32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t loadBigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

inline void storeBigEndian64(std::uint8_t* p, std::uint64_t v) {
  storeBigEndian32(p, static_cast<std::uint32_t>(v >> 32));
  storeBigEndian32(p + 4, static_cast<std::uint32_t>(v));
}

inline std::uint64_t loadBigEndian64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(loadBigEndian32(p)) << 32 | loadBigEndian32(p + 4);
}

inline void writeBigEndian32(std::FILE* output, std::uint32_t v) {
  std::uint8_t bytes[4];
  storeBigEndian32(bytes, v);
  for (const std::uint8_t b : bytes) writeByte(output, b);
}

// Four bytes from a byte source (a callable returning 0..255, or -1 at its end). A source at its
// end gives 255 for each missing byte, so a read always completes.
template <class Source>
std::uint32_t readBigEndian32(Source& source) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 8) | (static_cast<std::uint32_t>(source()) & 255u);
  return v;
}

}  // namespace tulvo
