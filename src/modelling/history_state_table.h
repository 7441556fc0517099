// Bit-history states: one byte that summarises which bits were seen in a context.
//
// The state table gives each of the 253 states its successor after a 0 and after a 1 and the
// counts of zeros and ones it stands for. Rows 253..255 are zero and never reached. The table is
// part of the archive format.
//
// Two update forms exist: the plain one (Markov, periodic and JPEG models) and the randomised one
// used only by the hashed context banks, which draws from the session's random source only when the
// successor is 204 or more; that draw count is part of the coded model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modelling/lagged_random.h"

namespace tulvo {

struct HistoryStateRow {
  std::uint8_t nextIfZero;
  std::uint8_t nextIfOne;
  std::uint8_t zeroCount;
  std::uint8_t oneCount;
};
static_assert(sizeof(HistoryStateRow) == 4, "one state row is four bytes");
// The banks' serial pass reads the successor of state s after bit b as byte 4s + b of the table.
static_assert(offsetof(HistoryStateRow, nextIfZero) == 0 && offsetof(HistoryStateRow, nextIfOne) == 1,
              "a row's successors come first, after a zero then after a one");

extern const HistoryStateRow kHistoryStateTable[256];

inline std::uint8_t nextState(std::int32_t s, std::int32_t bit) {
  return bit ? kHistoryStateTable[s].nextIfOne : kHistoryStateTable[s].nextIfZero;
}
inline std::int32_t zeroCount(std::int32_t s) { return kHistoryStateTable[s].zeroCount; }
inline std::int32_t oneCount(std::int32_t s) { return kHistoryStateTable[s].oneCount; }

// Plain update: s <- nextState(s, bit).
inline void updateStatePlain(std::uint8_t& s, std::int32_t bit) { s = nextState(s, bit); }

// Randomised update of the hashed context banks. From successor 204 on (the groups of four with
// one dominant count) the successor is kept only with probability 2^-(32-k), k = (452 - t) >> 3,
// otherwise the state four lower (dominant count one smaller) is taken; this keeps confident
// states from saturating. The random source is drawn only in that range.
inline void updateStateRandomised(std::uint8_t& s, std::int32_t bit, LaggedRandom& random) {
  std::uint32_t t = nextState(s, bit);
  if (t >= 204u) {
    const std::uint32_t v = random.next();
    const std::uint32_t k = (452u - t) >> 3;  // 25..31
    if ((v << k) != 0u) t -= 4u;
  }
  s = static_cast<std::uint8_t>(t);
}

}  // namespace tulvo
