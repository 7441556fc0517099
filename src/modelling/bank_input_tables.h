// Tables a hashed context bank makes its inputs from, derived once from the fixed-point tables so
// that each input of a context is one load and a few masks instead of branches.
//
// stretchQuarter[p] = logit[p] >> 2 for a 12-bit probability p; runStrength[n] is the size of the
// run input for a run count n (fixedLog2[n + 1] shifted left by 3 for an even count, by 2 for an
// odd one); oneSided[s] tells whether state s has seen no zeros (bit 0) or no ones (bit 1). All
// are part of the archive format through the inputs they give.
#pragma once

#include <cstdint>

namespace tulvo {

struct BankInputTables {
  std::int16_t stretchQuarter[4096];  // -512..511; 16 bits to keep the table at 8 KiB
  std::int32_t runStrength[256];      // 0..1020
  std::uint8_t oneSided[256];         // bit 0: zeroCount(s) == 0; bit 1: oneCount(s) == 0
};

// The tables, built on the first call from logit, fixedLog2 and the state table.
const BankInputTables& bankInputTables();

}  // namespace tulvo
