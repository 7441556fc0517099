// The final refinement: fresh refiners pass the mixer's probability through, learning moves the
// result toward the coded bits in the context where they were coded, and the hashed contexts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "modelling/final_refinement.h"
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
