// The fixed-point probability helpers every model builds on: the squashing function logistic,
// its inverse table logit, and fixedLog2, a table of about 16 * log2(x).
//
// All three are fixed by the archive format: change one value and every archive at levels 1 to 9
// changes. The tables are computed at compile time from their defining loops, so they are
// constant data shared by every session of the program.
#pragma once

#include <array>
#include <cstdint>

namespace tulvo {

namespace fixed_point_detail {

inline constexpr std::int32_t kLogisticPoints[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                                     310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                                     3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};

}  // namespace fixed_point_detail

// Squashing function: stretched domain in, 12-bit probability 0..4095 out.
constexpr std::int32_t logistic(std::int32_t d) {
  if (d > 2047) return 4095;
  if (d < -2047) return 0;
  const std::int32_t w = d & 127;
  const std::int32_t i = (d >> 7) + 16;
  return (fixed_point_detail::kLogisticPoints[i] * (128 - w) + fixed_point_detail::kLogisticPoints[i + 1] * w + 64) >> 7;
}

// logit[p]: the smallest x in -2047..2047 with logistic(x) >= p; entry 4095 is 2047, since
// logistic never reaches 4095 inside that range.
constexpr std::array<std::int16_t, 4096> makeLogitTable() {
  std::array<std::int16_t, 4096> table{};
  std::int32_t pi = 0;
  for (std::int32_t x = -2047; x <= 2047; ++x) {
    const std::int32_t v = logistic(x);
    for (std::int32_t j = pi; j <= v; ++j) table[static_cast<std::size_t>(j)] = static_cast<std::int16_t>(x);
    pi = v + 1;
  }
  table[4095] = 2047;
  return table;
}

// fixedLog2[x] for x in 0..65535: 0..255, [0] = [1] = 0.
constexpr std::array<std::uint8_t, 65536> makeFixedLog2Table() {
  std::array<std::uint8_t, 65536> table{};
  std::uint32_t x = 14155776u;
  for (std::uint32_t i = 2; i < 65536; ++i) {
    x += 774541002u / (2u * i - 1u);
    table[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return table;
}

inline constexpr std::array<std::int16_t, 4096> kLogitTable = makeLogitTable();
inline constexpr std::array<std::uint8_t, 65536> kFixedLog2Table = makeFixedLog2Table();

// logit[p] for a 12-bit probability: -2047..2047.
inline std::int32_t logit(std::int32_t p) { return kLogitTable[static_cast<std::size_t>(p)]; }
// fixedLog2[x] for x in 0..65535: 0..255.
inline std::int32_t fixedLog2(std::int32_t x) { return kFixedLog2Table[static_cast<std::size_t>(x)]; }

}  // namespace tulvo
