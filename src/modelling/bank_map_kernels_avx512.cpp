// AVX-512 map pass: sixteen contexts at a time in the 32-bit lanes of a zmm, the same arithmetic
// as the scalar definition. As in the AVX2 variant, the new states' entries and their stretches
// come from gathers and the learning steps are stored lane by lane after the gather, so the lanes
// whose new entry is the last one take the learned value instead of the gathered one. The signed
// inputs come from the two one-sided bits as mask registers, and the six inputs of the sixteen
// contexts are interleaved into the mixer's order with two-source dword permutes: two inputs per
// 32-bit word, three words per context, a transpose of three vectors of sixteen words into 48.
//
// The easy thing to get wrong is the tail: the arrays hold whole blocks of eight contexts, not of
// sixteen, so every load, gather and store of a step is masked to the contexts below n. Masked
// lanes of a load or gather read nothing and masked lanes of a store write nothing, so the
// padding contexts of the last block keep their maps and arrays untouched and no access goes
// past the blocks of eight.
#if defined(__x86_64__)
// g++ 12's AVX-512 intrinsics fill their unused pass-through operand with a self-initialised
// "undefined" vector, which its own uninitialised-value warnings then report (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "modelling/bank_map_kernels.h"

namespace tulvo {

namespace {

// The gathers read 32 bits at a 16-bit entry, the entry and the one after it: the last map entry
// and the stretch of the largest probability (65535 >> 4) need one entry after them.
static_assert(kBankMapPadding >= 1, "a 32-bit read at the last map entry stays inside the maps");
static_assert(sizeof(BankInputTables::stretchQuarter) / sizeof(std::int16_t) >= (65535 >> 4) + 2,
              "a 32-bit read at the stretch of any entry stays inside the table");

constexpr std::int32_t kLanes = 16;

// Word j of output vector m is word g / 3 of pair vector g % 3, g = 16 m + j. One index serves
// both permutes: vpermt2d takes word g / 3 of pair 0 (bit 4 clear) or of pair 1 (bit 4 set), and
// the masked vpermd then puts word g / 3 (it reads bits 0..3 only) of pair 2 over the lanes of
// pair 2.
constexpr std::int32_t transposeIndex(std::int32_t m, std::int32_t j) {
  return (16 * m + j) / 3 + ((16 * m + j) % 3 == 1 ? 16 : 0);
}
constexpr __mmask16 transposeThirdPair(std::int32_t m) {
  std::uint32_t mask = 0;
  for (std::int32_t j = 0; j < 16; ++j) mask |= (16 * m + j) % 3 == 2 ? 1u << j : 0u;
  return static_cast<__mmask16>(mask);
}

template <std::int32_t kVector>
inline __m512i interleave(__m512i pair0, __m512i pair1, __m512i pair2) {
  const __m512i index = _mm512_setr_epi32(
      transposeIndex(kVector, 0), transposeIndex(kVector, 1), transposeIndex(kVector, 2), transposeIndex(kVector, 3),
      transposeIndex(kVector, 4), transposeIndex(kVector, 5), transposeIndex(kVector, 6), transposeIndex(kVector, 7),
      transposeIndex(kVector, 8), transposeIndex(kVector, 9), transposeIndex(kVector, 10), transposeIndex(kVector, 11),
      transposeIndex(kVector, 12), transposeIndex(kVector, 13), transposeIndex(kVector, 14), transposeIndex(kVector, 15));
  const __m512i firstTwo = _mm512_permutex2var_epi32(pair0, index, pair1);
  return _mm512_mask_permutexvar_epi32(firstTwo, transposeThirdPair(kVector), index, pair2);
}

// The output words of a step with `lanes` live contexts that fall into output vector m.
inline __mmask16 outputWords(std::int32_t lanes, std::int32_t m) {
  const std::int32_t words = 3 * lanes - 16 * m;
  return words >= 16 ? static_cast<__mmask16>(0xFFFF) : words <= 0 ? static_cast<__mmask16>(0) : static_cast<__mmask16>((1u << words) - 1);
}

// Contexts first..first+15, of which the first `lanes` (1..16, 16 when kFull) are below n: their
// inputs go to out, they learn and look up; the others are masked out of every memory access.
template <bool kFull>
inline void mapStep(const BankMapArrays& maps, std::int32_t first, std::int32_t lanes, __m512i target, std::int16_t* out) {
  const __mmask16 live = kFull ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << lanes) - 1);
  const __m512i laneIndex = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i codes = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(live, maps.newStates + first));
  const __m512i index = _mm512_add_epi32(_mm512_and_si512(codes, _mm512_set1_epi32(255)),
                                         _mm512_slli_epi32(_mm512_add_epi32(laneIndex, _mm512_set1_epi32(first)), 8));
  const __m512i lastIndex = _mm512_maskz_loadu_epi32(live, maps.lastIndices + first);
  const __m512i e = _mm512_maskz_loadu_epi32(live, maps.lastEntries + first);
  const __m512i learned = _mm512_add_epi32(e, _mm512_srai_epi32(_mm512_sub_epi32(target, e), 8));
  // A 32-bit read at a 16-bit entry: the entry is its low half.
  const __m512i gathered = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, index, maps.probabilities, 2);
  const __m512i entry = _mm512_mask_blend_epi32(_mm512_cmpeq_epi32_mask(index, lastIndex),
                                                _mm512_and_si512(gathered, _mm512_set1_epi32(0xFFFF)), learned);

  alignas(64) std::int32_t learnedLanes[kLanes];
  alignas(64) std::int32_t lastIndexLanes[kLanes];
  _mm512_store_si512(learnedLanes, learned);
  _mm512_store_si512(lastIndexLanes, lastIndex);
  const std::int32_t count = kFull ? kLanes : lanes;
  for (std::int32_t k = 0; k < count; ++k) maps.probabilities[lastIndexLanes[k]] = static_cast<std::uint16_t>(learnedLanes[k]);
  _mm512_mask_storeu_epi32(maps.lastIndices + first, live, index);
  _mm512_mask_storeu_epi32(maps.lastEntries + first, live, entry);

  const __m512i p = _mm512_srli_epi32(entry, 4);
  const __m512i stretched = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, p, maps.tables->stretchQuarter, 2);
  const __m512i st = _mm512_srai_epi32(_mm512_slli_epi32(stretched, 16), 16);
  const __m512i q = _mm512_srli_epi32(p, 4);
  const __m512i r = _mm512_sub_epi32(_mm512_set1_epi32(255), q);
  const __mmask16 noZeros = _mm512_test_epi32_mask(codes, _mm512_set1_epi32(0x100));
  const __mmask16 noOnes = _mm512_test_epi32_mask(codes, _mm512_set1_epi32(0x200));
  const __m512i run = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(live, maps.runInputs + first));
  const __m512i input2 = _mm512_sub_epi32(q, r);
  // (x & A) - (y & B) for the masks A, B: x where A, then y taken off where B.
  const __m512i st0 = _mm512_maskz_mov_epi32(noZeros, st);
  const __m512i input3 = _mm512_mask_sub_epi32(st0, noOnes, st0, st);
  const __m512i q0 = _mm512_maskz_mov_epi32(noZeros, q);
  const __m512i input4 = _mm512_mask_sub_epi32(q0, noOnes, q0, r);
  const __m512i q1 = _mm512_maskz_mov_epi32(noOnes, q);
  const __m512i input5 = _mm512_mask_sub_epi32(q1, noZeros, q1, r);
  // Each context's inputs as three words: (run, st), (q - r, input 3), (input 4, input 5), the
  // earlier input in the low half.
  const __mmask32 highHalves = 0xAAAAAAAAu;
  const __m512i pair0 = _mm512_mask_blend_epi16(highHalves, run, _mm512_slli_epi32(st, 16));
  const __m512i pair1 = _mm512_mask_blend_epi16(highHalves, input2, _mm512_slli_epi32(input3, 16));
  const __m512i pair2 = _mm512_mask_blend_epi16(highHalves, input4, _mm512_slli_epi32(input5, 16));
  if (kFull) {
    _mm512_storeu_si512(out, interleave<0>(pair0, pair1, pair2));
    _mm512_storeu_si512(out + 32, interleave<1>(pair0, pair1, pair2));
    _mm512_storeu_si512(out + 64, interleave<2>(pair0, pair1, pair2));
  } else {
    _mm512_mask_storeu_epi32(out, outputWords(lanes, 0), interleave<0>(pair0, pair1, pair2));
    _mm512_mask_storeu_epi32(out + 32, outputWords(lanes, 1), interleave<1>(pair0, pair1, pair2));
    _mm512_mask_storeu_epi32(out + 64, outputWords(lanes, 2), interleave<2>(pair0, pair1, pair2));
  }
}

}  // namespace

void bankMapPassAvx512(const BankMapArrays& maps, std::int32_t n, std::int32_t codedBit, std::int16_t* out) {
  const __m512i target = _mm512_set1_epi32((codedBit << 16) + 128);
  std::int32_t first = 0;
  for (; first + kLanes <= n; first += kLanes) mapStep<true>(maps, first, kLanes, target, out + 6 * first);
  if (first < n) mapStep<false>(maps, first, n - first, target, out + 6 * first);
}

}  // namespace tulvo

#endif  // defined(__x86_64__)
