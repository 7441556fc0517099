// Tables a hashed context bank makes its inputs from, derived once from the fixed-point tables so
// that each input of a context is one load and a few masks instead of branches.
//
// stretchQuarter[p] = logit[p] >> 2 for a 12-bit probability p (two more entries repeat the last,
// so that a 32-bit read at any p stays inside the table); runStrength[n] is the size of the run
// input for a run count n (fixedLog2[n + 1] shifted left by 3 for an even count, by 2 for an odd
// one); stateCode[s] is state s in bits 0..7 with bit 8 set when it has seen no zeros and bit 9
// when it has seen no ones, the form in which a bank hands its states to the map pass. All are
// part of the archive format through the inputs they give.
#pragma once

#include <cstdint>

namespace tulvo {

struct BankInputTables {
  std::int16_t stretchQuarter[4096 + 2];  // -512..511; 16 bits to keep the table at 8 KiB
  std::int32_t runStrength[256];          // 0..1020
  std::int32_t stateCode[256];            // s | (zeroCount(s) == 0) << 8 | (oneCount(s) == 0) << 9
};

// The tables, built on the first call from logit, fixedLog2 and the state table.
const BankInputTables& bankInputTables();

}  // namespace tulvo
