// Tables a hashed context bank makes its inputs from, derived once from the fixed-point tables so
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
// drawRule[t] is the randomised state update for a successor state t: t of 204 or more draws
// (bit 8 set) and then steps back to t - 4 unless the draw v has v << ((452 - t) >> 3) == 0,
// that is unless v's bits under the mask in bits 0..7 are all 0; t below 204 neither draws nor
// steps back (0). Part of the format too, through the states it leaves.
//
// runUpdate[same][n] is the run count after a byte x follows a context whose run record holds
// count n and byte r, same = (r == x): a new run (n = 0) starts at 2 whatever r, a broken one
// (same = 0) restarts at 1, a repeat counts up by 2 to 254 and 255 (odd: restarted) drops to
// 128. Part of the format through the run inputs.
#pragma once

#include <cstdint>

namespace tulvo {

struct BankInputTables {
  std::int16_t stretchQuarter[4096 + 2];  // -512..511; 16 bits to keep the table at 8 KiB
  std::int16_t runInput[256][4];          // -1020..1020
  std::uint16_t drawRule[256];            // bit 8: draws; bits 0..7: the draw's bits that keep t
  std::int32_t stateCode[256];            // s | (zeroCount(s) == 0) << 8 | (oneCount(s) == 0) << 9
  std::uint8_t runUpdate[2][256];         // 1..254
};

// The tables, built on the first call from logit, fixedLog2 and the state table.
const BankInputTables& bankInputTables();

}  // namespace tulvo
