// The final refinement: fresh refiners pass the mixer's probability through, learning moves the
// result toward the coded bits in the context where they were coded, and the hashed contexts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "predictor/final_refinement.h"
#include "modelling/model_state.h"

namespace tulvo {
namespace {

// Sets the state as if `history` had been coded, with the partial byte pb.
void setContext(std::initializer_list<std::uint8_t> history, std::int32_t pb) {
  resetModelState(1);
  for (std::uint8_t byte : history) {
    for (int k = 7; k >= 0; --k) {
      modelState.codedBit = (byte >> k) & 1;
      modelState.advanceBit();
    }
  }
  for (std::int32_t bits = pb, shift = 30; shift >= 0; --shift) {
    if ((bits >> shift) == 1) {
      for (int k = shift - 1; k >= 0; --k) {
        modelState.codedBit = (bits >> k) & 1;
        modelState.advanceBit();
      }
      break;
    }
  }
  ASSERT_EQ(modelState.partialByte, pb);
}

TEST(FinalRefinement, FreshRefinersReturnTheMixersProbability) {
  struct Case {
    std::int32_t p;
    std::int32_t expected;
    std::int32_t tolerance;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 4}, Case{100, 100, 4}, Case{2047, 2047, 0}, Case{2048, 2048, 4},
                        Case{3000, 3000, 4}, Case{4095, 4095, 4}}) {
    SCOPED_TRACE(c.p);
    setContext({'a', 'b', 'c'}, 5);
    FinalRefinement refinement;
    EXPECT_LE(std::abs(refinement.refine(c.p) - c.expected), c.tolerance);
  }
}

TEST(FinalRefinement, LearnsTheBitsOfItsContextAndKeepsOtherContextsApart) {
  setContext({'x', 'y', 'z'}, 1);
  FinalRefinement refinement;
  std::int32_t result = refinement.refine(2048);
  // Ones keep coming in the same context: the result climbs well above the mixer's 2048.
  for (int i = 0; i < 400; ++i) {
    modelState.codedBit = 1;
    result = refinement.refine(2048);
  }
  EXPECT_GT(result, 3000);
  EXPECT_LE(result, 4095);

  // Another last byte: only the refiner of the partial byte alone (and the chain fed by it) has
  // seen those ones, so the result stays much closer to the input.
  modelState.lastFourBytes ^= 0x40;
  modelState.history.data()[(static_cast<std::uint32_t>(modelState.bytePosition) - 1u) & modelState.historyMask] ^= 0x40;
  modelState.codedBit = 1;
  const std::int32_t elsewhere = refinement.refine(2048);
  EXPECT_LT(elsewhere, result);
  EXPECT_GT(elsewhere, 2048);
}

// Which input and which context each refiner gets, and the two averages: the result equals seven
// separately driven refiners over a stretch of bytes from a small alphabet (so contexts recur and
// the curves move), with inputs across the whole range, the ends included.
TEST(FinalRefinement, EqualsTwoChainsOfSeparateRefiners) {
  resetModelState(1);
  FinalRefinement refinement;
  ProbabilityRefiner r1(256), r2(65536), r3(65536), r4(65536), r5(65536), r6(65536), r7(65536);
  std::uint32_t seed = 12345;
  std::int32_t differsFromInput = 0;
  for (int i = 0; i < 40000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::uint8_t byte = static_cast<std::uint8_t>('a' + ((seed >> 16) & 3));
    modelState.codedBit = (byte >> (7 - modelState.bitPosition)) & 1;
    modelState.advanceBit();
    seed = seed * 1103515245u + 12345u;
    const std::int32_t p = (i % 97 == 0) ? 0 : (i % 89 == 0) ? 4095 : static_cast<std::int32_t>((seed >> 12) & 4095u);

    const std::int32_t pb = modelState.partialByte;
    const std::uint32_t c1 = modelState.byteBack(1), c2 = modelState.byteBack(2), c3 = modelState.byteBack(3);
    const std::int32_t byteContext = static_cast<std::int32_t>(256 * c1) + pb;
    const std::int32_t pairContext = static_cast<std::int32_t>(combineHash(c1, c2) & 65535u) ^ pb;
    const std::int32_t tripleContext = static_cast<std::int32_t>(combineHash(c1, c2, c3) & 65535u) ^ pb;
    const std::int32_t a1 = r1.refine(p, pb);
    const std::int32_t a2 = r2.refine(p, byteContext);
    const std::int32_t a3 = r3.refine(p, pairContext);
    const std::int32_t a4 = r4.refine(p, tripleContext);
    const std::int32_t a5 = r5.refine(a1, byteContext);
    const std::int32_t a6 = r6.refine(a1, pairContext);
    const std::int32_t a7 = r7.refine(a1, tripleContext);
    const std::int32_t expected = (((p + a2 + a3 + a4 + 2) >> 2) + ((a1 + a5 + a6 + a7 + 2) >> 2) + 1) >> 1;
    const std::int32_t actual = refinement.refine(p);
    ASSERT_EQ(actual, expected) << "bit " << i;
    if (std::abs(actual - p) > 100) ++differsFromInput;
  }
  EXPECT_GT(differsFromInput, 1000) << "the curves should have moved away from identity";
}

TEST(FinalRefinement, PairContextHashesBeforeThePartialByte) {
  EXPECT_EQ(combineHash(0x61, 0x62) & 65535u, 20217u);
  EXPECT_EQ(combineHash(0, 0) & 65535u, 38846u);
}

TEST(FinalRefinement, CountsItsSevenRefinersInTheMeter) {
  const std::int64_t before = resourceMeter.currentBytes;
  {
    FinalRefinement refinement;
    EXPECT_EQ(resourceMeter.currentBytes - before, 25969152);
  }
  EXPECT_EQ(resourceMeter.currentBytes, before);
}

}  // namespace
}  // namespace tulvo
