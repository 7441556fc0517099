// AVX-512 map pass: sixteen contexts at a time in the 32-bit lanes of a zmm, the last nine to
// fifteen in one masked step, one to eight in a ymm; the same arithmetic as the scalar
// definition. As in the AVX2 variant, the new states' entries and their stretches come from
// gathers and the learning steps are stored lane by lane after the gather, so the lanes whose new
// entry is the last one take the learned value instead of the gathered one. The signed inputs come from the two one-sided bits
// as mask registers, and the six inputs of the contexts are interleaved into the mixer's order
// with two-source dword permutes (vpermt2d, then a masked vpermd): two inputs per 32-bit word,
// three words per context, a transpose of three vectors of words (one per pair of inputs) into
// three in context order.
//
// The arrays hold whole blocks of eight contexts, not of sixteen: a rest of nine to fifteen
// contexts after the sixteen-context steps reaches exactly the arrays' end, one of up to eight
// goes in a block of eight (where the banks had a pass each, a masked sixteen-lane tail measured
// slower than one or two blocks of eight; on the one pass the banks share per bit, 89 contexts
// on text, the masked step is faster: the map pass 13.9% of the samples -> 13.0%). The lanes
// from n on compute too but keep their arrays (masked stores, which measured faster than
// blending in the old values) and store their old entry where the learning step goes, which by
// the arrays' invariant is the value already there.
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

constexpr std::int32_t kStep = 16;

// With kLanes contexts per vector, word j of output vector m is word g / 3 of pair vector g % 3,
// g = kLanes m + j. One index serves both permutes: vpermt2d takes word g / 3 of pair 0 (the
// index's bit of value kLanes clear) or of pair 1 (set), and the masked vpermd, which reads only
// the bits below it, then puts word g / 3 of pair 2 over the lanes of pair 2.
template <std::int32_t kLanes>
constexpr std::int32_t transposeIndex(std::int32_t m, std::int32_t j) {
  return (kLanes * m + j) / 3 + ((kLanes * m + j) % 3 == 1 ? kLanes : 0);
}
template <std::int32_t kLanes>
constexpr std::uint32_t transposeThirdPair(std::int32_t m) {
  std::uint32_t mask = 0;
  for (std::int32_t j = 0; j < kLanes; ++j) mask |= (kLanes * m + j) % 3 == 2 ? 1u << j : 0u;
  return mask;
}

template <std::int32_t kVector>
inline __m512i interleave16(__m512i pair0, __m512i pair1, __m512i pair2) {
  const __m512i index = _mm512_setr_epi32(
      transposeIndex<16>(kVector, 0), transposeIndex<16>(kVector, 1), transposeIndex<16>(kVector, 2), transposeIndex<16>(kVector, 3),
      transposeIndex<16>(kVector, 4), transposeIndex<16>(kVector, 5), transposeIndex<16>(kVector, 6), transposeIndex<16>(kVector, 7),
      transposeIndex<16>(kVector, 8), transposeIndex<16>(kVector, 9), transposeIndex<16>(kVector, 10), transposeIndex<16>(kVector, 11),
      transposeIndex<16>(kVector, 12), transposeIndex<16>(kVector, 13), transposeIndex<16>(kVector, 14), transposeIndex<16>(kVector, 15));
  const __m512i firstTwo = _mm512_permutex2var_epi32(pair0, index, pair1);
  return _mm512_mask_permutexvar_epi32(firstTwo, static_cast<__mmask16>(transposeThirdPair<16>(kVector)), index, pair2);
}

template <std::int32_t kVector>
inline __m256i interleave8(__m256i pair0, __m256i pair1, __m256i pair2) {
  const __m256i index = _mm256_setr_epi32(transposeIndex<8>(kVector, 0), transposeIndex<8>(kVector, 1), transposeIndex<8>(kVector, 2),
                                          transposeIndex<8>(kVector, 3), transposeIndex<8>(kVector, 4), transposeIndex<8>(kVector, 5),
                                          transposeIndex<8>(kVector, 6), transposeIndex<8>(kVector, 7));
  const __m256i firstTwo = _mm256_permutex2var_epi32(pair0, index, pair1);
  return _mm256_mask_permutexvar_epi32(firstTwo, static_cast<__mmask8>(transposeThirdPair<8>(kVector)), index, pair2);
}

// The run inputs of contexts first..first+15 (bankRunInput) where lanes has their bits, each in
// the low half of its lane (the halves the inputs are taken from); the other lanes read no
// record and compute from zeros. The table is read 32 bits at a 16-bit entry (index at most
// 4 * 255 + 2, so the read stays in the table).
inline __m512i runInputs(const BankMapArrays& maps, std::int32_t first, __mmask16 lanes) {
  const __m512i words = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, maps.runRecords + first));
  const __m512i u = _mm512_srl_epi32(_mm512_add_epi32(_mm512_srli_epi32(words, 8), _mm512_set1_epi32(256)), _mm_cvtsi32_si128(maps.runShift));
  const __m512i d = _mm512_xor_si512(u, _mm512_set1_epi32(static_cast<int>(maps.runPartial)));
  const __m512i index = _mm512_add_epi32(_mm512_slli_epi32(_mm512_and_si512(words, _mm512_set1_epi32(255)), 2),
                                         _mm512_min_epu32(d, _mm512_set1_epi32(2)));
  return _mm512_i32gather_epi32(index, &maps.tables->runInput[0][0], 2);
}

// Contexts first..first+15: their 96 inputs go to out, and those of live (all of them but in the
// last step) learn and look up; the others keep their arrays, and their learning store puts back
// the entry that is already there.
inline void mapStep(const BankMapArrays& maps, std::int32_t first, __m512i target, std::int16_t* out, __mmask16 live = 0xFFFF) {
  const __m512i laneIndex = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i codes = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(maps.newStates + first)));
  const __m512i index = _mm512_add_epi32(_mm512_and_si512(codes, _mm512_set1_epi32(255)),
                                         _mm512_slli_epi32(_mm512_add_epi32(laneIndex, _mm512_set1_epi32(maps.mapFirst + first)), 8));
  const __m512i lastIndex = _mm512_loadu_si512(maps.lastIndices + first);
  const __m512i e = _mm512_loadu_si512(maps.lastEntries + first);
  const __m512i learned = _mm512_mask_add_epi32(e, live, e, _mm512_srai_epi32(_mm512_sub_epi32(target, e), 8));
  // A 32-bit read at a 16-bit entry: the entry is its low half.
  const __m512i gathered = _mm512_i32gather_epi32(index, maps.probabilities, 2);
  const __m512i entry = _mm512_mask_blend_epi32(_mm512_cmpeq_epi32_mask(index, lastIndex),
                                                _mm512_and_si512(gathered, _mm512_set1_epi32(0xFFFF)), learned);

  alignas(64) std::int32_t learnedLanes[kStep];
  _mm512_store_si512(learnedLanes, learned);
  for (std::int32_t k = 0; k < kStep; ++k) maps.probabilities[maps.lastIndices[first + k]] = static_cast<std::uint16_t>(learnedLanes[k]);
  _mm512_mask_storeu_epi32(maps.lastIndices + first, live, index);
  _mm512_mask_storeu_epi32(maps.lastEntries + first, live, entry);

  const __m512i p = _mm512_srli_epi32(entry, 4);
  const __m512i stretched = _mm512_i32gather_epi32(p, maps.tables->stretchQuarter, 2);
  const __m512i st = _mm512_srai_epi32(_mm512_slli_epi32(stretched, 16), 16);
  const __m512i q = _mm512_srli_epi32(p, 4);
  const __m512i r = _mm512_sub_epi32(_mm512_set1_epi32(255), q);
  const __mmask16 noZeros = _mm512_test_epi32_mask(codes, _mm512_set1_epi32(0x100));
  const __mmask16 noOnes = _mm512_test_epi32_mask(codes, _mm512_set1_epi32(0x200));
  const __m512i run = runInputs(maps, first, static_cast<__mmask16>(0xFFFF));
  const __m512i input2 = _mm512_sub_epi32(q, r);
  // (x & A) - (y & B) for the masks A, B: x where A, then y taken off where B.
  const __m512i stZeros = _mm512_maskz_mov_epi32(noZeros, st);
  const __m512i input3 = _mm512_mask_sub_epi32(stZeros, noOnes, stZeros, st);
  const __m512i qZeros = _mm512_maskz_mov_epi32(noZeros, q);
  const __m512i input4 = _mm512_mask_sub_epi32(qZeros, noOnes, qZeros, r);
  const __m512i qOnes = _mm512_maskz_mov_epi32(noOnes, q);
  const __m512i input5 = _mm512_mask_sub_epi32(qOnes, noZeros, qOnes, r);
  // Each context's inputs as three words: (run, st), (q - r, input 3), (input 4, input 5), the
  // earlier input in the low half.
  const __mmask32 highHalves = 0xAAAAAAAAu;
  const __m512i pair0 = _mm512_mask_blend_epi16(highHalves, run, _mm512_slli_epi32(st, 16));
  const __m512i pair1 = _mm512_mask_blend_epi16(highHalves, input2, _mm512_slli_epi32(input3, 16));
  const __m512i pair2 = _mm512_mask_blend_epi16(highHalves, input4, _mm512_slli_epi32(input5, 16));
  _mm512_storeu_si512(out, interleave16<0>(pair0, pair1, pair2));
  _mm512_storeu_si512(out + 32, interleave16<1>(pair0, pair1, pair2));
  _mm512_storeu_si512(out + 64, interleave16<2>(pair0, pair1, pair2));
}

// Contexts first..first+7, one block: their 48 inputs go to out, and the lanes below n learn and
// look up; the lanes from n on keep their arrays, and their learning store puts back the entry
// that is already there.
inline void mapBlock(const BankMapArrays& maps, std::int32_t first, std::int32_t n, __m256i target, std::int16_t* out) {
  const std::int32_t lanes = n - first;
  const __mmask8 live = lanes >= kBankMapBlock ? static_cast<__mmask8>(0xFF) : static_cast<__mmask8>((1u << lanes) - 1);
  const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i codes = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(maps.newStates + first)));
  const __m256i index = _mm256_add_epi32(_mm256_and_si256(codes, _mm256_set1_epi32(255)),
                                         _mm256_slli_epi32(_mm256_add_epi32(laneIndex, _mm256_set1_epi32(maps.mapFirst + first)), 8));
  const __m256i lastIndex = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(maps.lastIndices + first));
  const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(maps.lastEntries + first));
  const __m256i learned = _mm256_mask_add_epi32(e, live, e, _mm256_srai_epi32(_mm256_sub_epi32(target, e), 8));
  const __m256i gathered = _mm256_i32gather_epi32(reinterpret_cast<const int*>(maps.probabilities), index, 2);
  const __m256i entry = _mm256_mask_blend_epi32(_mm256_cmpeq_epi32_mask(index, lastIndex),
                                                _mm256_and_si256(gathered, _mm256_set1_epi32(0xFFFF)), learned);

  alignas(32) std::int32_t learnedLanes[kBankMapBlock];
  _mm256_store_si256(reinterpret_cast<__m256i*>(learnedLanes), learned);
  for (std::int32_t k = 0; k < kBankMapBlock; ++k) maps.probabilities[maps.lastIndices[first + k]] = static_cast<std::uint16_t>(learnedLanes[k]);
  _mm256_mask_storeu_epi32(maps.lastIndices + first, live, index);
  _mm256_mask_storeu_epi32(maps.lastEntries + first, live, entry);

  const __m256i p = _mm256_srli_epi32(entry, 4);
  const __m256i stretched = _mm256_i32gather_epi32(reinterpret_cast<const int*>(maps.tables->stretchQuarter), p, 2);
  const __m256i st = _mm256_srai_epi32(_mm256_slli_epi32(stretched, 16), 16);
  const __m256i q = _mm256_srli_epi32(p, 4);
  const __m256i r = _mm256_sub_epi32(_mm256_set1_epi32(255), q);
  const __mmask8 noZeros = _mm256_test_epi32_mask(codes, _mm256_set1_epi32(0x100));
  const __mmask8 noOnes = _mm256_test_epi32_mask(codes, _mm256_set1_epi32(0x200));
  const __m256i run = _mm512_castsi512_si256(runInputs(maps, first, static_cast<__mmask16>(0x00FF)));
  const __m256i input2 = _mm256_sub_epi32(q, r);
  const __m256i stZeros = _mm256_maskz_mov_epi32(noZeros, st);
  const __m256i input3 = _mm256_mask_sub_epi32(stZeros, noOnes, stZeros, st);
  const __m256i qZeros = _mm256_maskz_mov_epi32(noZeros, q);
  const __m256i input4 = _mm256_mask_sub_epi32(qZeros, noOnes, qZeros, r);
  const __m256i qOnes = _mm256_maskz_mov_epi32(noOnes, q);
  const __m256i input5 = _mm256_mask_sub_epi32(qOnes, noZeros, qOnes, r);
  const __mmask16 highHalves = 0xAAAA;
  const __m256i pair0 = _mm256_mask_blend_epi16(highHalves, run, _mm256_slli_epi32(st, 16));
  const __m256i pair1 = _mm256_mask_blend_epi16(highHalves, input2, _mm256_slli_epi32(input3, 16));
  const __m256i pair2 = _mm256_mask_blend_epi16(highHalves, input4, _mm256_slli_epi32(input5, 16));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), interleave8<0>(pair0, pair1, pair2));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), interleave8<1>(pair0, pair1, pair2));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), interleave8<2>(pair0, pair1, pair2));
}

}  // namespace

void bankMapPassAvx512(const BankMapArrays& arrays, std::int32_t n, std::int32_t codedBit, std::int16_t* out) {
  // A copy in locals: the vector stores may alias anything, so the caller's fields would be read
  // again after every store.
  const BankMapArrays maps = arrays;
  std::int32_t first = 0;
  const __m512i target = _mm512_set1_epi32((codedBit << 16) + 128);
  for (; first + kStep <= n; first += kStep) mapStep(maps, first, target, out + 6 * first);
  // Nine to fifteen contexts left: one masked step (the arrays' blocks reach first + 16).
  if (n - first > kBankMapBlock) {
    mapStep(maps, first, target, out + 6 * first, static_cast<__mmask16>((1u << (n - first)) - 1u));
    return;
  }
  const __m256i targetHalf = _mm512_castsi512_si256(target);
  for (; first < n; first += kBankMapBlock) mapBlock(maps, first, n, targetHalf, out + 6 * first);
}

}  // namespace tulvo

#endif  // defined(__x86_64__)
