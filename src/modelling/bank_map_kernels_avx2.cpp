// AVX2 map pass: eight contexts at a time in 32-bit lanes, the same arithmetic as the scalar
// definition. The new states' entries and their stretches come from gathers; the learning steps
// are stored lane by lane after the gather, which is why the lanes whose new entry is the last
// one take the learned value instead of the gathered one. The six inputs of the eight contexts
// are then interleaved into the mixer's order: two inputs per 32-bit word, three words per
// context, a transpose of three vectors of eight words into twenty-four.
#if defined(__x86_64__)
#include <immintrin.h>

#include "modelling/bank_map_kernels.h"

namespace tulvo {

namespace {

// The gathers read 32 bits at a 16-bit entry, the entry and the one after it: the last map entry
// and the stretch of the largest probability (65535 >> 4) need one entry after them.
static_assert(kBankMapPadding >= 1, "a 32-bit read at the last map entry stays inside the maps");
static_assert(sizeof(BankInputTables::stretchQuarter) / sizeof(std::int16_t) >= (65535 >> 4) + 2,
              "a 32-bit read at the stretch of any entry stays inside the table");

// Word j of output vector m is word (8m + j) / 3 of pair vector (8m + j) % 3; the permutations
// bring those words into place and the blends pick the vector.
constexpr std::int32_t transposeSource(std::int32_t m, std::int32_t j, std::int32_t pair) {
  return (8 * m + j) % 3 == pair ? (8 * m + j) / 3 : 0;
}
constexpr std::int32_t transposeBlend(std::int32_t m, std::int32_t pair) {
  std::int32_t mask = 0;
  for (std::int32_t j = 0; j < 8; ++j) mask |= (8 * m + j) % 3 == pair ? 1 << j : 0;
  return mask;
}

template <std::int32_t kVector>
inline __m256i interleave(__m256i first, __m256i second, __m256i third) {
  const __m256i a = _mm256_permutevar8x32_epi32(
      first, _mm256_setr_epi32(transposeSource(kVector, 0, 0), transposeSource(kVector, 1, 0), transposeSource(kVector, 2, 0),
                               transposeSource(kVector, 3, 0), transposeSource(kVector, 4, 0), transposeSource(kVector, 5, 0),
                               transposeSource(kVector, 6, 0), transposeSource(kVector, 7, 0)));
  const __m256i b = _mm256_permutevar8x32_epi32(
      second, _mm256_setr_epi32(transposeSource(kVector, 0, 1), transposeSource(kVector, 1, 1), transposeSource(kVector, 2, 1),
                                transposeSource(kVector, 3, 1), transposeSource(kVector, 4, 1), transposeSource(kVector, 5, 1),
                                transposeSource(kVector, 6, 1), transposeSource(kVector, 7, 1)));
  const __m256i c = _mm256_permutevar8x32_epi32(
      third, _mm256_setr_epi32(transposeSource(kVector, 0, 2), transposeSource(kVector, 1, 2), transposeSource(kVector, 2, 2),
                               transposeSource(kVector, 3, 2), transposeSource(kVector, 4, 2), transposeSource(kVector, 5, 2),
                               transposeSource(kVector, 6, 2), transposeSource(kVector, 7, 2)));
  // The blend masks are immediates: made constants here, so that an unoptimised build, whose
  // intrinsics take their arguments as written, has them too.
  constexpr std::int32_t kSecondPair = transposeBlend(kVector, 1);
  constexpr std::int32_t kThirdPair = transposeBlend(kVector, 2);
  return _mm256_blend_epi32(_mm256_blend_epi32(a, b, kSecondPair), c, kThirdPair);
}

// Contexts first..first+7: their 48 inputs go to out, and the lanes below n learn and look up.
// The lanes from n on (the padding of the last block) compute too, but store back their old
// arrays and, where the learning step goes, their old entry, which by the arrays' invariant is
// the value already there.
inline void mapBlock(const BankMapArrays& maps, std::int32_t first, std::int32_t n, __m256i target, std::int16_t* out) {
  const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - first), laneIndex);
  const __m256i codes = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(maps.newStates + first)));
  const __m256i index = _mm256_add_epi32(_mm256_and_si256(codes, _mm256_set1_epi32(255)),
                                         _mm256_slli_epi32(_mm256_add_epi32(laneIndex, _mm256_set1_epi32(maps.mapFirst + first)), 8));
  const __m256i lastIndex = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(maps.lastIndices + first));
  const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(maps.lastEntries + first));
  const __m256i learned = _mm256_blendv_epi8(e, _mm256_add_epi32(e, _mm256_srai_epi32(_mm256_sub_epi32(target, e), 8)), live);
  // A 32-bit read at a 16-bit entry: the entry is its low half.
  const __m256i gathered = _mm256_i32gather_epi32(reinterpret_cast<const int*>(maps.probabilities), index, 2);
  const __m256i entry = _mm256_blendv_epi8(_mm256_and_si256(gathered, _mm256_set1_epi32(0xFFFF)), learned,
                                           _mm256_cmpeq_epi32(index, lastIndex));

  alignas(32) std::int32_t learnedLanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(learnedLanes), learned);
  for (std::int32_t k = 0; k < 8; ++k) maps.probabilities[maps.lastIndices[first + k]] = static_cast<std::uint16_t>(learnedLanes[k]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(maps.lastIndices + first), _mm256_blendv_epi8(lastIndex, index, live));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(maps.lastEntries + first), _mm256_blendv_epi8(e, entry, live));

  const __m256i p = _mm256_srli_epi32(entry, 4);
  const __m256i stretched = _mm256_i32gather_epi32(reinterpret_cast<const int*>(maps.tables->stretchQuarter), p, 2);
  const __m256i st = _mm256_srai_epi32(_mm256_slli_epi32(stretched, 16), 16);
  const __m256i q = _mm256_srli_epi32(p, 4);
  const __m256i r = _mm256_sub_epi32(_mm256_set1_epi32(255), q);
  const __m256i noZeros = _mm256_srai_epi32(_mm256_slli_epi32(codes, 23), 31);
  const __m256i noOnes = _mm256_srai_epi32(_mm256_slli_epi32(codes, 22), 31);
  // The run inputs (bankRunInput), each in the low half of its lane: the table read 32 bits at a
  // 16-bit entry (index at most 4 * 255 + 2, so the read stays in the table).
  const __m256i words = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(maps.runRecords + first)));
  const __m256i followed = _mm256_srl_epi32(_mm256_add_epi32(_mm256_srli_epi32(words, 8), _mm256_set1_epi32(256)), _mm_cvtsi32_si128(maps.runShift));
  const __m256i agreement = _mm256_xor_si256(followed, _mm256_set1_epi32(static_cast<int>(maps.runPartial)));
  const __m256i runIndex = _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(words, _mm256_set1_epi32(255)), 2),
                                            _mm256_min_epu32(agreement, _mm256_set1_epi32(2)));
  const __m256i run = _mm256_i32gather_epi32(reinterpret_cast<const int*>(&maps.tables->runInput[0][0]), runIndex, 2);
  const __m256i input2 = _mm256_sub_epi32(q, r);
  const __m256i input3 = _mm256_sub_epi32(_mm256_and_si256(st, noZeros), _mm256_and_si256(st, noOnes));
  const __m256i input4 = _mm256_sub_epi32(_mm256_and_si256(q, noZeros), _mm256_and_si256(r, noOnes));
  const __m256i input5 = _mm256_sub_epi32(_mm256_and_si256(q, noOnes), _mm256_and_si256(r, noZeros));
  // Each context's inputs as three words: (run, st), (q - r, input 3), (input 4, input 5), the
  // earlier input in the low half.
  const __m256i pair0 = _mm256_blend_epi16(run, _mm256_slli_epi32(st, 16), 0xAA);
  const __m256i pair1 = _mm256_blend_epi16(input2, _mm256_slli_epi32(input3, 16), 0xAA);
  const __m256i pair2 = _mm256_blend_epi16(input4, _mm256_slli_epi32(input5, 16), 0xAA);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), interleave<0>(pair0, pair1, pair2));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), interleave<1>(pair0, pair1, pair2));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), interleave<2>(pair0, pair1, pair2));
}

}  // namespace

void bankMapPassAvx2(const BankMapArrays& arrays, std::int32_t n, std::int32_t codedBit, std::int16_t* out) {
  // A copy in locals: the vector stores may alias anything, so the caller's fields would be read
  // again after every store.
  const BankMapArrays maps = arrays;
  const __m256i target = _mm256_set1_epi32((codedBit << 16) + 128);
  for (std::int32_t first = 0; first < n; first += 8) mapBlock(maps, first, n, target, out + 6 * first);
}

}  // namespace tulvo

#endif  // defined(__x86_64__)
