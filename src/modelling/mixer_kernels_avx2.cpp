// AVX2 mixer kernels: sixteen 16-bit lanes at a time, with one eight-lane step for a count that is
// a multiple of 8 but not of 16. Same operations as the SSE2 variant, so the same results as the
// scalar definition lane for lane. Loads are unaligned: a weight set starts on a 16-byte boundary
// only. The many-set forms load each block of inputs once for all the sets (one sum register per
// set, at most 8 sets: 8 sums, the inputs and a product fit the 16 registers).
#if defined(__x86_64__)
#include <immintrin.h>

#include "modelling/mixer_kernels.h"

namespace tulvo {

// Two accumulators take sixteen lanes each per turn, then the rest goes in one 16-lane and one
// 8-lane step. The 32-bit adds wrap, so the order of adding doesn't matter and the split sums give
// the scalar total. With n = 0 no load happens and the result is 0.
std::int32_t dotProductAvx2(const std::int16_t* x, const std::int16_t* w, std::int32_t n) {
  // n = 20 gives q = 24, so x and w must be readable up to the rounded count, and the elements
  // past n take part in the sum.
  const std::int32_t q = (n + 7) & ~7;
  __m256i sum0 = _mm256_setzero_si256();
  __m256i sum1 = _mm256_setzero_si256();
  std::int32_t i = 0;
  for (; i + 32 <= q; i += 32) {
    const __m256i p0 = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)));
    const __m256i p1 = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i + 16)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 16)));
    // The shift comes before the add, pair by pair. Two pair sums of 255 give 0 + 0 = 0, while
    // shifting their total of 510 would give 1.
    sum0 = _mm256_add_epi32(sum0, _mm256_srai_epi32(p0, 8));
    sum1 = _mm256_add_epi32(sum1, _mm256_srai_epi32(p1, 8));
  }
  // At most 24 lanes are left here and q is a multiple of 8, so a single 16-lane step leaves
  // either nothing or exactly eight lanes.
  if (i + 16 <= q) {
    const __m256i p0 = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)));
    sum0 = _mm256_add_epi32(sum0, _mm256_srai_epi32(p0, 8));
    i += 16;
  }
  sum0 = _mm256_add_epi32(sum0, sum1);
  // Folding eight partial sums to four matches the width of the 8-lane step below, which yields
  // four pair sums.
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(sum0), _mm256_extracti128_si256(sum0, 1));
  if (i < q) {
    const __m128i p = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    sum = _mm_add_epi32(sum, _mm_srai_epi32(p, 8));
  }
  // Adds the swapped 64-bit halves, then the swapped neighbours, so that lane 0 holds the total of
  // all four.
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

void trainWeightsAvx2(const std::int16_t* x, std::int16_t* w, std::int32_t n, std::int32_t err) {
  const std::int32_t q = (n + 7) & ~7;
  // Only the low 16 bits of err count, read as signed: 65537 acts as 1.
  const __m256i e = _mm256_set1_epi16(static_cast<std::int16_t>(err));
  const __m256i one = _mm256_set1_epi16(1);
  std::int32_t i = 0;
  for (; i + 16 <= q; i += 16) {
    const __m256i xi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i wi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i));
    // The doubling saturates, so an input of 20000 becomes 32767 instead of wrapping negative.
    // With x = 1000 and e = 3000 the high half is 6000000 >> 16 = 91.
    const __m256i b = _mm256_mulhi_epi16(_mm256_adds_epi16(xi, xi), e);
    // Halves with rounding: 91 becomes 46 and -3 becomes -1. b stays within -16384..16384, so
    // adding one never saturates here.
    const __m256i c = _mm256_srai_epi16(_mm256_adds_epi16(b, one), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + i), _mm256_adds_epi16(wi, c));
  }
  // Eight lanes remain. All lanes of e and one are equal, so their low halves serve as the 128-bit
  // constants.
  if (i < q) {
    const __m128i e8 = _mm256_castsi256_si128(e);
    const __m128i one8 = _mm256_castsi256_si128(one);
    const __m128i xi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i wi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    const __m128i b = _mm_mulhi_epi16(_mm_adds_epi16(xi, xi), e8);
    const __m128i c = _mm_srai_epi16(_mm_adds_epi16(b, one8), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), _mm_adds_epi16(wi, c));
  }
}

namespace {

// The two halves of v added: four 32-bit partial sums.
inline __m128i foldHalves(__m256i v) { return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }

// Expects the four partial sums that foldHalves leaves, with the 8-lane tail already added; the
// adds wrap.
inline std::int32_t horizontalSum(__m128i sum) {
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

// The set count is a template argument, so the loops over j have a constant length that the
// compiler can unroll. q must already be rounded up to a multiple of 8.
template <int kSets>
void dotProductsFixed(const std::int16_t* x, const std::int16_t* const* w, std::int32_t q, std::int32_t* out) {
  __m256i sums[kSets];
  for (int j = 0; j < kSets; ++j) sums[j] = _mm256_setzero_si256();
  std::int32_t i = 0;
  for (; i + 16 <= q; i += 16) {
    const __m256i xi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    for (int j = 0; j < kSets; ++j) {
      const __m256i p = _mm256_madd_epi16(xi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[j] + i)));
      sums[j] = _mm256_add_epi32(sums[j], _mm256_srai_epi32(p, 8));
    }
  }
  // i stands at the same place for all sets, since the block loop finished them together; each set
  // then adds its own tail, if there is one, before its sum is written.
  for (int j = 0; j < kSets; ++j) {
    __m128i sum = foldHalves(sums[j]);
    if (i < q) {
      const __m128i p = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[j] + i)));
      sum = _mm_add_epi32(sum, _mm_srai_epi32(p, 8));
    }
    out[j] = horizontalSum(sum);
  }
}

// Each block is trained for all sets before the next one is loaded. Overlapping sets would
// therefore read weights already changed by an earlier set in the same block, unlike training one
// set after another.
template <int kSets>
void trainWeightSetsFixed(const std::int16_t* x, std::int16_t* const* sets, std::int32_t q, const std::int32_t* errs) {
  __m256i e[kSets];
  // The sets' addresses in locals: the vector stores may alias anything, so the caller's array
  // would be read again after every store.
  std::int16_t* w[kSets];
  for (int j = 0; j < kSets; ++j) {
    e[j] = _mm256_set1_epi16(static_cast<std::int16_t>(errs[j]));
    w[j] = sets[j];
  }
  const __m256i one = _mm256_set1_epi16(1);
  std::int32_t i = 0;
  for (; i + 16 <= q; i += 16) {
    const __m256i xi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    // The doubled inputs don't depend on the set, so they are computed once per block; only the
    // product with e[j] differs.
    const __m256i x2 = _mm256_adds_epi16(xi, xi);
    for (int j = 0; j < kSets; ++j) {
      __m256i* const wj = reinterpret_cast<__m256i*>(w[j] + i);
      const __m256i c = _mm256_srai_epi16(_mm256_adds_epi16(_mm256_mulhi_epi16(x2, e[j]), one), 1);
      _mm256_storeu_si256(wj, _mm256_adds_epi16(_mm256_loadu_si256(wj), c));
    }
  }
  if (i < q) {
    const __m128i xi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i x2 = _mm_adds_epi16(xi, xi);
    for (int j = 0; j < kSets; ++j) {
      __m128i* const wj = reinterpret_cast<__m128i*>(w[j] + i);
      const __m128i c = _mm_srai_epi16(_mm_adds_epi16(_mm_mulhi_epi16(x2, _mm256_castsi256_si128(e[j])), _mm256_castsi256_si128(one)), 1);
      _mm_storeu_si128(wj, _mm_adds_epi16(_mm_loadu_si128(wj), c));
    }
  }
}

}  // namespace

// Turns the run-time set count into a fixed one. The default case stands for 8 sets and reads
// eight pointers, so sets must be within 0..8. With 0 sets, sums is left unwritten.
void dotProductsAvx2(const std::int16_t* x, const std::int16_t* const* w, std::int32_t sets, std::int32_t n, std::int32_t* sums) {
  const std::int32_t q = (n + 7) & ~7;
  switch (sets) {
    case 0: return;
    case 1: return dotProductsFixed<1>(x, w, q, sums);
    case 2: return dotProductsFixed<2>(x, w, q, sums);
    case 3: return dotProductsFixed<3>(x, w, q, sums);
    case 4: return dotProductsFixed<4>(x, w, q, sums);
    case 5: return dotProductsFixed<5>(x, w, q, sums);
    case 6: return dotProductsFixed<6>(x, w, q, sums);
    case 7: return dotProductsFixed<7>(x, w, q, sums);
    default: return dotProductsFixed<8>(x, w, q, sums);
  }
}

// Same dispatch as dotProductsAvx2, with the same range for sets; the default case reads eight
// pointers and eight errors.
void trainWeightSetsAvx2(const std::int16_t* x, std::int16_t* const* w, std::int32_t sets, std::int32_t n, const std::int32_t* errs) {
  const std::int32_t q = (n + 7) & ~7;
  switch (sets) {
    case 0: return;
    case 1: return trainWeightSetsFixed<1>(x, w, q, errs);
    case 2: return trainWeightSetsFixed<2>(x, w, q, errs);
    case 3: return trainWeightSetsFixed<3>(x, w, q, errs);
    case 4: return trainWeightSetsFixed<4>(x, w, q, errs);
    case 5: return trainWeightSetsFixed<5>(x, w, q, errs);
    case 6: return trainWeightSetsFixed<6>(x, w, q, errs);
    case 7: return trainWeightSetsFixed<7>(x, w, q, errs);
    default: return trainWeightSetsFixed<8>(x, w, q, errs);
  }
}

}  // namespace tulvo

#endif  // defined(__x86_64__)
