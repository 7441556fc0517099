// AVX-512 mixer kernels: thirty-two 16-bit lanes at a time, then the last 8, 16 or 24 lanes of a
// count in 16- and 8-lane steps. The same operations as the SSE2 and AVX2 variants, so the same
// results as the scalar definition lane for lane. The many-set forms load each block of inputs
// once for all the sets (one sum register per set).
#if defined(__x86_64__)
// g++ 12's AVX-512 intrinsics fill their unused pass-through operand with a self-initialised
// "undefined" vector, which its own uninitialised-value warnings then report (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "modelling/mixer_kernels.h"

namespace tulvo {

namespace {

// The sixteen 32-bit lanes added (wrapping), folded by halves.
inline std::int32_t horizontalSum(__m512i v) {
  const __m256i half = _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

template <int kSets>
void dotProductsFixed(const std::int16_t* x, const std::int16_t* const* w, std::int32_t q, std::int32_t* out) {
  __m512i sums[kSets];
  for (int j = 0; j < kSets; ++j) sums[j] = _mm512_setzero_si512();
  std::int32_t i = 0;
  for (; i + 32 <= q; i += 32) {
    const __m512i xi = _mm512_loadu_si512(x + i);
    for (int j = 0; j < kSets; ++j) {
      sums[j] = _mm512_add_epi32(sums[j], _mm512_srai_epi32(_mm512_madd_epi16(xi, _mm512_loadu_si512(w[j] + i)), 8));
    }
  }
  // The last 8, 16 or 24 lanes in a 16-lane and an 8-lane step, added into the low lanes.
  if (i + 16 <= q) {
    const __m256i xi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    for (int j = 0; j < kSets; ++j) {
      const __m256i p = _mm256_srai_epi32(_mm256_madd_epi16(xi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[j] + i))), 8);
      sums[j] = _mm512_add_epi32(sums[j], _mm512_zextsi256_si512(p));
    }
    i += 16;
  }
  if (i < q) {
    const __m128i xi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    for (int j = 0; j < kSets; ++j) {
      const __m128i p = _mm_srai_epi32(_mm_madd_epi16(xi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[j] + i))), 8);
      sums[j] = _mm512_add_epi32(sums[j], _mm512_zextsi128_si512(p));
    }
  }
  for (int j = 0; j < kSets; ++j) out[j] = horizontalSum(sums[j]);
}

template <int kSets>
void trainWeightSetsFixed(const std::int16_t* x, std::int16_t* const* sets, std::int32_t q, const std::int32_t* errs) {
  __m512i e[kSets];
  // The sets' addresses in locals: the vector stores may alias anything, so the caller's array
  // would be read again after every store.
  std::int16_t* w[kSets];
  for (int j = 0; j < kSets; ++j) {
    e[j] = _mm512_set1_epi16(static_cast<std::int16_t>(errs[j]));
    w[j] = sets[j];
  }
  const __m512i one = _mm512_set1_epi16(1);
  std::int32_t i = 0;
  for (; i + 32 <= q; i += 32) {
    const __m512i xi = _mm512_loadu_si512(x + i);
    const __m512i x2 = _mm512_adds_epi16(xi, xi);
    for (int j = 0; j < kSets; ++j) {
      const __m512i c = _mm512_srai_epi16(_mm512_adds_epi16(_mm512_mulhi_epi16(x2, e[j]), one), 1);
      _mm512_storeu_si512(w[j] + i, _mm512_adds_epi16(_mm512_loadu_si512(w[j] + i), c));
    }
  }
  // The last 8, 16 or 24 lanes in a 16-lane and an 8-lane step (no masked stores: they are slow
  // on some processors).
  if (i + 16 <= q) {
    const __m256i xi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i x2 = _mm256_adds_epi16(xi, xi);
    for (int j = 0; j < kSets; ++j) {
      __m256i* const wj = reinterpret_cast<__m256i*>(w[j] + i);
      const __m256i c = _mm256_srai_epi16(
          _mm256_adds_epi16(_mm256_mulhi_epi16(x2, _mm512_castsi512_si256(e[j])), _mm512_castsi512_si256(one)), 1);
      _mm256_storeu_si256(wj, _mm256_adds_epi16(_mm256_loadu_si256(wj), c));
    }
    i += 16;
  }
  if (i < q) {
    const __m128i xi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i x2 = _mm_adds_epi16(xi, xi);
    for (int j = 0; j < kSets; ++j) {
      __m128i* const wj = reinterpret_cast<__m128i*>(w[j] + i);
      const __m128i c =
          _mm_srai_epi16(_mm_adds_epi16(_mm_mulhi_epi16(x2, _mm512_castsi512_si128(e[j])), _mm512_castsi512_si128(one)), 1);
      _mm_storeu_si128(wj, _mm_adds_epi16(_mm_loadu_si128(wj), c));
    }
  }
}

}  // namespace

std::int32_t dotProductAvx512(const std::int16_t* x, const std::int16_t* w, std::int32_t n) {
  std::int32_t sum;
  dotProductsFixed<1>(x, &w, (n + 7) & ~7, &sum);
  return sum;
}

void trainWeightsAvx512(const std::int16_t* x, std::int16_t* w, std::int32_t n, std::int32_t err) {
  trainWeightSetsFixed<1>(x, &w, (n + 7) & ~7, &err);
}

void dotProductsAvx512(const std::int16_t* x, const std::int16_t* const* w, std::int32_t sets, std::int32_t n, std::int32_t* sums) {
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

void trainWeightSetsAvx512(const std::int16_t* x, std::int16_t* const* w, std::int32_t sets, std::int32_t n, const std::int32_t* errs) {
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
