// The mixer's two inner loops over packed signed 16-bit arrays, and their vector variants.
//
// dotProduct(x, w, n): q = n rounded up to 8; the sum over pairs k < q/2 of
//   (x[2k]*w[2k] + x[2k+1]*w[2k+1]) >> 8, the shift arithmetic and applied to each pair sum.
//   The pair sum is taken as a wrapping 32-bit value: only -32768*-32768 twice reaches 2^31, which
//   wraps to -2^31 exactly as the packed multiply-add instruction does. The total wraps too.
// trainWeights(x, w, n, err): e = err as signed 16 bits; for every i < q,
//   w[i] += ((sat16(2*x[i]) * e >> 16) + 1) >> 1, the add saturating to 16 bits.
//
// dotProducts(x, w, sets, n, sums) and trainWeightSets(x, w, sets, n, errs) do the same for up to
// kMaxWeightSets weight sets w[0..sets-1] over the same inputs, reading each input once: sums[j]
// is dotProduct(x, w[j], n), and w[j] is trained with errs[j] as trainWeights would. The sets
// must not overlap.
//
// All of them are part of the archive format: every variant must equal the scalar definition in every
// lane on every input. The arrays hold at least q elements. The scalar reference is always
// compiled (and kept scalar); the SSE2, AVX2 and AVX-512 variants sit in their own sources, are
// built only for x86-64, and the one a mixer uses is chosen once per process (kernel_choice.h).
#pragma once

#include <cstdint>

#include "modelling/kernel_choice.h"

namespace tulvo {

// The most weight sets the many-set kernels take in one pass.
inline constexpr std::int32_t kMaxWeightSets = 8;

using DotProductKernel = std::int32_t (*)(const std::int16_t* x, const std::int16_t* w, std::int32_t n);
using TrainWeightsKernel = void (*)(const std::int16_t* x, std::int16_t* w, std::int32_t n, std::int32_t err);
// The same for sets (1..kMaxWeightSets) weight sets at once, the inputs loaded once: sums[j] is
// dotProduct(x, w[j], n), and w[j] is trained with errs[j].
using DotProductsKernel = void (*)(const std::int16_t* x, const std::int16_t* const* w, std::int32_t sets, std::int32_t n,
                                   std::int32_t* sums);
using TrainWeightSetsKernel = void (*)(const std::int16_t* x, std::int16_t* const* w, std::int32_t sets, std::int32_t n,
                                       const std::int32_t* errs);

std::int32_t dotProductScalar(const std::int16_t* x, const std::int16_t* w, std::int32_t n);
void trainWeightsScalar(const std::int16_t* x, std::int16_t* w, std::int32_t n, std::int32_t err);
void dotProductsScalar(const std::int16_t* x, const std::int16_t* const* w, std::int32_t sets, std::int32_t n, std::int32_t* sums);
void trainWeightSetsScalar(const std::int16_t* x, std::int16_t* const* w, std::int32_t sets, std::int32_t n, const std::int32_t* errs);
#if defined(__x86_64__)
std::int32_t dotProductSse2(const std::int16_t* x, const std::int16_t* w, std::int32_t n);
void trainWeightsSse2(const std::int16_t* x, std::int16_t* w, std::int32_t n, std::int32_t err);
void dotProductsSse2(const std::int16_t* x, const std::int16_t* const* w, std::int32_t sets, std::int32_t n, std::int32_t* sums);
void trainWeightSetsSse2(const std::int16_t* x, std::int16_t* const* w, std::int32_t sets, std::int32_t n, const std::int32_t* errs);
std::int32_t dotProductAvx2(const std::int16_t* x, const std::int16_t* w, std::int32_t n);
void trainWeightsAvx2(const std::int16_t* x, std::int16_t* w, std::int32_t n, std::int32_t err);
void dotProductsAvx2(const std::int16_t* x, const std::int16_t* const* w, std::int32_t sets, std::int32_t n, std::int32_t* sums);
void trainWeightSetsAvx2(const std::int16_t* x, std::int16_t* const* w, std::int32_t sets, std::int32_t n, const std::int32_t* errs);
std::int32_t dotProductAvx512(const std::int16_t* x, const std::int16_t* w, std::int32_t n);
void trainWeightsAvx512(const std::int16_t* x, std::int16_t* w, std::int32_t n, std::int32_t err);
void dotProductsAvx512(const std::int16_t* x, const std::int16_t* const* w, std::int32_t sets, std::int32_t n, std::int32_t* sums);
void trainWeightSetsAvx512(const std::int16_t* x, std::int16_t* const* w, std::int32_t sets, std::int32_t n, const std::int32_t* errs);
#endif

// One kernel set with its name ("scalar", "sse2", "avx2", "avx512").
struct MixerKernelSet {
  const char* name;
  DotProductKernel dotProduct;
  TrainWeightsKernel trainWeights;
  DotProductsKernel dotProducts;
  TrainWeightSetsKernel trainWeightSets;
  KernelLevel level;  // the instruction set it needs
};

// Every variant built for this processor family, scalar first, for tests and benchmarks.
extern const MixerKernelSet kMixerKernelSets[];
extern const std::int32_t kMixerKernelSetCount;

// The variant of the chosen kernel level (kernel_choice.h), fixed on the first call.
const MixerKernelSet& activeMixerKernels();

}  // namespace tulvo
