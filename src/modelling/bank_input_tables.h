// Tables a hashed context bank makes its inputs from, derived once from the fixed-point and state tables so
// that each input of a context is one load and a few masks instead of branches.
//
// stretchQuarter[p] = logit[p] >> 2 for a 12-bit probability p (two more entries repeat the last,
// so that a 32-bit read at any p stays inside the table); runInput[n][d] is the run input for a
// run count n, with strength fixedLog2[n + 1] shifted left by 3 for an even count, by 2 for an
// odd one: -strength for d = 0 (the run byte's next bit is 0), +strength for d = 1, and 0 for
// d = 2 (the run byte disagrees with the bits so far) and d = 3 (unused); stateCode[s] is state
// s in bits 0..7 with bit 8 set when it has seen no zeros and bit 9 when it has seen no ones, the
// form in which a bank hands its states to the map pass. All are part of the archive format
// through the inputs they give.
//
// learnStep[bit][s] is the whole learning step of state s on a coded bit, the randomised update
// included: the successor t = nextState(s, bit) in bits 0..7, t - 4 in bits 8..15, the draw's
// mask in bits 16..23 and in bit 24 whether it draws. A successor t of 204 or more draws v and
// then steps back to t - 4 unless v << ((452 - t) >> 3) == 0, that is unless v's bits under the
// mask are all 0; t below 204 neither draws nor steps back (mask 0). One load per context and
// bit instead of two dependent ones. Part of the format too, through the states it leaves.
#pragma once

#include <cstdint>

namespace tulvo {

struct BankInputTables {
  std::int16_t stretchQuarter[4096 + 2];  // -512..511; 16 bits to keep the table at 8 KiB
  std::int16_t runInput[256][4];          // -1020..1020
  std::uint32_t learnStep[2][256];        // t | (t - 4) << 8 | mask << 16 | draws << 24
  std::int32_t stateCode[256];            // s | (zeroCount(s) == 0) << 8 | (oneCount(s) == 0) << 9
};

// The tables, built on the first call from logit, fixedLog2 and the state table.
const BankInputTables& bankInputTables();

}  // namespace tulvo
