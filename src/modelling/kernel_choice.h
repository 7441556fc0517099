// What the vector kernel tables of the modelling primitives share: the processor checks their
// entries point to, and the choice of the widest entry the processor supports.
//
// A kernel table is an array of sets, scalar first and wider ones after, each with a
// `bool (*supported)()`; widestSupported returns the last entry whose check passes.
#pragma once

#include <cstdint>

namespace tulvo {

// The check of entries that every processor of the family runs (scalar, and SSE2 on x86-64).
inline bool alwaysSupported() { return true; }

#if defined(__x86_64__)
inline bool avx2Supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

template <class KernelSet>
const KernelSet& widestSupported(const KernelSet* sets, std::int32_t count) {
  const KernelSet* chosen = &sets[0];
  for (std::int32_t i = 0; i < count; ++i) {
    if (sets[i].supported()) chosen = &sets[i];
  }
  return *chosen;
}

}  // namespace tulvo
