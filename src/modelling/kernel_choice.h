// The one place that chooses the vector kernels of the modelling primitives: the processor
// checks, the developer override TULVO_KERNELS, and the pick from a kernel table.
//
// Kernel sets are ordered scalar < sse2 < avx2 < avx512; each wider set needs the narrower
// ones (an AVX-512 processor has AVX2). A kernel table is an array of entries, scalar first and
// wider ones after, each with a KernelLevel; chooseKernels returns the widest entry not wider
// than the chosen level, so a table without an entry of that level (the map pass has no SSE2
// variant) runs its next narrower one.
//
// The chosen level is the widest the processor supports, or the one TULVO_KERNELS names
// (scalar, sse2, avx2 or avx512), read once per process. Every level gives the same archives;
// the override exists so that the golden archives can run through every variant. The program
// refuses to start when the variable names an unknown set or one the processor lacks
// (kernelOverrideProblem); the tables never run a set the processor lacks, whatever the
// variable says.
#pragma once

#include <cstdint>

namespace tulvo {

enum class KernelLevel : std::int32_t { kScalar = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3 };

// "scalar", "sse2", "avx2", "avx512".
const char* kernelLevelName(KernelLevel level);
// Whether this processor (and its operating system) can run the set. The AVX-512 kernels use
// the F, BW, DQ and VL parts.
bool kernelLevelSupported(KernelLevel level);
// The widest supported level.
KernelLevel widestKernelLevel();
// What the kernel tables use: TULVO_KERNELS's level when it names a supported set, otherwise
// the widest supported one. Read on the first call, constant from then on.
KernelLevel chosenKernelLevel();
// Null when TULVO_KERNELS is unset or names a supported set; otherwise why it is refused (a
// fixed message that does not repeat the variable's value).
const char* kernelOverrideProblem();

template <class KernelSet>
const KernelSet& chooseKernels(const KernelSet* sets, std::int32_t count, KernelLevel level) {
  const KernelSet* chosen = &sets[0];
  for (std::int32_t i = 0; i < count; ++i) {
    if (sets[i].level <= level) chosen = &sets[i];
  }
  return *chosen;
}

template <class KernelSet>
const KernelSet& chooseKernels(const KernelSet* sets, std::int32_t count) {
  return chooseKernels(sets, count, chosenKernelLevel());
}

}  // namespace tulvo
