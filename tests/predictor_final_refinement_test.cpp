// The final refinement: fresh refiners pass the mixer's probability through, learning moves the
// result toward the coded bits in the context where they were coded, and the hashed contexts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "common/resource_meter.h"
#include "modelling/context_hash.h"
#include "modelling/modelling_session.h"
#include "modelling/probability_refiner.h"
#include "predictor/final_refinement.h"

namespace tulvo {
namespace {

// Advances a fresh state as if `history` had been coded, then the bits of the partial byte pb.
void setContext(ModelState& state, std::initializer_list<std::uint8_t> history, std::int32_t pb) {
  for (std::uint8_t byte : history) {
    for (int k = 7; k >= 0; --k) state.advanceBit((byte >> k) & 1);
  }
  for (std::int32_t bits = pb, shift = 30; shift >= 0; --shift) {
    if ((bits >> shift) == 1) {
      for (int k = shift - 1; k >= 0; --k) state.advanceBit((bits >> k) & 1);
      break;
    }
  }
  ASSERT_EQ(state.partialByte, pb);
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
    ResourceMeter meter;
    ModellingSession session(meter, 1);
    setContext(session.state, {'a', 'b', 'c'}, 5);
    FinalRefinement refinement(session);
    EXPECT_LE(std::abs(refinement.refine(c.p) - c.expected), c.tolerance);
  }
}

TEST(FinalRefinement, LearnsTheBitsOfItsContextAndKeepsOtherContextsApart) {
  ResourceMeter meter;
  ModellingSession session(meter, 1);
  ModelState& state = session.state;
  setContext(state, {'x', 'y', 'z'}, 1);
  FinalRefinement refinement(session);
  std::int32_t result = refinement.refine(2048);
  // Ones keep coming in the same context: the result climbs well above the mixer's 2048.
  for (int i = 0; i < 400; ++i) {
    state.codedBit = 1;
    result = refinement.refine(2048);
  }
  EXPECT_GT(result, 3000);
  EXPECT_LE(result, 4095);

  // Another last byte: only the refiner of the partial byte alone (and the chain fed by it) has
  // seen those ones, so the result stays much closer to the input.
  state.lastFourBytes ^= 0x40;
  const std::uint32_t last = static_cast<std::uint32_t>(state.bytePosition) - 1u;
  state.setHistoryAt(last, static_cast<std::uint8_t>(state.historyAt(last) ^ 0x40));
  state.codedBit = 1;
  const std::int32_t elsewhere = refinement.refine(2048);
  EXPECT_LT(elsewhere, result);
  EXPECT_GT(elsewhere, 2048);
}

// Which input and which context each refiner gets, and the two averages: the result equals seven
// separately driven refiners over a stretch of bytes from a small alphabet (so contexts recur and
// the curves move), with inputs across the whole range, the ends included.
TEST(FinalRefinement, EqualsTwoChainsOfSeparateRefiners) {
  ResourceMeter meter;
  ModellingSession session(meter, 1);
  ModelState& state = session.state;
  FinalRefinement refinement(session);
  ProbabilityRefiner r1(session, 256), r2(session, 65536), r3(session, 65536), r4(session, 65536), r5(session, 65536),
      r6(session, 65536), r7(session, 65536);
  std::uint32_t seed = 12345;
  std::int32_t differsFromInput = 0;
  for (int i = 0; i < 40000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::uint8_t byte = static_cast<std::uint8_t>('a' + ((seed >> 16) & 3));
    state.advanceBit((byte >> (7 - state.bitPosition)) & 1);
    seed = seed * 1103515245u + 12345u;
    const std::int32_t p = (i % 97 == 0) ? 0 : (i % 89 == 0) ? 4095 : static_cast<std::int32_t>((seed >> 12) & 4095u);

    const std::int32_t pb = state.partialByte;
    const std::uint32_t c1 = state.byteBack(1), c2 = state.byteBack(2), c3 = state.byteBack(3);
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

}  // namespace
}  // namespace tulvo
