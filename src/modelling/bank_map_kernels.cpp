// The scalar map pass (the definition) and the choice of variant. The loop is kept scalar on
// purpose (no auto-vectorisation), so that it stays an independent reference for the vector
// variants.
#include "modelling/bank_map_kernels.h"

#include "modelling/kernel_choice.h"

namespace tulvo {

#if defined(__clang__)
#define TULVO_NO_VECTORIZE
#define TULVO_SCALAR_LOOP _Pragma("clang loop vectorize(disable) interleave(disable)")
#elif defined(__GNUC__)
#define TULVO_NO_VECTORIZE __attribute__((optimize("no-tree-vectorize")))
#define TULVO_SCALAR_LOOP
#else
#define TULVO_NO_VECTORIZE
#define TULVO_SCALAR_LOOP
#endif

TULVO_NO_VECTORIZE void bankMapPassScalar(const BankMapArrays& maps, std::int32_t n, std::int32_t codedBit, std::int16_t* out) {
  const std::int32_t target = (codedBit << 16) + 128;
  std::uint16_t* const probabilities = maps.probabilities;
  const BankInputTables& tables = *maps.tables;
  TULVO_SCALAR_LOOP
  for (std::int32_t i = 0; i < n; ++i, out += 6) {
    const std::int32_t code = maps.newStates[i];
    const std::int32_t index = 256 * (maps.mapFirst + i) + (code & 255);
    std::int32_t e = maps.lastEntries[i];
    e += (target - e) >> 8;
    probabilities[maps.lastIndices[i]] = static_cast<std::uint16_t>(e);
    const std::int32_t entry = probabilities[index];  // e itself when the state is the last one
    maps.lastIndices[i] = index;
    maps.lastEntries[i] = entry;
    const std::int32_t p = entry >> 4;
    const std::int32_t st = tables.stretchQuarter[p];
    const std::int32_t q = p >> 4;
    const std::int32_t r = 255 - q;
    const std::int32_t noZeros = -((code >> 8) & 1);  // 0 or -1
    const std::int32_t noOnes = -((code >> 9) & 1);
    out[0] = static_cast<std::int16_t>(bankRunInput(tables, maps.runRecords[i], maps.runShift, maps.runPartial));
    out[1] = static_cast<std::int16_t>(st);
    out[2] = static_cast<std::int16_t>(q - r);
    out[3] = static_cast<std::int16_t>((st & noZeros) - (st & noOnes));
    out[4] = static_cast<std::int16_t>((q & noZeros) - (r & noOnes));
    out[5] = static_cast<std::int16_t>((q & noOnes) - (r & noZeros));
  }
}

// Constant-initialised, so it is valid before any other initialisation.
constinit const BankMapKernelSet kBankMapKernelSets[] = {
    {"scalar", bankMapPassScalar, KernelLevel::kScalar},
#if defined(__x86_64__)
    {"avx2", bankMapPassAvx2, KernelLevel::kAvx2},
    {"avx512", bankMapPassAvx512, KernelLevel::kAvx512},
#endif
};
constinit const std::int32_t kBankMapKernelSetCount = sizeof kBankMapKernelSets / sizeof kBankMapKernelSets[0];

const BankMapKernelSet& activeBankMapKernels() {
  static const BankMapKernelSet& chosen = chooseKernels(kBankMapKernelSets, kBankMapKernelSetCount);
  return chosen;
}

}  // namespace tulvo
