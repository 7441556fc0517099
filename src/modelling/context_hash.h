// The two hash helpers from which every hashed context is built. Both are part of the archive
// format; all arithmetic wraps in unsigned 32 bits.
#pragma once

#include <cstdint>

namespace tulvo {

inline std::uint32_t combineHash(std::uint32_t a, std::uint32_t b = 0xFFFFFFFFu, std::uint32_t c = 0xFFFFFFFFu,
                                 std::uint32_t d = 0xFFFFFFFFu, std::uint32_t e = 0xFFFFFFFFu) {
  std::uint32_t h = a * 200002979u + b * 30005491u + c * 50004239u + d * 70004807u + e * 110002499u;
  return h ^ (h >> 9) ^ (a >> 2) ^ (b >> 3) ^ (c >> 4) ^ (d >> 5) ^ (e >> 6);
}

// The stored form of context value v in slot i of a bank: the same value in two slots never collides.
inline std::uint32_t indexedContextHash(std::uint32_t v, std::uint32_t i) {
  std::uint32_t u = v * 987654323u + i;
  u = (u << 16) | (u >> 16);
  return u * 123456791u + i;
}

}  // namespace tulvo
