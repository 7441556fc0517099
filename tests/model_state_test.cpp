// The shared modelling state, the fixed-point tables, the hashes and the random source: values
// that every archive at levels 1 to 9 depends on.
#include <gtest/gtest.h>

#include "modelling/model_state.h"

namespace tulvo {
namespace {

TEST(FixedPointTest, LogisticPinnedValues) {
  const struct {
    std::int32_t d, p;
  } cases[] = {{0, 2047}, {2047, 4094}, {2048, 4095}, {-2047, 1}, {-2048, 0}, {127, 2545}, {128, 2549},
               {100000, 4095}, {-100000, 0}};
  for (const auto& c : cases) EXPECT_EQ(logistic(c.d), c.p) << "d=" << c.d;
}

TEST(FixedPointTest, LogitPinnedValuesAndInverse) {
  const struct {
    std::int32_t p, x;
  } cases[] = {{0, -2047}, {1, -2047}, {2, -1984}, {2047, 0}, {2048, 1}, {4094, 1984}, {4095, 2047}};
  for (const auto& c : cases) EXPECT_EQ(logit(c.p), c.x) << "p=" << c.p;
  // logit[j] is the smallest x with logistic(x) >= j.
  for (std::int32_t j = 1; j < 4095; ++j) {
    const std::int32_t x = logit(j);
    EXPECT_GE(logistic(x), j);
    if (x > -2047) {
      EXPECT_LT(logistic(x - 1), j);
    }
  }
}

TEST(FixedPointTest, FixedLog2PinnedValues) {
  const struct {
    std::int32_t x, v;
  } cases[] = {{0, 0}, {1, 0}, {2, 16}, {3, 25}, {4, 32}, {8, 48}, {16, 64}, {255, 127},
               {256, 128}, {1024, 160}, {4096, 192}, {65535, 255}};
  for (const auto& c : cases) EXPECT_EQ(fixedLog2(c.x), c.v) << "x=" << c.x;
}

TEST(HashTest, CombineHashMissingArgumentsAreAllOnes) {
  EXPECT_EQ(combineHash(0x61, 0x62), combineHash(0x61, 0x62, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu));
  EXPECT_EQ(combineHash(0x61, 0x62) & 65535u, 20217u);
  EXPECT_EQ(combineHash(0, 0) & 65535u, 38846u);
}

TEST(HashTest, IndexedContextHashSeparatesSlots) {
  EXPECT_NE(indexedContextHash(12345, 0), indexedContextHash(12345, 1));
  std::uint32_t u = 12345u * 987654323u + 3u;
  u = (u << 16) | (u >> 16);
  EXPECT_EQ(indexedContextHash(12345, 3), u * 123456791u + 3u);
}

TEST(LaggedRandomTest, SequenceFollowsSeedsAndLags) {
  laggedRandom.reset();
  std::uint32_t r[64];
  r[0] = 123456789u;
  r[1] = 987654321u;
  for (int i = 2; i < 64; ++i) r[i] = r[i - 1] * 11u + ((r[i - 2] * 23u) >> 4);
  for (std::uint32_t k = 0; k < 200; ++k) {
    const std::uint32_t v = r[(k - 54u) & 63u] ^ r[(k - 23u) & 63u];
    r[(k + 1u) & 63u] = v;
    ASSERT_EQ(nextLaggedRandom(), v) << k;
  }
  laggedRandom.reset();
}

TEST(ModelStateTest, AdvanceBitCompletesBytes) {
  resetModelState(0);
  ModelState& s = modelState;
  EXPECT_EQ(s.history.size(), 524288);
  EXPECT_EQ(s.byteBack(1), 0);
  EXPECT_EQ(s.partialByte, 1);
  const std::uint8_t bytes[] = {0x41, 0x80, 0xFF};
  for (std::uint8_t b : bytes) {
    for (int k = 7; k >= 0; --k) {
      s.codedBit = (b >> k) & 1;
      s.advanceBit();
      if (k > 0) {
        EXPECT_EQ(s.partialByte, (b | 0x100) >> k);
        EXPECT_EQ(s.bitPosition, 8 - k);
      }
    }
    EXPECT_EQ(s.bitPosition, 0);
    EXPECT_EQ(s.partialByte, 1);
    EXPECT_EQ(s.byteBack(1), b);
  }
  EXPECT_EQ(s.bytePosition, 3);
  EXPECT_EQ(s.lastFourBytes, 0x4180FFu);
  EXPECT_EQ(s.byteBack(3), 0x41);
  EXPECT_EQ(s.byteBack(4), 0);
}

TEST(ModelStateTest, HistoryIndexWrapsPastTheBufferSize) {
  resetModelState(0);
  ModelState& s = modelState;
  s.bytePosition = 524288 * 3 - 1;  // next byte lands at the last index of the buffer
  for (int k = 7; k >= 0; --k) {
    s.codedBit = (0x5A >> k) & 1;
    s.advanceBit();
  }
  EXPECT_EQ(s.history.data()[524287], 0x5A);
  EXPECT_EQ(s.byteBack(1), 0x5A);
  // bytePosition wraps at 2^32 without undefined behaviour.
  s.bytePosition = -1;
  for (int k = 7; k >= 0; --k) {
    s.codedBit = 1;
    s.advanceBit();
  }
  EXPECT_EQ(s.bytePosition, 0);
  EXPECT_EQ(s.byteBack(1), 0xFF);
}

TEST(ModelStateTest, HistorySizeFollowsLevel) {
  for (int level = 0; level <= 4; ++level) {
    resetModelState(level);
    EXPECT_EQ(modelState.history.size(), 1 << (19 + level));
    EXPECT_EQ(modelState.historyMask, (1u << (19 + level)) - 1u);
  }
  resetModelState(0);
}

}  // namespace
}  // namespace tulvo
