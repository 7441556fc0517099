// The scalar mixer kernels (the definition) and the choice of variant.
//
// The scalar loops are kept scalar on purpose: auto-vectorisation is switched off for them (a
// function attribute under GCC, a loop pragma under Clang), so that they stay an independent
// reference for the vector variants and the benchmarks measure a true one-lane loop.
#include "modelling/mixer_kernels.h"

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

TULVO_NO_VECTORIZE std::int32_t dotProductScalar(const std::int16_t* x, const std::int16_t* w, std::int32_t n) {
  const std::int32_t q = (n + 7) & ~7;
  std::uint32_t sum = 0;
  TULVO_SCALAR_LOOP
  for (std::int32_t i = 0; i < q; i += 2) {
    // Each product fits 32 bits; their sum may reach 2^31 and wraps like the packed multiply-add.
    const std::uint32_t pair = static_cast<std::uint32_t>(x[i] * w[i]) + static_cast<std::uint32_t>(x[i + 1] * w[i + 1]);
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(pair) >> 8);
  }
  return static_cast<std::int32_t>(sum);
}

TULVO_NO_VECTORIZE void trainWeightsScalar(const std::int16_t* x, std::int16_t* w, std::int32_t n, std::int32_t err) {
  const std::int32_t q = (n + 7) & ~7;
  const std::int32_t e = static_cast<std::int16_t>(err);
  TULVO_SCALAR_LOOP
  for (std::int32_t i = 0; i < q; ++i) {
    std::int32_t a = 2 * x[i];
    if (a > 32767) a = 32767;
    if (a < -32768) a = -32768;
    const std::int32_t b = (a * e) >> 16;  // -16384..16384
    const std::int32_t c = (b + 1) >> 1;
    std::int32_t v = w[i] + c;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    w[i] = static_cast<std::int16_t>(v);
  }
}

// The definition of the many-set forms: one set after another.
void dotProductsScalar(const std::int16_t* x, const std::int16_t* const* w, std::int32_t sets, std::int32_t n, std::int32_t* sums) {
  for (std::int32_t j = 0; j < sets; ++j) sums[j] = dotProductScalar(x, w[j], n);
}

void trainWeightSetsScalar(const std::int16_t* x, std::int16_t* const* w, std::int32_t sets, std::int32_t n, const std::int32_t* errs) {
  for (std::int32_t j = 0; j < sets; ++j) trainWeightsScalar(x, w[j], n, errs[j]);
}

// Constant-initialised, so it is valid before any other initialisation.
constinit const MixerKernelSet kMixerKernelSets[] = {
    {"scalar", dotProductScalar, trainWeightsScalar, dotProductsScalar, trainWeightSetsScalar, KernelLevel::kScalar},
#if defined(__x86_64__)
    {"sse2", dotProductSse2, trainWeightsSse2, dotProductsSse2, trainWeightSetsSse2, KernelLevel::kSse2},
    {"avx2", dotProductAvx2, trainWeightsAvx2, dotProductsAvx2, trainWeightSetsAvx2, KernelLevel::kAvx2},
    {"avx512", dotProductAvx512, trainWeightsAvx512, dotProductsAvx512, trainWeightSetsAvx512, KernelLevel::kAvx512},
#endif
};
constinit const std::int32_t kMixerKernelSetCount = sizeof kMixerKernelSets / sizeof kMixerKernelSets[0];

const MixerKernelSet& activeMixerKernels() {
  static const MixerKernelSet& chosen = chooseKernels(kMixerKernelSets, kMixerKernelSetCount);
  return chosen;
}

}  // namespace tulvo
