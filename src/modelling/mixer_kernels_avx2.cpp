// AVX2 mixer kernels: sixteen 16-bit lanes at a time, with one eight-lane step for a count that is
// a multiple of 8 but not of 16. Same operations as the SSE2 variant, so the same results as the
// scalar definition lane for lane. Loads are unaligned: a weight set starts on a 16-byte boundary
// only.
#if defined(__x86_64__)
#include <immintrin.h>

#include "modelling/mixer_kernels.h"

namespace tulvo {

std::int32_t dotProductAvx2(const std::int16_t* x, const std::int16_t* w, std::int32_t n) {
  const std::int32_t q = (n + 7) & ~7;
  __m256i sum0 = _mm256_setzero_si256();
  __m256i sum1 = _mm256_setzero_si256();
  std::int32_t i = 0;
  for (; i + 32 <= q; i += 32) {
    const __m256i p0 = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)));
    const __m256i p1 = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i + 16)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 16)));
    sum0 = _mm256_add_epi32(sum0, _mm256_srai_epi32(p0, 8));
    sum1 = _mm256_add_epi32(sum1, _mm256_srai_epi32(p1, 8));
  }
  if (i + 16 <= q) {
    const __m256i p0 = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)));
    sum0 = _mm256_add_epi32(sum0, _mm256_srai_epi32(p0, 8));
    i += 16;
  }
  sum0 = _mm256_add_epi32(sum0, sum1);
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(sum0), _mm256_extracti128_si256(sum0, 1));
  if (i < q) {
    const __m128i p = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    sum = _mm_add_epi32(sum, _mm_srai_epi32(p, 8));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

void trainWeightsAvx2(const std::int16_t* x, std::int16_t* w, std::int32_t n, std::int32_t err) {
  const std::int32_t q = (n + 7) & ~7;
  const __m256i e = _mm256_set1_epi16(static_cast<std::int16_t>(err));
  const __m256i one = _mm256_set1_epi16(1);
  std::int32_t i = 0;
  for (; i + 16 <= q; i += 16) {
    const __m256i xi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i wi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i));
    const __m256i b = _mm256_mulhi_epi16(_mm256_adds_epi16(xi, xi), e);
    const __m256i c = _mm256_srai_epi16(_mm256_adds_epi16(b, one), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + i), _mm256_adds_epi16(wi, c));
  }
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

}  // namespace tulvo

#endif  // defined(__x86_64__)
