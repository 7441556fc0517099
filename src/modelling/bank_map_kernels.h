// The map pass of a hashed context bank's bit, and its vector variants.
//
// After the serial pass has left, for contexts i < n, the state code of each context's new state
// (BankInputTables::stateCode: the state in bits 0..7, "no zeros seen" in bit 8, "no ones seen"
// in bit 9) and its run record (count | byte << 8, as the serial pass read it), the map pass does
// for each i, with s the new state and map i the entries 256 m .. 256 m + 255 of the
// probabilities, m = mapFirst + i:
//   e = lastEntries[i] moved toward the coded bit: e += ((bit << 16) + 128 - e) >> 8 (arithmetic),
//   stored at lastIndices[i]; entry = the entry 256 m + s (e itself when that is lastIndices[i]);
//   lastIndices[i] = 256 m + s, lastEntries[i] = entry;
//   p = entry >> 4, st = stretchQuarter[p], q = p >> 4, r = 255 - q, and with A, B the two bits of
//   the code as masks (0 or -1), the six inputs out[6i..6i+5] are
//   run input, st, q - r, (st & A) - (st & B), (q & A) - (r & B), (q & B) - (r & A);
//   the run input is runInput[count][min(d, 2)] with d = ((byte + 256) >> runShift) ^ runPartial
//   (runShift = 7 - the bit position, runPartial = twice the partial byte: bankRunInput()).
// Invariant of the arrays between bits, for every context of the arrays' blocks:
// lastEntries[i] is the entry at lastIndices[i], which lies in map i. So the learning step reads
// no map, and storing lastEntries[i] back at lastIndices[i] changes nothing. A pass may start at
// any context of the arrays (mapFirst; lastIndices and lastEntries then point at that context's):
// the indices are always counted from the arrays' first map, so that passes that start at
// different contexts in different bits agree on every context's map.
//
// Part of the archive format: every variant must give the scalar definition's inputs and leave
// the same maps and arrays on every input. The arrays hold whole blocks of eight contexts (n
// rounded up to 8) and the maps 256 entries per context of those blocks and kBankMapPadding
// more, so that a variant may read whole blocks; the contexts from n on keep their maps and
// arrays. out has room for the inputs of whole blocks; entries from 6n on are scratch. The scalar
// definition is always compiled; the vector variants are built only for x86-64 and chosen once
// per process (kernel_choice.h).
#pragma once

#include <cstdint>

#include "modelling/bank_input_tables.h"
#include "modelling/kernel_choice.h"

namespace tulvo {

// One bank's maps and the values of its contexts for this bit.
struct BankMapArrays {
  std::uint16_t* probabilities;   // map i at 256 * i, 16-bit probabilities
  std::int32_t* lastIndices;      // 256 i + the last state of context i
  std::int32_t* lastEntries;      // 0..65535, the entry at lastIndices
  const std::int16_t* newStates;   // state codes, 0..1023
  const std::int16_t* runRecords;  // run records, count | byte << 8 (a 16-bit pattern)
  const BankInputTables* tables;
  std::int32_t runShift;     // 7 - the bit position of this bit
  std::uint32_t runPartial;  // twice the partial byte
  std::int32_t mapFirst = 0;  // the map of context 0 of the pass (probabilities at 256 * mapFirst)
};

// The run input of a context with run record word (see above).
inline std::int32_t bankRunInput(const BankInputTables& tables, std::int16_t record, std::int32_t runShift, std::uint32_t runPartial) {
  const auto word = static_cast<std::uint32_t>(static_cast<std::uint16_t>(record));
  const std::uint32_t d = (((word >> 8) + 256u) >> runShift) ^ runPartial;
  return tables.runInput[word & 255u][d < 2u ? d : 2u];
}

// Context count in the arrays' blocks: n rounded up to a whole block.
inline constexpr std::int32_t kBankMapBlock = 8;
constexpr std::int32_t bankMapBlocks(std::int32_t n) { return (n + kBankMapBlock - 1) & ~(kBankMapBlock - 1); }
// Entries after the last map: a variant that reads 32 bits at a 16-bit entry reads one past it.
inline constexpr std::int32_t kBankMapPadding = 2;

using BankMapKernel = void (*)(const BankMapArrays& maps, std::int32_t n, std::int32_t codedBit, std::int16_t* out);

void bankMapPassScalar(const BankMapArrays& maps, std::int32_t n, std::int32_t codedBit, std::int16_t* out);
#if defined(__x86_64__)
void bankMapPassAvx2(const BankMapArrays& maps, std::int32_t n, std::int32_t codedBit, std::int16_t* out);
void bankMapPassAvx512(const BankMapArrays& maps, std::int32_t n, std::int32_t codedBit, std::int16_t* out);
#endif

struct BankMapKernelSet {
  const char* name;
  BankMapKernel mapPass;
  KernelLevel level;  // the instruction set it needs
};

// Every variant built for this processor family, scalar first, for tests and benchmarks.
extern const BankMapKernelSet kBankMapKernelSets[];
extern const std::int32_t kBankMapKernelSetCount;

// The variant of the chosen kernel level (kernel_choice.h), fixed on the first call.
const BankMapKernelSet& activeBankMapKernels();

}  // namespace tulvo
