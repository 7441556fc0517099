// Bit-history state table, its two update forms and the BitHistoryMap.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "modelling/bit_history_map.h"
#include "modelling/history_state_table.h"
#include "common/resource_meter.h"
#include "modelling/lagged_random.h"
#include "modelling/model_state.h"
#include "modelling/modelling_session.h"
#include "support/digest.h"

namespace tulvo {
namespace {

TEST(HistoryStateTable, SuccessorsStayInsideTheReachableStates) {
  for (int s = 0; s < 253; ++s) {
    for (int bit = 0; bit < 2; ++bit) {
      const int t = nextState(s, bit);
      EXPECT_GE(t, 1) << "state " << s << " bit " << bit;
      EXPECT_LE(t, 252) << "state " << s << " bit " << bit;
      EXPECT_NE(t, 145) << "state " << s << " bit " << bit;
      EXPECT_NE(t, 146) << "state " << s << " bit " << bit;
    }
  }
  for (int s = 253; s < 256; ++s) {
    EXPECT_EQ(kHistoryStateTable[s].nextIfZero, 0);
    EXPECT_EQ(kHistoryStateTable[s].nextIfOne, 0);
    EXPECT_EQ(zeroCount(s), 0);
    EXPECT_EQ(oneCount(s), 0);
  }
}

TEST(HistoryStateTable, DigestOfAllRows) {
  // The digest of the 1024 bytes, row by row in column order (nextIfZero, nextIfOne, zeroCount,
  // oneCount). Computed from the published column lists, so that an edit of any entry shows here
  // even in states that the round trips rarely reach.
  testing::Digest digest;
  std::uint32_t sum = 0;
  for (const HistoryStateRow& row : kHistoryStateTable) {
    for (const std::uint8_t b : {row.nextIfZero, row.nextIfOne, row.zeroCount, row.oneCount}) {
      digest.addByte(b);
      sum += b;
    }
  }
  EXPECT_EQ(sum, 59449u);
  EXPECT_EQ(digest.value(), 0x83db790703cb33e2ull) << std::hex << "digest 0x" << digest.value();
}

TEST(HistoryStateTable, ShortHistoriesCountEveryBit) {
  // Up to three bits seen (states 0..14) nothing is discounted: a 0 adds one zero, a 1 one one.
  EXPECT_EQ(zeroCount(0), 0);
  EXPECT_EQ(oneCount(0), 0);
  for (int s = 0; s < 15; ++s) {
    EXPECT_EQ(zeroCount(nextState(s, 0)), zeroCount(s) + 1) << s;
    EXPECT_EQ(oneCount(nextState(s, 0)), oneCount(s)) << s;
    EXPECT_EQ(zeroCount(nextState(s, 1)), zeroCount(s)) << s;
    EXPECT_EQ(oneCount(nextState(s, 1)), oneCount(s) + 1) << s;
  }
}

TEST(HistoryStateTable, GroupsOfFourFrom149) {
  for (int n = 16; n <= 41; ++n) {
    const int s = 149 + 4 * (n - 16);
    const std::array<std::array<int, 2>, 4> expected = {{{n, 0}, {n - 1, 1}, {1, n - 1}, {0, n}}};
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(zeroCount(s + j), expected[j][0]) << "state " << s + j;
      EXPECT_EQ(oneCount(s + j), expected[j][1]) << "state " << s + j;
    }
  }
  // The table's spot values.
  EXPECT_EQ(nextState(0, 0), 1);
  EXPECT_EQ(nextState(0, 1), 2);
  EXPECT_EQ(nextState(252, 1), 252);
  EXPECT_EQ(nextState(252, 0), 140);
  EXPECT_EQ(nextState(249, 0), 249);
  EXPECT_EQ(nextState(200, 1), 204);
  EXPECT_EQ(nextState(203, 0), 128);
}

TEST(HistoryStateTable, PlainUpdateFollowsTheTable) {
  std::uint8_t s = 0;
  for (int bit : {1, 1, 0, 1, 0, 0, 0, 1}) {
    const std::uint8_t expected = nextState(s, bit);
    updateStatePlain(s, bit);
    EXPECT_EQ(s, expected);
  }
}

// An independent replica of a lagged random source, to predict the draws of the randomised
// update: it rebuilds the table from the seeds and replays the draws the source has made.
struct RandomCopy {
  std::array<std::uint32_t, 64> table;
  std::uint32_t index = 0;
  explicit RandomCopy(const LaggedRandom& source) {
    table[0] = 123456789u;
    table[1] = 987654321u;
    for (std::size_t i = 2; i < 64; ++i) table[i] = table[i - 1] * 11u + ((table[i - 2] * 23u) >> 4);
    while (index != source.draws()) next();
  }
  std::uint32_t next() {
    const std::uint32_t v = table[(index - 54u) & 63u] ^ table[(index - 23u) & 63u];
    ++index;
    table[index & 63u] = v;
    return v;
  }
};

TEST(HistoryStateTable, RandomisedUpdateDrawsOnlyFrom204On) {
  LaggedRandom random;
  // Warm the source so that the draws are not the first few of the sequence.
  for (int i = 0; i < 100; ++i) random.next();
  struct Case {
    int state, bit;
  };
  for (const Case c : {Case{200, 1}, Case{203, 0}, Case{0, 1}, Case{252, 1}, Case{249, 0}, Case{144, 0}, Case{230, 1}}) {
    for (int round = 0; round < 40; ++round) {
      RandomCopy copy(random);
      const std::uint32_t before = random.draws();
      std::uint8_t s = static_cast<std::uint8_t>(c.state);
      updateStateRandomised(s, c.bit, random);
      const std::uint32_t t = nextState(c.state, c.bit);
      if (t >= 204) {
        EXPECT_EQ(random.draws(), before + 1) << "state " << c.state;
        const std::uint32_t v = copy.next();
        const std::uint32_t k = (452 - t) >> 3;
        EXPECT_EQ(s, (v << k) != 0 ? t - 4 : t) << "state " << c.state;
      } else {
        EXPECT_EQ(random.draws(), before) << "state " << c.state;
        EXPECT_EQ(s, t);
      }
    }
  }
}

TEST(HistoryStateTable, RandomisedUpdateKeepsState204AboutHalfTheTime) {
  LaggedRandom random;
  int kept = 0;
  for (int i = 0; i < 4000; ++i) {
    std::uint8_t s = 200;
    updateStateRandomised(s, 1, random);
    ASSERT_TRUE(s == 204 || s == 200);
    kept += s == 204;
  }
  EXPECT_GT(kept, 1700);
  EXPECT_LT(kept, 2300);
}

TEST(BitHistoryMap, InitialProbabilities) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  BitHistoryMap map(session);
  struct Case {
    int state;
    int probability;
  };
  for (const Case c : {Case{0, 32768}, Case{1, 992}, Case{2, 64543}, Case{3, 504}, Case{6, 65031}, Case{252, 65511},
                       Case{249, 24}, Case{253, 32768}, Case{254, 32768}, Case{255, 32768}}) {
    EXPECT_EQ(map.probability(c.state), c.probability) << "state " << c.state;
  }
  int lowest = 65536, highest = -1;
  for (int s = 0; s < 256; ++s) {
    lowest = std::min<int>(lowest, map.probability(s));
    highest = std::max<int>(highest, map.probability(s));
  }
  EXPECT_EQ(lowest, 24);
  EXPECT_EQ(highest, 65511);
}

TEST(BitHistoryMap, FirstPredictTrainsEntryZero) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  ModelState& state = session.state;
  struct Case {
    int bit, result, entry;
  };
  for (const Case c : {Case{1, 2056, 32896}, Case{0, 2040, 32640}}) {
    BitHistoryMap map(session);
    state.codedBit = c.bit;
    EXPECT_EQ(map.predict(0), c.result);
    EXPECT_EQ(map.probability(0), c.entry);
  }
  // Another first state is returned untrained, while entry 0 still learns.
  BitHistoryMap map(session);
  state.codedBit = 1;
  EXPECT_EQ(map.predict(2), 64543 >> 4);
  EXPECT_EQ(map.probability(0), 32896);
}

TEST(BitHistoryMap, LearningLimits) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  ModelState& state = session.state;
  struct Case {
    int state, bit, limit;
  };
  // From the middle an entry runs to 65409 under ones and 128 under zeros; entries that start
  // beyond those limits keep their value until the opposite bit comes.
  for (const Case c : {Case{0, 1, 65409}, Case{0, 0, 128}, Case{252, 1, 65511}, Case{249, 0, 24}}) {
    BitHistoryMap map(session);
    state.codedBit = c.bit;
    map.predict(c.state);
    int previous = map.probability(c.state);
    for (int i = 0; i < 5000; ++i) {
      map.predict(c.state);
      const int now = map.probability(c.state);
      if (c.bit) EXPECT_GE(now, previous);
      else EXPECT_LE(now, previous);
      previous = now;
    }
    EXPECT_EQ(map.probability(c.state), c.limit) << "state " << c.state;
  }
  // The opposite bit moves a saturated entry at once.
  BitHistoryMap map(session);
  state.codedBit = 1;
  map.predict(252);
  state.codedBit = 0;
  map.predict(252);
  EXPECT_EQ(map.probability(252), 65511 + ((0 - 65511 + 128) >> 8));
}

TEST(BitHistoryMap, LearnsTheEntryOfTheLastStateOnly) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  ModelState& state = session.state;
  BitHistoryMap map(session);
  state.codedBit = 0;
  map.predict(5);  // trains entry 0
  state.codedBit = 1;
  const int before5 = map.probability(5);
  map.predict(7);  // trains entry 5 with a one
  EXPECT_EQ(map.probability(5), before5 + ((65536 - before5 + 128) >> 8));
  EXPECT_EQ(map.probability(7), BitHistoryMap(session).probability(7));
}

TEST(BitHistoryMap, LearnsTheCodedBitsOfItsOwnSession) {
  // Two sessions side by side: each map trains on its own session's coded bit only.
  ResourceMeter meter;
  ModellingSession ones(meter, 0);
  ModellingSession zeros(meter, 0);
  BitHistoryMap fromOnes(ones);
  BitHistoryMap fromZeros(zeros);
  ones.state.codedBit = 1;
  zeros.state.codedBit = 0;
  fromOnes.predict(0);
  fromZeros.predict(0);
  EXPECT_EQ(fromOnes.probability(0), 32896);
  EXPECT_EQ(fromZeros.probability(0), 32640);
  // Its table of 256 entries is counted in the session's meter.
  const std::int64_t before = meter.currentBytes;
  {
    BitHistoryMap counted(ones);
    EXPECT_EQ(meter.currentBytes - before, 512);
  }
  EXPECT_EQ(meter.currentBytes, before);
}

}  // namespace
}  // namespace tulvo
