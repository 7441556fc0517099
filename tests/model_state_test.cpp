// The modelling state, the fixed-point tables, the hashes and the random source: values that
// every archive at levels 1 to 9 depends on.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/resource_meter.h"
#include "modelling/context_hash.h"
#include "modelling/fixed_point.h"
#include "modelling/lagged_random.h"
#include "modelling/model_state.h"
#include "modelling/modelling_session.h"

namespace tulvo {
namespace {

// The tables are built at compile time: a few of their pinned entries hold as constant expressions.
static_assert(kLogitTable.size() == 4096);
static_assert(kFixedLog2Table.size() == 65536);
static_assert(kLogitTable[0] == -2047 && kLogitTable[2047] == 0 && kLogitTable[4095] == 2047);
static_assert(kFixedLog2Table[0] == 0 && kFixedLog2Table[2] == 16 && kFixedLog2Table[65535] == 255);
static_assert(logistic(0) == 2047 && logistic(2048) == 4095);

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
  for (const auto& c : cases) {
    EXPECT_EQ(logit(c.p), c.x) << "p=" << c.p;
    EXPECT_EQ(kLogitTable[static_cast<std::size_t>(c.p)], c.x) << "p=" << c.p;
  }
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
  for (const auto& c : cases) {
    EXPECT_EQ(fixedLog2(c.x), c.v) << "x=" << c.x;
    EXPECT_EQ(kFixedLog2Table[static_cast<std::size_t>(c.x)], c.v) << "x=" << c.x;
  }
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
  LaggedRandom random;
  EXPECT_EQ(random.draws(), 0u);
  std::uint32_t r[64];
  r[0] = 123456789u;
  r[1] = 987654321u;
  for (int i = 2; i < 64; ++i) r[i] = r[i - 1] * 11u + ((r[i - 2] * 23u) >> 4);
  // Far past the words the source makes ahead at a time, so that it makes more several times.
  for (std::uint32_t k = 0; k < 10000; ++k) {
    const std::uint32_t v = r[(k - 54u) & 63u] ^ r[(k - 23u) & 63u];
    r[(k + 1u) & 63u] = v;
    ASSERT_EQ(random.next(), v) << k;
    ASSERT_EQ(random.draws(), k + 1u);
  }
}

// A cursor reads the draws next() would return and takes only those advanced past, whatever the
// pattern and wherever the source makes its next words.
TEST(LaggedRandomTest, CursorsTakeWhatTheyAdvancePast) {
  LaggedRandom reference;
  LaggedRandom random;
  std::uint32_t pattern = 12345;
  for (int pass = 0; pass < 400; ++pass) {
    const std::uint32_t n = pass % 7 == 0 ? LaggedRandom::kAhead : 1u + static_cast<std::uint32_t>(pass % 48);
    LaggedRandom::Cursor cursor = random.cursor(n);
    std::uint32_t taken = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      pattern = pattern * 1103515245u + 12345u;
      const std::uint32_t take = (pattern >> 30) & 1u;
      if (take != 0) {
        ASSERT_EQ(cursor.draw(), reference.next()) << "pass " << pass << " context " << i;
      }
      cursor.advance(take);
      taken += take;
    }
    const std::uint32_t before = random.draws();
    random.commit(cursor);
    ASSERT_EQ(random.draws(), before + taken);
  }
  EXPECT_EQ(random.next(), reference.next());
}

TEST(LaggedRandomTest, SourcesAreIndependent) {
  // Each session owns its source: drawing from one leaves another at the start of the sequence.
  LaggedRandom first;
  LaggedRandom second;
  std::uint32_t firstValues[100];
  for (std::uint32_t& v : firstValues) v = first.next();
  EXPECT_EQ(second.draws(), 0u);
  for (int k = 0; k < 100; ++k) ASSERT_EQ(second.next(), firstValues[k]) << k;
  EXPECT_EQ(first.draws(), 100u);
  EXPECT_EQ(second.draws(), 100u);
}

TEST(ModelStateTest, AdvanceBitCompletesBytes) {
  ResourceMeter meter;
  ModelState s(meter, 0);
  EXPECT_EQ(s.historySize(), 524288u);
  EXPECT_EQ(s.byteBack(1), 0);
  EXPECT_EQ(s.partialByte, 1);
  EXPECT_EQ(s.bytePosition, 0);
  EXPECT_EQ(s.bitPosition, 0);
  EXPECT_EQ(s.lastFourBytes, 0u);
  EXPECT_EQ(s.codedBit, 0);
  const std::uint8_t bytes[] = {0x41, 0x80, 0xFF};
  for (std::uint8_t b : bytes) {
    for (int k = 7; k >= 0; --k) {
      const int bit = (b >> k) & 1;
      s.advanceBit(bit);
      EXPECT_EQ(s.codedBit, bit);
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
  ResourceMeter meter;
  ModelState s(meter, 0);
  s.bytePosition = 524288 * 3 - 1;  // next byte lands at the last index of the buffer
  for (int k = 7; k >= 0; --k) s.advanceBit((0x5A >> k) & 1);
  EXPECT_EQ(s.historyAt(524287), 0x5A);
  EXPECT_EQ(s.byteBack(1), 0x5A);
  // bytePosition wraps at 2^32 without undefined behaviour.
  s.bytePosition = -1;
  for (int k = 7; k >= 0; --k) s.advanceBit(1);
  EXPECT_EQ(s.bytePosition, 0);
  EXPECT_EQ(s.byteBack(1), 0xFF);
}

TEST(ModelStateTest, HistorySizeFollowsLevel) {
  for (int level = 0; level <= 4; ++level) {
    SCOPED_TRACE(level);
    ResourceMeter meter;
    {
      ModelState s(meter, level);
      const std::uint32_t size = 1u << (19 + level);
      EXPECT_EQ(s.level, level);
      EXPECT_EQ(s.historySize(), size);
      // The history is the one table of the state, counted at its exact size.
      EXPECT_EQ(meter.currentBytes, static_cast<std::int64_t>(size));
      // Indices are reduced by size - 1: an index one or several sizes further reads the same byte.
      s.setHistoryAt(size + 5u, 0x77);
      EXPECT_EQ(s.historyAt(5), 0x77);
      EXPECT_EQ(s.historyAt(5u + 3u * size), 0x77);
      EXPECT_EQ(s.historyAt(4), 0);
      EXPECT_EQ(s.historyAt(6), 0);
      s.setHistoryAt(0xFFFFFFFFu, 0x11);
      EXPECT_EQ(s.historyAt(size - 1u), 0x11);
      // byteBack reads relative to bytePosition with the same reduction.
      s.bytePosition = static_cast<std::int32_t>(size + 6u);
      EXPECT_EQ(s.byteBack(1), 0x77);
    }
    EXPECT_EQ(meter.currentBytes, 0);
    EXPECT_EQ(meter.peakBytes, std::int64_t{1} << (19 + level));
  }
}

TEST(ModelStateTest, StatesOfTwoSessionsAreIndependent) {
  ResourceMeter meter;
  ModellingSession a(meter, 0);
  ModellingSession b(meter, 1);
  EXPECT_EQ(&a.meter, &meter);
  EXPECT_EQ(a.state.level, 0);
  EXPECT_EQ(b.state.level, 1);
  EXPECT_EQ(a.random.draws(), 0u);
  EXPECT_EQ(meter.currentBytes, (std::int64_t{1} << 19) + (std::int64_t{1} << 20));
  for (int k = 7; k >= 0; --k) a.state.advanceBit((0xC3 >> k) & 1);
  a.random.next();
  EXPECT_EQ(a.state.byteBack(1), 0xC3);
  EXPECT_EQ(b.state.bytePosition, 0);
  EXPECT_EQ(b.state.partialByte, 1);
  EXPECT_EQ(b.state.byteBack(1), 0);
  EXPECT_EQ(b.random.draws(), 0u);
}

}  // namespace
}  // namespace tulvo
