// The shared modelling state and the fixed-point helpers every model builds on.
//
// ModelState holds what all models predict from: the history of completed bytes (a ring buffer of
// 2^(19+level) bytes), the bits of the byte being coded, the last four bytes and the last coded
// bit. The coder stores each bit in codedBit and the predictor's update advances the rest with
// advanceBit() before any model runs; models only read it. The tables (logistic, logit,
// fixedLog2) and the lagged random source are fixed by the archive format: change one value and
// every archive at levels 1 to 9 changes.
//
// Easy to get wrong: all index arithmetic on the history wraps in unsigned 32 bits, and the number
// of calls to nextLaggedRandom() is part of the coded model.
#pragma once

#include <cstdint>

#include "common/tracked_array.h"

namespace tulvo {

struct ModelState {
  std::int32_t level = 5;              // 0..9, fixed by the front end before any coding
  TrackedArray<std::uint8_t> history;  // ring buffer; size N a power of two (0 before sizing)
  std::uint32_t historyMask = 0;       // N - 1
  std::int32_t bytePosition = 0;       // bytes completed; wraps modulo 2^32 through advanceBit
  std::int32_t partialByte = 1;        // bits of the current byte below a leading 1: 1..255
  std::int32_t bitPosition = 0;        // bits of the current byte coded so far, 0..7
  std::uint32_t lastFourBytes = 0;     // most recent completed byte in bits 0..7
  std::int32_t codedBit = 0;           // the bit most recently coded; written by the coder only

  // Byte k back from the byte being coded (k >= 1); reads 0 where nothing was written yet.
  std::uint8_t byteBack(std::int32_t k) const {
    return history.data()[(static_cast<std::uint32_t>(bytePosition) - static_cast<std::uint32_t>(k)) & historyMask];
  }
  // history[i AND (N - 1)] for any unreduced 32-bit index.
  std::uint8_t historyAt(std::uint32_t i) const { return history.data()[i & historyMask]; }

  // The per-bit update, run first thing in the predictor's update (codedBit already holds the bit).
  void advanceBit() {
    partialByte = partialByte * 2 + codedBit;
    if (partialByte > 255) {
      history.data()[static_cast<std::uint32_t>(bytePosition) & historyMask] = static_cast<std::uint8_t>(partialByte & 255);
      bytePosition = static_cast<std::int32_t>(static_cast<std::uint32_t>(bytePosition) + 1u);
      lastFourBytes = (lastFourBytes << 8) + static_cast<std::uint32_t>(partialByte - 256);
      partialByte = 1;
    }
    bitPosition = (bitPosition + 1) & 7;
  }

  // Sets the level and sizes the history buffer to 2^(19+level) bytes.
  void sizeHistory(std::int32_t newLevel);
};

// The one modelling state of the run.
inline ModelState modelState;

// Resets the modelling state and the random source to their start-up values and sizes the
// history for the level. The program does this once per run; tests do it before every coding
// pass so that one process can run many independent round trips.
void resetModelState(std::int32_t level);

// --- Fixed-point probability helpers -----------------------------------------------------------

// Squashing function: stretched domain in, 12-bit probability 0..4095 out.
inline std::int32_t logistic(std::int32_t d) {
  static constexpr std::int32_t kTable[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                              310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                              3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};
  if (d > 2047) return 4095;
  if (d < -2047) return 0;
  const std::int32_t w = d & 127;
  const std::int32_t i = (d >> 7) + 16;
  return (kTable[i] * (128 - w) + kTable[i + 1] * w + 64) >> 7;
}

// The logit and fixedLog2 tables, built once at start-up by initializeModelling().
inline TrackedArray<std::int16_t> logitTable;      // 4096 entries: smallest x with logistic(x) >= p
inline TrackedArray<std::uint8_t> fixedLog2Table;  // 65536 entries: about 16 * log2(x); [0] = [1] = 0

// logit[p] for a 12-bit probability: -2047..2047.
inline std::int32_t logit(std::int32_t p) { return logitTable.data()[p]; }
// fixedLog2[x] for x in 0..65535: 0..255.
inline std::int32_t fixedLog2(std::int32_t x) { return fixedLog2Table.data()[x]; }

// Start-up, in the order the program defines: clears the meter and takes the start clock, builds
// the random table, creates the empty history, builds fixedLog2 and logit. Idempotent for the
// tables, so tests may call it more than once.
void initializeModelling();

// --- Hashes ------------------------------------------------------------------------------------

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

// --- Lagged random source ----------------------------------------------------------------------

struct LaggedRandom {
  TrackedArray<std::uint32_t> table;  // 64 words
  std::uint32_t index = 0;
  void reset();
  std::uint32_t next() {
    std::uint32_t* r = table.data();
    const std::uint32_t v = r[(index - 54u) & 63u] ^ r[(index - 23u) & 63u];
    ++index;
    r[index & 63u] = v;
    return v;
  }
};

inline LaggedRandom laggedRandom;

inline std::uint32_t nextLaggedRandom() { return laggedRandom.next(); }

}  // namespace tulvo
