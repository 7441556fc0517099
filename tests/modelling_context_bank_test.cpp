// HashedContextBank and BucketTable, driven through modelState bit by bit as the predictor does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "modelling/bucket_table.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/logistic_mixer.h"
#include "modelling/model_state.h"

namespace tulvo {
namespace {

// What one contribute() call gave, and where context 0's state reference pointed afterwards.
struct BitRecord {
  std::vector<std::int16_t> inputs;
  std::int32_t known = 0;
  const std::uint8_t* state0 = nullptr;
  std::int32_t state0Value = -1;  // the state byte before this bit was learned, -1 for none
  std::int32_t run0Count = -1;
};

class BankDriver {
 public:
  BankDriver(std::uint32_t memoryBytes, std::int32_t contexts)
      : bank(memoryBytes, contexts), mixer(6 * contexts, 1, 2, 0) {}

  // Codes one byte: sets the contexts at bit position 0, then per bit contributes and codes it.
  std::vector<BitRecord> codeByte(const std::vector<std::uint32_t>& contexts, std::uint8_t byte) {
    std::vector<BitRecord> bits;
    for (int i = 0; i < 8; ++i) {
      if (modelState.bitPosition == 0) {
        for (const std::uint32_t v : contexts) bank.setContext(v);
      }
      mixer.learn();
      BitRecord record;
      record.known = bank.contribute(mixer);
      record.inputs.assign(mixer.inputs(), mixer.inputs() + mixer.inputCount());
      if (bank.setCount() > 0 || i == 7) {
        if (!contexts.empty()) {
          record.state0 = bank.currentState(0);
          record.state0Value = record.state0 != nullptr ? *record.state0 : -1;
          record.run0Count = bank.runRecord(0)[0];
        }
      }
      bits.push_back(record);
      modelState.codedBit = (byte >> (7 - i)) & 1;
      modelState.advanceBit();
    }
    return bits;
  }

  HashedContextBank bank;
  LogisticMixer mixer;
};

class ContextBank : public testing::Test {
 protected:
  void SetUp() override { resetModelState(0); }
};

TEST_F(ContextBank, NoContextsContributeNothing) {
  BankDriver driver(1u << 16, 4);
  for (const std::uint8_t byte : {0x00, 0xFF, 0x5A}) {
    for (const BitRecord& bit : driver.codeByte({}, byte)) {
      EXPECT_EQ(bit.known, 0);
      EXPECT_TRUE(bit.inputs.empty());
    }
  }
  EXPECT_EQ(driver.bank.setCount(), 0);
}

TEST_F(ContextBank, FirstOccurrenceHasStatesForBits7And6Only) {
  BankDriver driver(1u << 16, 2);
  const auto bits = driver.codeByte({12345u, 777u}, 0xB7);
  for (int bp = 0; bp < 8; ++bp) {
    const BitRecord& bit = bits[static_cast<std::size_t>(bp)];
    ASSERT_EQ(bit.inputs.size(), 12u);
    EXPECT_EQ(bit.known, 0) << "bp " << bp;
    if (bp < 2) EXPECT_NE(bit.state0, nullptr) << "bp " << bp;
    else EXPECT_EQ(bit.state0, nullptr) << "bp " << bp;
    for (int c = 0; c < 2; ++c) {
      const std::int16_t* in = bit.inputs.data() + 6 * c;
      EXPECT_EQ(in[0], 0) << "no run input yet, bp " << bp;
      // State 0: the third input is 0, the fourth and fifth equal q - r.
      EXPECT_EQ(in[3], 0);
      EXPECT_EQ(in[4], in[2]);
      EXPECT_EQ(in[5], in[2]);
    }
  }
  EXPECT_EQ(driver.bank.setCount(), 0);  // back to 0 after bit position 7
}

TEST_F(ContextBank, SecondOccurrenceIsPrefilledAlongTheFollowingByte) {
  const std::uint8_t b = 0x5A;
  struct Case {
    std::uint8_t next;
    int agreeUntil;  // bits 7..(8 - agreeUntil) of next match b
  };
  for (const Case c : {Case{b, 8}, Case{static_cast<std::uint8_t>(b ^ 0x20), 2}, Case{static_cast<std::uint8_t>(b ^ 0x01), 7}}) {
    resetModelState(0);
    BankDriver driver(1u << 16, 1);
    driver.codeByte({42u}, b);
    driver.codeByte({43u}, 0x00);
    const auto bits = driver.codeByte({42u}, c.next);
    const std::int32_t strength = fixedLog2(3) << 3;  // run record (2, b): even count
    for (int bp = 0; bp < 8; ++bp) {
      const BitRecord& bit = bits[static_cast<std::size_t>(bp)];
      const int bBit = (b >> (7 - bp)) & 1;
      const bool onPath = bp <= c.agreeUntil;
      if (bp >= 2 && onPath) {
        // Prefilled states: 1 after one zero, 2 after one one.
        EXPECT_EQ(bit.state0Value, bBit + 1) << "next " << int(c.next) << " bp " << bp;
      }
      if (onPath) {
        EXPECT_EQ(bit.known, 1) << "next " << int(c.next) << " bp " << bp;
      }
      EXPECT_EQ(bit.run0Count, 2);
      EXPECT_EQ(bit.inputs[0], onPath ? (bBit ? strength : -strength) : 0) << "next " << int(c.next) << " bp " << bp;
    }
  }
}

TEST_F(ContextBank, ContextFollowedTwiceInARowIsPrefilledOnItsThirdByte) {
  // The run record of a byte is written at the start of the next byte, after that byte's lookup:
  // with the same context in consecutive bytes the prefill waits one byte longer.
  BankDriver driver(1u << 16, 1);
  driver.codeByte({9u}, 0xF0);
  auto second = driver.codeByte({9u}, 0xF0);
  EXPECT_EQ(second[0].run0Count, 2);
  EXPECT_EQ(second[2].state0Value, 0);  // second slot exists now, but fresh
  EXPECT_EQ(second[7].state0Value, 0);
  auto third = driver.codeByte({9u}, 0xF0);
  EXPECT_EQ(third[2].state0Value, 2);
  EXPECT_EQ(third[7].state0Value, 1);
  EXPECT_EQ(third[0].run0Count, 4);
}

TEST_F(ContextBank, RunCountsSaturate) {
  BankDriver driver(1u << 20, 1);
  std::vector<int> counts;
  std::vector<int> runInputs;
  auto code = [&](std::uint8_t byte) {
    const auto bits = driver.codeByte({5u}, byte);
    counts.push_back(bits[0].run0Count);
    runInputs.push_back(bits[0].inputs[0]);
  };
  code('a');
  for (int i = 0; i < 140; ++i) code('a');
  // Even counts climb by 2 to 254 and stay there.
  for (int k = 1; k <= 140; ++k) EXPECT_EQ(counts[static_cast<std::size_t>(k)], std::min(2 * k, 254)) << "byte " << k;
  EXPECT_EQ(runInputs.back(), -(fixedLog2(255) << 3));  // 'a' has bit 7 clear
  // A different byte sets 1; odd counts climb to 255, then the next repeat sets 128.
  counts.clear();
  runInputs.clear();
  code(0xE1);  // its record is written at the next byte
  for (int i = 0; i < 130; ++i) code(0xE1);
  EXPECT_EQ(counts[1], 1);
  for (int k = 1; k <= 128; ++k) EXPECT_EQ(counts[static_cast<std::size_t>(k)], 2 * k - 1) << "byte " << k;
  EXPECT_EQ(counts[129], 128);
  EXPECT_EQ(counts[130], 130);
  EXPECT_EQ(runInputs[128], fixedLog2(256) << 2);  // count 255, odd: shift 2; 0xE1 has bit 7 set
  EXPECT_EQ(runInputs[130], fixedLog2(131) << 3);
}

// Finds a context value whose hash in slot 0 has the wanted upper half (zero or not).
std::uint32_t contextWithChecksum(bool zero) {
  for (std::uint32_t v = 1;; ++v) {
    const std::uint32_t h = indexedContextHash(v, 0);
    if (((h >> 16) == 0) == zero && ((h + 1u) & 0xFFu) != 0) return v;
  }
}

TEST_F(ContextBank, NewContextInAFreshBucketTakesSlot1UnlessItsChecksumIsZero) {
  for (const bool zero : {false, true}) {
    resetModelState(0);
    BankDriver driver(1u << 14, 1);
    const std::uint32_t v = contextWithChecksum(zero);
    const std::uint32_t h = indexedContextHash(v, 0);
    const auto bits = driver.codeByte({v}, 0x00);
    ContextBucket& bucket = driver.bank.bucketFor(h, 1);
    const std::uint32_t slot = zero ? 0 : 1;
    EXPECT_EQ(bits[0].state0, bucket.slots + 7 * slot) << "zero checksum " << zero;
    EXPECT_EQ(bucket.checksums[slot], h >> 16);
    EXPECT_EQ(bucket.recency, zero ? 0x00 : 0xF1);
  }
}

TEST_F(ContextBank, SlotLookupRecencyAndPriority) {
  struct Case {
    const char* name;
    std::uint16_t checksums[7];
    std::uint8_t recency;
    std::uint8_t priorities[7];
    std::uint16_t wanted;
    int slot;
    std::uint8_t recencyAfter;
    bool fresh;
  };
  const Case cases[] = {
      {"fresh bucket", {0, 0, 0, 0, 0, 0, 0}, 0x00, {0, 0, 0, 0, 0, 0, 0}, 5, 1, 0xF1, true},
      {"zero checksum matches slot 0", {0, 0, 0, 0, 0, 0, 0}, 0x00, {0, 0, 0, 0, 0, 0, 0}, 0, 0, 0x00, false},
      {"most recent first", {1, 2, 3, 9, 5, 9, 7}, 0x23, {1, 1, 1, 1, 1, 1, 1}, 9, 3, 0x23, false},
      {"match elsewhere", {1, 2, 3, 4, 5, 9, 7}, 0x23, {1, 1, 1, 1, 1, 1, 1}, 9, 5, 0x35, false},
      {"lowest priority, ties keep the earlier slot", {1, 2, 3, 4, 5, 6, 7}, 0x21, {9, 0, 0, 4, 4, 7, 8}, 99, 3, 0xF3, true},
      {"no previous slot", {1, 2, 3, 4, 5, 6, 7}, 0xF2, {3, 3, 0, 2, 3, 2, 3}, 99, 3, 0xF3, true},
      {"previous slot never replaced", {1, 2, 3, 4, 5, 6, 7}, 0x60, {0, 5, 5, 5, 5, 5, 0}, 99, 1, 0xF1, true},
  };
  for (const Case& c : cases) {
    HashedContextBank bank(64, 1);
    ContextBucket& bucket = bank.bucketFor(0, 0);
    std::memcpy(bucket.checksums, c.checksums, sizeof(bucket.checksums));
    bucket.recency = c.recency;
    for (int j = 0; j < 7; ++j) {
      for (int k = 0; k < 7; ++k) bucket.slot(static_cast<std::uint32_t>(j))[k] = static_cast<std::uint8_t>(k == 0 ? c.priorities[j] : 0x11 * (j + 1));
    }
    const std::uint32_t h = (static_cast<std::uint32_t>(c.wanted) << 16) | 0x1234u;
    std::uint8_t* s = bank.findSlot(h, 7);
    EXPECT_EQ(s, bucket.slot(static_cast<std::uint32_t>(c.slot))) << c.name;
    EXPECT_EQ(bucket.recency, c.recencyAfter) << c.name;
    EXPECT_EQ(bucket.checksums[c.slot], c.wanted) << c.name;
    for (int k = 0; k < 7; ++k) {
      const int expected = c.fresh ? 0 : (k == 0 ? c.priorities[c.slot] : 0x11 * (c.slot + 1));
      EXPECT_EQ(s[k], expected) << c.name << " byte " << k;
    }
  }
}

TEST_F(ContextBank, ExtraContextsInOneByteAreIgnored) {
  BankDriver driver(1u << 12, 2);
  const auto bits = driver.codeByte({1u, 2u, 3u, 4u}, 0x41);
  for (const BitRecord& bit : bits) EXPECT_EQ(bit.inputs.size(), 12u);
}

TEST_F(ContextBank, LearnsARepeatingText) {
  // Order-1 context on a period-3 text: after warming up every state predicts its bit.
  BankDriver driver(1u << 16, 1);
  const char* text = "abc";
  int right = 0, total = 0;
  for (int i = 0; i < 600; ++i) {
    const std::uint8_t byte = static_cast<std::uint8_t>(text[i % 3]);
    const auto bits = driver.codeByte({modelState.byteBack(1)}, byte);
    if (i < 300) continue;
    for (int bp = 0; bp < 8; ++bp) {
      const int bit = (byte >> (7 - bp)) & 1;
      const int stretched = bits[static_cast<std::size_t>(bp)].inputs[1];
      right += (stretched > 0) == (bit == 1);
      ++total;
      EXPECT_EQ(bits[static_cast<std::size_t>(bp)].known, 1);
      // The run record is even and agrees all the way.
      EXPECT_NE(bits[static_cast<std::size_t>(bp)].inputs[0], 0);
    }
  }
  EXPECT_EQ(right, total);
}

// --- BucketTable ------------------------------------------------------------------------------

std::uint16_t checksumOf(const BucketTable& table, int i) {
  std::uint16_t c;
  std::memcpy(&c, table.element(i), 2);
  return c;
}

// Fills the one bucket of an 8-element table with hashes 1..8 (element j then holds 8 - j) and
// gives each the priority from the list, by hash.
void fillBucket(BucketTable& table, const int (&priorities)[8]) {
  for (std::uint32_t h = 1; h <= 8; ++h) table.find(h)[0] = static_cast<std::uint8_t>(priorities[h - 1]);
}

TEST(BucketTable, ClaimsEmptyElementsAndMovesHitsToTheFront) {
  BucketTable table(4, 8);
  std::uint8_t* p = table.find(0x00010001u);  // checksum (h ^ h >> 16) & 65535 = 0
  EXPECT_EQ(p, table.element(0) + 2);
  EXPECT_EQ(p[0], 0);
  p[0] = 1;
  p[1] = 0xAB;
  const int priorities[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  BucketTable full(4, 8);
  fillBucket(full, priorities);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(checksumOf(full, j), 8 - j);
  // A hit on element 5 (hash 3) moves it to the front; 0..4 move up by one.
  std::uint8_t* hit = full.find(3);
  EXPECT_EQ(hit, full.element(0) + 2);
  EXPECT_EQ(hit[0], 3);
  const int order[8] = {3, 8, 7, 6, 5, 4, 2, 1};
  for (int j = 0; j < 8; ++j) EXPECT_EQ(checksumOf(full, j), order[j]);
  // A hit on the front changes nothing.
  EXPECT_EQ(full.find(3), full.element(0) + 2);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(checksumOf(full, j), order[j]);
}

TEST(BucketTable, FullBucketDropsElement6OrElement7ByPriority) {
  struct Case {
    int priority6, priority7;
    int dropped;  // the hash that leaves: element 6 holds hash 2, element 7 hash 1
  };
  for (const Case c : {Case{3, 5, 2}, Case{5, 3, 1}, Case{4, 4, 1}}) {
    BucketTable table(4, 8);
    int priorities[8] = {c.priority7, c.priority6, 9, 9, 9, 9, 9, 9};
    fillBucket(table, priorities);
    std::uint8_t* p = table.find(100);
    EXPECT_EQ(p, table.element(0) + 2);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 0);
    std::vector<int> order;
    for (int j = 0; j < 8; ++j) order.push_back(checksumOf(table, j));
    std::vector<int> expected = {100, 8, 7, 6, 5, 4, 3, 2, 1};
    expected.erase(std::find(expected.begin(), expected.end(), c.dropped));
    EXPECT_EQ(order, expected) << "priorities " << c.priority6 << ", " << c.priority7;
  }
}

TEST(BucketTable, NineByteElementsMoveWithTheirPayload) {
  BucketTable table(9, 16);
  // Hashes whose bucket start (h * 8) & 15 is 8 and whose checksums differ.
  const std::uint32_t hashes[3] = {1, 3, 5};
  for (const std::uint32_t h : hashes) {
    std::uint8_t* p = table.find(h);
    p[0] = 1;
    for (int k = 1; k < 7; ++k) p[k] = static_cast<std::uint8_t>(h * 10 + k);
  }
  EXPECT_EQ(checksumOf(table, 8), 5);
  std::uint8_t* p = table.find(1);
  EXPECT_EQ(p, table.element(8) + 2);
  for (int k = 1; k < 7; ++k) EXPECT_EQ(p[k], 10 + k);
  EXPECT_EQ(checksumOf(table, 9), 5);
  EXPECT_EQ(checksumOf(table, 10), 3);
  EXPECT_EQ(checksumOf(table, 0), 0);  // the other bucket is untouched
}

TEST(BucketTable, AFreeElementIsClaimedBeforeALaterMatch) {
  // An element with priority 0 takes the checksum at once, even when a later element holds it.
  BucketTable table(4, 8);
  const int priorities[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  fillBucket(table, priorities);  // element j holds hash 8 - j
  table.find(8)[0] = 0;           // element 0 (hash 8) becomes free
  std::uint8_t* p = table.find(2);
  EXPECT_EQ(p, table.element(0) + 2);
  EXPECT_EQ(checksumOf(table, 0), 2);
  EXPECT_EQ(checksumOf(table, 6), 2);  // the old element of hash 2 stays behind
}

}  // namespace
}  // namespace tulvo
