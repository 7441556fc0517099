// SSE2 mixer kernels: eight 16-bit lanes at a time. Equal to the scalar definition lane for lane:
// _mm_madd_epi16 forms the wrapping 32-bit pair sums, each shifted by 8 before the add; training
// uses only saturating 16-bit adds and the high half of the 16x16 product.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "modelling/mixer_kernels.h"

namespace tulvo {

std::int32_t dotProductSse2(const std::int16_t* x, const std::int16_t* w, std::int32_t n) {
  const std::int32_t q = (n + 7) & ~7;
  __m128i sum0 = _mm_setzero_si128();
  __m128i sum1 = _mm_setzero_si128();
  std::int32_t i = 0;
  for (; i + 16 <= q; i += 16) {
    const __m128i p0 = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    const __m128i p1 = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 8)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 8)));
    sum0 = _mm_add_epi32(sum0, _mm_srai_epi32(p0, 8));
    sum1 = _mm_add_epi32(sum1, _mm_srai_epi32(p1, 8));
  }
  if (i < q) {
    const __m128i p0 = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    sum0 = _mm_add_epi32(sum0, _mm_srai_epi32(p0, 8));
  }
  __m128i sum = _mm_add_epi32(sum0, sum1);
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

void trainWeightsSse2(const std::int16_t* x, std::int16_t* w, std::int32_t n, std::int32_t err) {
  const std::int32_t q = (n + 7) & ~7;
  const __m128i e = _mm_set1_epi16(static_cast<std::int16_t>(err));
  const __m128i one = _mm_set1_epi16(1);
  for (std::int32_t i = 0; i < q; i += 8) {
    const __m128i xi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i wi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    const __m128i b = _mm_mulhi_epi16(_mm_adds_epi16(xi, xi), e);
    const __m128i c = _mm_srai_epi16(_mm_adds_epi16(b, one), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), _mm_adds_epi16(wi, c));
  }
}

// The many-set forms: SSE2 has too few registers to keep up to eight sums and the inputs
// together, so the sets run one after another.
void dotProductsSse2(const std::int16_t* x, const std::int16_t* const* w, std::int32_t sets, std::int32_t n, std::int32_t* sums) {
  for (std::int32_t j = 0; j < sets; ++j) sums[j] = dotProductSse2(x, w[j], n);
}

void trainWeightSetsSse2(const std::int16_t* x, std::int16_t* const* w, std::int32_t sets, std::int32_t n, const std::int32_t* errs) {
  for (std::int32_t j = 0; j < sets; ++j) trainWeightsSse2(x, w[j], n, errs[j]);
}

}  // namespace tulvo

#endif  // defined(__x86_64__)
