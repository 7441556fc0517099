// HashedContextBank and BucketTable, driven through a session's state bit by bit as the predictor does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modelling/bank_input_tables.h"
#include "modelling/bank_map_kernels.h"
#include "modelling/bucket_table.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/bit_record.h"
#include "modelling/model_state.h"
#include "modelling/modelling_session.h"

namespace tulvo {
namespace {

// What one contribute() call gave, and where context 0's state reference pointed afterwards.
struct ContributedBit {
  std::vector<std::int16_t> inputs;
  std::int32_t known = 0;
  const std::uint8_t* state0 = nullptr;
  std::int32_t state0Value = -1;  // the state byte before this bit was learned, -1 for none
  std::int32_t run0Count = -1;
};

class BankDriver {
 public:
  BankDriver(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contexts)
      : state(session.state),
        bank(session, memoryBytes, contexts),
        record(session.meter, (6 * contexts + 7) & ~7, 1, bankMapBlocks(contexts)) {}

  // The bank's inputs for the next bit: its serial pass, then the map pass the record holds.
  std::int32_t contribute() {
    record.begin(state.codedBit);
    const std::int32_t known = bank.contribute(record);
    record.runMapPasses();
    return known;
  }
  std::vector<std::int16_t> inputs() const {
    return std::vector<std::int16_t>(record.inputs.inputs(), record.inputs.inputs() + record.inputCount());
  }

  // Codes one byte: sets the contexts at bit position 0, then per bit contributes and codes it.
  std::vector<ContributedBit> codeByte(const std::vector<std::uint32_t>& contexts, std::uint8_t byte) {
    std::vector<ContributedBit> bits;
    for (int i = 0; i < 8; ++i) {
      if (state.bitPosition == 0) {
        for (const std::uint32_t v : contexts) bank.setContext(v);
      }
      ContributedBit bit;
      bit.known = contribute();
      bit.inputs = inputs();
      if (bank.setCount() > 0 || i == 7) {
        if (!contexts.empty()) {
          bit.state0 = bank.currentState(0);
          bit.state0Value = bit.state0 != nullptr ? *bit.state0 : -1;
          bit.run0Count = bank.runRecord(0)[0];
        }
      }
      bits.push_back(bit);
      state.advanceBit((byte >> (7 - i)) & 1);
    }
    return bits;
  }

  ModelState& state;
  HashedContextBank bank;
  BitRecord record;
};

// Every test starts from a fresh level-0 session; freshSession() replaces it by a new one for tests
// that run several independent cases.
class ContextBank : public testing::Test {
 protected:
  ModellingSession& freshSession() {
    session_ = std::make_unique<ModellingSession>(meter_, 0);
    return *session_;
  }
  ModellingSession& session() { return *session_; }
  ModelState& state() { return session_->state; }

  ResourceMeter meter_;
  std::unique_ptr<ModellingSession> session_ = std::make_unique<ModellingSession>(meter_, 0);
};

TEST_F(ContextBank, NoContextsContributeNothing) {
  BankDriver driver(session(), 1u << 16, 4);
  for (const std::uint8_t byte : {0x00, 0xFF, 0x5A}) {
    for (const ContributedBit& bit : driver.codeByte({}, byte)) {
      EXPECT_EQ(bit.known, 0);
      EXPECT_TRUE(bit.inputs.empty());
    }
  }
  EXPECT_EQ(driver.bank.setCount(), 0);
}

TEST_F(ContextBank, FirstOccurrenceHasStatesForBits7And6Only) {
  BankDriver driver(session(), 1u << 16, 2);
  const auto bits = driver.codeByte({12345u, 777u}, 0xB7);
  for (int bp = 0; bp < 8; ++bp) {
    const ContributedBit& bit = bits[static_cast<std::size_t>(bp)];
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
    freshSession();
    BankDriver driver(session(), 1u << 16, 1);
    driver.codeByte({42u}, b);
    driver.codeByte({43u}, 0x00);
    const auto bits = driver.codeByte({42u}, c.next);
    const std::int32_t strength = fixedLog2(3) << 3;  // run record (2, b): even count
    for (int bp = 0; bp < 8; ++bp) {
      const ContributedBit& bit = bits[static_cast<std::size_t>(bp)];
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
  BankDriver driver(session(), 1u << 16, 1);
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
  BankDriver driver(session(), 1u << 20, 1);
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
    freshSession();
    BankDriver driver(session(), 1u << 14, 1);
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
    HashedContextBank bank(session(), 64, 1);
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
  BankDriver driver(session(), 1u << 12, 2);
#if defined(TULVO_CHECKS)
  // Checked builds stop at the first context beyond the limit; up to the limit is accepted.
  EXPECT_DEATH(driver.codeByte({1u, 2u, 3u, 4u}, 0x41), "check failed: setCount_ < contextLimit_");
  const auto bits = driver.codeByte({1u, 2u}, 0x41);
#else
  const auto bits = driver.codeByte({1u, 2u, 3u, 4u}, 0x41);
#endif
  for (const ContributedBit& bit : bits) EXPECT_EQ(bit.inputs.size(), 12u);
}

TEST_F(ContextBank, LearnsARepeatingText) {
  // Order-1 context on a period-3 text: after warming up every state predicts its bit.
  BankDriver driver(session(), 1u << 16, 1);
  const char* text = "abc";
  int right = 0, total = 0;
  for (int i = 0; i < 600; ++i) {
    const std::uint8_t byte = static_cast<std::uint8_t>(text[i % 3]);
    const auto bits = driver.codeByte({state().byteBack(1)}, byte);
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

// A literal model of the bank over a plain byte array in the bucket layout (checksums at bytes
// 0..13, recency byte 14, seven 7-byte slots from byte 15), with its own replica of the session's
// random source and its own maps. It follows the steps one by one, with none of the bank's per-position loops,
// locals or prefetches, so that the two can be compared input for input and byte for byte.
class ReferenceBank {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;

  ReferenceBank(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contextLimit)
      : state_(session.state),
        memory_(memoryBytes, 0),
        bucketMask_(memoryBytes / 64u - 1u),
        contextLimit_(contextLimit),
        hashes_(static_cast<std::size_t>(contextLimit)),
        current_(static_cast<std::size_t>(contextLimit), 15),
        slotStart_(static_cast<std::size_t>(contextLimit), 15),
        run_(static_cast<std::size_t>(contextLimit), 18) {
    for (std::int32_t i = 0; i < contextLimit; ++i) maps_.push_back(std::make_unique<BitHistoryMap>(session));
    // The generator from its seeds, brought to where the session's source stands.
    random_[0] = 123456789u;
    random_[1] = 987654321u;
    for (std::size_t i = 2; i < 64; ++i) random_[i] = random_[i - 1] * 11u + ((random_[i - 2] * 23u) >> 4);
    while (randomIndex_ != session.random.draws()) nextRandom();
  }

  void setContext(std::uint32_t v) {
    if (setCount_ >= contextLimit_) return;
    hashes_[static_cast<std::size_t>(setCount_)] = indexedContextHash(v, static_cast<std::uint32_t>(setCount_));
    ++setCount_;
  }

  std::int32_t contribute(std::vector<std::int16_t>& inputs) {
    const std::int32_t bp = state_.bitPosition;
    const std::int32_t pb = state_.partialByte;
    const std::int32_t bit = state_.codedBit;
    std::int32_t count = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(setCount_); ++i) {
      if (current_[i] != kNone) {
        std::uint32_t t = nextState(memory_[current_[i]], bit);
        if (t >= 204) {
          const std::uint32_t v = nextRandom();
          if ((v << ((452 - t) >> 3)) != 0) t -= 4;
        }
        memory_[current_[i]] = static_cast<std::uint8_t>(t);
      }
      if (bp >= 2 && memory_[run_[i]] == 0) {
        current_[i] = kNone;
      } else if (bp == 1 || bp == 3 || bp == 6) {
        current_[i] = slotStart_[i] + 1 + static_cast<std::size_t>(pb & 1);
      } else if (bp == 4 || bp == 7) {
        current_[i] = slotStart_[i] + 3 + static_cast<std::size_t>(pb & 3);
      } else {
        const std::uint32_t h = hashes_[i];
        const std::size_t s = findSlot(h, static_cast<std::uint32_t>(pb));
        slotStart_[i] = current_[i] = s;
        if (bp == 0) {
          if (memory_[s + 3] == 2) {
            const std::uint32_t b = memory_[s + 4];
            auto bitOf = [b](int k) { return static_cast<std::size_t>((b >> k) & 1u); };
            const std::size_t t = findSlot(h, (b + 256) >> 6);
            memory_[t] = static_cast<std::uint8_t>(bitOf(5) + 1);
            memory_[t + 1 + bitOf(5)] = static_cast<std::uint8_t>(bitOf(4) + 1);
            memory_[t + 3 + 2 * bitOf(5) + bitOf(4)] = static_cast<std::uint8_t>(bitOf(3) + 1);
            const std::size_t u = findSlot(h, (b + 256) >> 3);
            memory_[u] = static_cast<std::uint8_t>(bitOf(2) + 1);
            memory_[u + 1 + bitOf(2)] = static_cast<std::uint8_t>(bitOf(1) + 1);
            memory_[u + 3 + 2 * bitOf(2) + bitOf(1)] = static_cast<std::uint8_t>(bitOf(0) + 1);
            memory_[s + 6] = 0;
          }
          const std::size_t r = run_[i];
          const std::uint8_t x = state_.byteBack(1);
          if (memory_[r] == 0) {
            memory_[r] = 2;
            memory_[r + 1] = x;
          } else if (memory_[r + 1] != x) {
            memory_[r] = 1;
            memory_[r + 1] = x;
          } else if (memory_[r] <= 253) {
            memory_[r] = static_cast<std::uint8_t>(memory_[r] + 2);
          } else if (memory_[r] == 255) {
            memory_[r] = 128;
          }
          run_[i] = s + 3;
        }
      }
      const std::int32_t n = memory_[run_[i]];
      const std::int32_t b = memory_[run_[i] + 1];
      std::int32_t runInput = 0;
      if (((b + 256) >> (8 - bp)) == pb) {
        runInput = fixedLog2(n + 1) << (n % 2 == 0 ? 3 : 2);
        if (((b >> (7 - bp)) & 1) == 0) runInput = -runInput;
      }
      inputs.push_back(static_cast<std::int16_t>(runInput));
      const std::int32_t s = current_[i] == kNone ? 0 : memory_[current_[i]];
      const std::int32_t p = maps_[i]->predict(s);
      const std::int32_t st = logit(p) >> 2;
      const std::int32_t q = p >> 4;
      const std::int32_t r = 255 - q;
      const std::int32_t a = zeroCount(s) == 0 ? 1 : 0;
      const std::int32_t bb = oneCount(s) == 0 ? 1 : 0;
      for (const std::int32_t in : {st, q - r, st * (a - bb), (a ? q : 0) - (bb ? r : 0), (bb ? q : 0) - (a ? r : 0)})
        inputs.push_back(static_cast<std::int16_t>(in));
      if (s != 0) ++count;
    }
    if (bp == 7) setCount_ = 0;
    return count;
  }

  const std::uint8_t* bucket(std::uint32_t index) const { return memory_.data() + 64u * index; }
  std::uint32_t randomIndex() const { return randomIndex_; }

  std::uint32_t nextRandom() {
    const std::uint32_t v = random_[(randomIndex_ - 54u) & 63u] ^ random_[(randomIndex_ - 23u) & 63u];
    ++randomIndex_;
    random_[randomIndex_ & 63u] = v;
    return v;
  }

 private:
  std::size_t findSlot(std::uint32_t h, std::uint32_t k) {
    const std::size_t base = 64u * ((h + k) & bucketMask_);
    auto checksum = [&](std::uint32_t j) { return memory_[base + 2 * j] | (memory_[base + 2 * j + 1] << 8); };
    auto slot = [&](std::uint32_t j) { return base + 15 + 7 * j; };
    const std::uint32_t c = h >> 16;
    const std::uint32_t recency = memory_[base + 14];
    const std::uint32_t m = recency & 15;
    if (static_cast<std::uint32_t>(checksum(m)) == c) return slot(m);
    std::uint32_t candidate = 99, lowest = 65535;
    for (std::uint32_t j = 0; j < 7; ++j) {
      if (static_cast<std::uint32_t>(checksum(j)) == c) {
        memory_[base + 14] = static_cast<std::uint8_t>(((recency & 15) << 4) | j);
        return slot(j);
      }
      if (j != m && j != (recency >> 4) && memory_[slot(j)] < lowest) {
        lowest = memory_[slot(j)];
        candidate = j;
      }
    }
    EXPECT_LT(candidate, 7u);
    memory_[base + 14] = static_cast<std::uint8_t>(candidate | 0xF0);
    memory_[base + 2 * candidate] = static_cast<std::uint8_t>(c & 255);
    memory_[base + 2 * candidate + 1] = static_cast<std::uint8_t>(c >> 8);
    for (std::size_t b = 0; b < 7; ++b) memory_[slot(candidate) + b] = 0;
    return slot(candidate);
  }

  const ModelState& state_;
  std::vector<std::uint8_t> memory_;
  std::uint32_t bucketMask_;
  std::int32_t contextLimit_;
  std::int32_t setCount_ = 0;
  std::vector<std::uint32_t> hashes_;
  std::vector<std::size_t> current_, slotStart_, run_;  // offsets into memory_, kNone for none
  std::vector<std::unique_ptr<BitHistoryMap>> maps_;
  std::array<std::uint32_t, 64> random_{};
  std::uint32_t randomIndex_ = 0;
};

TEST_F(ContextBank, EqualsALiteralModelOfTheDefinition) {
  // Tiny banks recycle slots all the time (also slots that a run reference of the previous byte
  // still points into); the large one keeps contexts long enough for long runs and prefills. The
  // number of contexts varies from byte to byte, so maps and references of unused contexts go stale.
  const std::string text =
      "the cat sat on the mat; the cat sat on the hat. aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa "
      "\x01\x02\x03\x01\x02\x03\xff\xfe\xff\xfe the cat sat on the mat!";
  struct Shape {
    std::uint32_t memoryBytes;
    std::int32_t contexts;
  };
  for (const Shape shape : {Shape{64, 1}, Shape{64, 2}, Shape{64, 5}, Shape{512, 5}, Shape{1u << 16, 5}}) {
    ModellingSession& session = freshSession();
    const std::uint32_t memoryBytes = shape.memoryBytes;
    const std::int32_t contexts = shape.contexts;
    BankDriver driver(session, memoryBytes, contexts);
    ReferenceBank reference(session, memoryBytes, contexts);
    std::uint32_t noise = 1;
    for (std::int32_t position = 0; position < 6000; ++position) {
      noise = noise * 1664525u + 1013904223u;
      const std::uint8_t byte = (noise >> 28) == 0 ? static_cast<std::uint8_t>(noise >> 8)
                                                   : static_cast<std::uint8_t>(text[static_cast<std::size_t>(position) % text.size()]);
      const std::uint32_t c1 = session.state.byteBack(1), c2 = session.state.byteBack(2), c3 = session.state.byteBack(3);
      const std::vector<std::uint32_t> all = {0u, c1, c1 | c2 << 8, combineHash(c1, c2, c3), static_cast<std::uint32_t>(position % 3)};
      const std::vector<std::uint32_t> chosen(all.begin(), all.begin() + 1 + (position % 7 == 0 ? noise % contexts : contexts - 1));
      for (int bp = 0; bp < 8; ++bp) {
        if (bp == 0) {
          for (const std::uint32_t v : chosen) {
            driver.bank.setContext(v);
            reference.setContext(v);
          }
        }
        const std::int32_t known = driver.contribute();
        std::vector<std::int16_t> expected;
        const std::int32_t expectedKnown = reference.contribute(expected);
        ASSERT_EQ(known, expectedKnown) << "memory " << memoryBytes << " contexts " << contexts << " byte " << position << " bp " << bp;
        ASSERT_EQ(driver.inputs(), expected)
            << "memory " << memoryBytes << " contexts " << contexts << " byte " << position << " bp " << bp;
        ASSERT_EQ(session.random.draws(), reference.randomIndex()) << "memory " << memoryBytes << " contexts " << contexts << " byte " << position << " bp " << bp;
        session.state.advanceBit((byte >> (7 - bp)) & 1);
      }
      if (memoryBytes <= 512u || position % 1000 == 999) {
        for (std::uint32_t b = 0; b < memoryBytes / 64u; ++b) {
          ASSERT_EQ(std::memcmp(&driver.bank.bucketFor(b, 0), reference.bucket(b), 64), 0)
              << "memory " << memoryBytes << " contexts " << contexts << " byte " << position << " bucket " << b;
        }
      }
    }
    // The bank draws in every context and advances the source only where a draw counts; the
    // sequence it leaves behind must be the one a plain draw-when-needed source would give.
    for (int k = 0; k < 200; ++k) {
      ASSERT_EQ(session.random.next(), reference.nextRandom()) << "memory " << memoryBytes << " contexts " << contexts << " draw " << k;
    }
  }
}

// --- Input tables -------------------------------------------------------------------------------

TEST(BankInputTables, DrawRuleRunInputAndRunUpdateEqualTheirDefinitions) {
  const BankInputTables& tables = bankInputTables();
  // The randomised update: a successor t of 204 or more draws v and steps back by 4 unless
  // v << ((452 - t) >> 3) is 0. Every t, against draws with each low bit pattern and high bits.
  for (std::uint32_t t = 0; t < 256; ++t) {
    const std::uint32_t rule = tables.drawRule[t];
    ASSERT_EQ(rule >> 8, t >= 204 ? 1u : 0u) << "t " << t;
    for (std::uint32_t low = 0; low < 512; ++low) {
      for (const std::uint32_t high : {0u, 0x80000000u, 0x12345600u, 0xFFFFFE00u}) {
        const std::uint32_t v = high | low;
        const bool definition = t >= 204 && (v << ((452 - t) >> 3)) != 0;
        ASSERT_EQ((v & rule & 255u) != 0, definition) << "t " << t << " v " << v;
      }
    }
  }
  // The run input: for run count n and run byte b at bit position bp with partial byte pb, the
  // strength fixedLog2(n + 1) << (3 for even n, 2 for odd) signed by b's next bit where b agrees
  // with pb so far, else 0; looked up as runInput[n][min(d, 2)] with d from one shift and XOR.
  for (const std::int32_t n : {0, 1, 2, 3, 4, 127, 128, 129, 253, 254, 255}) {
    const std::int32_t strength = fixedLog2(n + 1) << (n % 2 == 0 ? 3 : 2);
    for (std::int32_t b = 0; b < 256; ++b) {
      for (std::int32_t bp = 0; bp < 8; ++bp) {
        for (std::int32_t pb = 1 << bp; pb < 2 << bp; ++pb) {
          const bool agrees = ((b + 256) >> (8 - bp)) == pb;
          const std::int32_t definition = agrees ? (((b >> (7 - bp)) & 1) != 0 ? strength : -strength) : 0;
          const std::uint32_t d = (static_cast<std::uint32_t>(b + 256) >> (7 - bp)) ^ (2u * static_cast<std::uint32_t>(pb));
          ASSERT_EQ(tables.runInput[n][d < 2u ? d : 2u], definition) << "n " << n << " b " << b << " bp " << bp << " pb " << pb;
        }
      }
    }
  }
  // The run update, every count either way: a new run starts at 2, a broken one restarts at 1,
  // a repeat counts up by 2 to 254 and 255 drops to 128.
  for (std::int32_t n = 0; n < 256; ++n) {
    const std::int32_t repeat = n == 0 ? 2 : n <= 253 ? n + 2 : n == 255 ? 128 : 254;
    EXPECT_EQ(tables.runUpdate[0][n], n == 0 ? 2 : 1) << "broken, n " << n;
    EXPECT_EQ(tables.runUpdate[1][n], repeat) << "repeat, n " << n;
  }
}

// --- Map pass kernels -------------------------------------------------------------------------

// One bank's map-pass arrays for contexts of whole blocks, kept to the arrays' invariant (each
// last entry is the entry at its last index, inside the context's own map); the pass covers the
// contexts from first on, as a pass over the contexts of several banks may.
struct MapPassArrays {
  explicit MapPassArrays(std::int32_t contexts, std::int32_t firstContext = 0)
      : blocks(bankMapBlocks(contexts)),
        first(firstContext),
        probabilities(static_cast<std::size_t>(256 * (first + blocks) + kBankMapPadding)),
        lastIndices(static_cast<std::size_t>(first + blocks)),
        lastEntries(static_cast<std::size_t>(first + blocks)),
        newStates(static_cast<std::size_t>(blocks)),
        runRecords(static_cast<std::size_t>(blocks)) {}

  BankMapArrays view() {
    return {probabilities.data(), lastIndices.data() + first, lastEntries.data() + first, newStates.data(), runRecords.data(),
            &bankInputTables(), 7 - bitPosition, 2u * static_cast<std::uint32_t>(partialByte), first};
  }
  bool operator==(const MapPassArrays&) const = default;

  std::int32_t blocks;
  std::int32_t first;  // the pass's first context
  std::vector<std::uint16_t> probabilities;
  std::vector<std::int32_t> lastIndices, lastEntries;
  std::vector<std::int16_t> newStates, runRecords;  // run records: count | byte << 8
  std::int32_t bitPosition = 0;
  std::int32_t partialByte = 1;
};

// The run input of run count n and run byte b at bit position bp with partial byte pb, as
// defined: the strength fixedLog2(n + 1) << (3 for even n, 2 for odd) signed by b's next bit
// where b agrees with pb so far, else 0.
std::int32_t definedRunInput(std::int32_t n, std::int32_t b, std::int32_t bp, std::int32_t pb) {
  const std::int32_t strength = fixedLog2(n + 1) << (n % 2 == 0 ? 3 : 2);
  if (((b + 256) >> (8 - bp)) != pb) return 0;
  return ((b >> (7 - bp)) & 1) != 0 ? strength : -strength;
}

TEST(BankMapKernels, EveryVariantEqualsTheScalarDefinition) {
  // Entries at and near their limits (a run of ones drives an entry to 65409 at most, of zeros to
  // 128 at least; 0 and 65535 are where a fresh one-sided map starts), states at the ends of the
  // table, new states equal to the last ones (the entry just learned is read back), all four
  // combinations of the one-sided bits, every count of contexts in and around whole blocks, and
  // several bits in a row on the same arrays, and passes that start at the arrays' first context,
  // inside a block and at a whole block.
  std::mt19937 rng(20261224);
  static constexpr std::uint16_t kEdgeEntries[] = {0, 1, 127, 128, 129, 255, 256, 32768, 65279, 65408, 65409, 65535};
  static constexpr std::int32_t kEdgeStates[] = {0, 1, 2, 203, 204, 252, 253, 255};
  static constexpr std::int32_t kEdgeCounts[] = {0, 1, 2, 254, 255};
  auto anyEntry = [&] { return rng() % 3 == 0 ? kEdgeEntries[rng() % std::size(kEdgeEntries)] : static_cast<std::uint16_t>(rng()); };
  auto anyState = [&] { return rng() % 4 == 0 ? kEdgeStates[rng() % std::size(kEdgeStates)] : static_cast<std::int32_t>(rng() % 256); };
  ASSERT_STREQ(kBankMapKernelSets[0].name, "scalar");
  for (std::int32_t k = 1; k < kBankMapKernelSetCount; ++k) {
    const BankMapKernelSet& kernels = kBankMapKernelSets[k];
    if (!kernelLevelSupported(kernels.level)) {
      std::printf("map pass %s not supported here; skipped\n", kernels.name);
      continue;
    }
    for (const std::int32_t n : {0, 1, 2, 3, 5, 6, 7, 8, 9, 12, 15, 16, 17, 19, 23, 24, 25, 31, 32, 33, 40, 47, 48}) {
      for (int round = 0; round < 40; ++round) {
        MapPassArrays expected(n, round % 3 == 0 ? 0 : round % 3 == 1 ? 3 : 8);
        for (auto& entry : expected.probabilities) entry = anyEntry();
        for (std::int32_t i = 0; i < expected.first + expected.blocks; ++i) {
          expected.lastIndices[static_cast<std::size_t>(i)] = 256 * i + anyState();
          expected.lastEntries[static_cast<std::size_t>(i)] = expected.probabilities[static_cast<std::size_t>(expected.lastIndices[static_cast<std::size_t>(i)])];
        }
        MapPassArrays actual = expected;
        for (int bit = 0; bit < 6; ++bit) {
          expected.bitPosition = static_cast<std::int32_t>(rng() % 8);
          expected.partialByte = (1 << expected.bitPosition) + static_cast<std::int32_t>(rng() % (1u << expected.bitPosition));
          actual.bitPosition = expected.bitPosition;
          actual.partialByte = expected.partialByte;
          for (std::int32_t i = 0; i < expected.blocks; ++i) {
            const std::int32_t last = expected.lastIndices[static_cast<std::size_t>(expected.first + i)] & 255;
            const std::int32_t s = rng() % 3 == 0 ? last : anyState();
            const std::int32_t sided = round % 2 == 0 ? bankInputTables().stateCode[s] & 0x300 : static_cast<std::int32_t>(rng() % 4) << 8;
            expected.newStates[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(s | sided);
            // Run bytes that agree with the partial byte half of the time, so that every input
            // sign and the zero come up.
            const std::int32_t count = rng() % 4 == 0 ? kEdgeCounts[rng() % std::size(kEdgeCounts)] : static_cast<std::int32_t>(rng() % 256);
            const std::int32_t agreeing = ((expected.partialByte << (8 - expected.bitPosition)) & 255) |
                                          static_cast<std::int32_t>(rng() % (1u << (8 - expected.bitPosition)));
            const std::int32_t byte = rng() % 2 == 0 ? agreeing : static_cast<std::int32_t>(rng() % 256);
            expected.runRecords[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(static_cast<std::uint16_t>(count | byte << 8));
          }
          actual.newStates = expected.newStates;
          actual.runRecords = expected.runRecords;
          const std::int32_t codedBit = static_cast<std::int32_t>(rng() & 1);
          std::vector<std::int16_t> expectedInputs(static_cast<std::size_t>(6 * n));
          std::vector<std::int16_t> actualInputs(static_cast<std::size_t>(6 * expected.blocks));
          bankMapPassScalar(expected.view(), n, codedBit, expectedInputs.data());
          kernels.mapPass(actual.view(), n, codedBit, actualInputs.data());
          actualInputs.resize(static_cast<std::size_t>(6 * n));  // the rest is scratch
          ASSERT_EQ(actualInputs, expectedInputs) << kernels.name << " n " << n << " round " << round << " bit " << bit;
          ASSERT_TRUE(actual == expected) << kernels.name << " n " << n << " round " << round << " bit " << bit;
        }
      }
    }
  }
  // The bank runs the variant of the chosen level: its own, or the next narrower one it has.
  EXPECT_EQ(&activeBankMapKernels(), &chooseKernels(kBankMapKernelSets, kBankMapKernelSetCount, chosenKernelLevel()));
  EXPECT_LE(activeBankMapKernels().level, chosenKernelLevel());
  EXPECT_TRUE(kernelLevelSupported(activeBankMapKernels().level));
}

TEST(BankMapKernels, ScalarDefinitionOnHandValues) {
  // One context: the map learns its last entry and reads the new state's, and the inputs follow
  // from the entry read. A one-sided state gives its signed inputs; state 0 (both sides empty)
  // gives 0 for input 3 and q - r for inputs 4 and 5.
  struct Case {
    const char* name;
    std::int32_t codedBit, lastState, lastEntry, newState, newEntry, sided;
    std::int32_t runCount, runByte, bitPosition, partialByte;  // the run input follows from these
    std::int32_t learned, entryRead;
  };
  const Case cases[] = {
      {"one moves the last entry up", 1, 7, 32768, 9, 40000, 0, 5, 0xC0, 1, 3, 32768 + (65536 + 128 - 32768) / 256, 40000},
      {"zero moves it down, rounding", 0, 7, 32768, 9, 40000, 1, 4, 0x00, 0, 1, 32768 - 128 + 0, 40000},
      {"same state reads the learned entry", 1, 3, 1000, 3, 1000, 2, 10, 0xFF, 2, 4, 1000 + (65536 + 128 - 1000) / 256,
       1000 + (65536 + 128 - 1000) / 256},
      {"limits stay in range", 0, 255, 65535, 0, 0, 3, 255, 0x80, 0, 1, 65535 + (128 - 65535 - 255) / 256, 0},
  };
  for (const Case& c : cases) {
    MapPassArrays arrays(1);
    arrays.probabilities[static_cast<std::size_t>(c.lastState)] = static_cast<std::uint16_t>(c.lastEntry);
    arrays.probabilities[static_cast<std::size_t>(c.newState)] = static_cast<std::uint16_t>(c.newState == c.lastState ? c.lastEntry : c.newEntry);
    arrays.lastIndices[0] = c.lastState;
    arrays.lastEntries[0] = c.lastEntry;
    arrays.newStates[0] = static_cast<std::int16_t>(c.newState | c.sided << 8);
    arrays.runRecords[0] = static_cast<std::int16_t>(static_cast<std::uint16_t>(c.runCount | c.runByte << 8));
    arrays.bitPosition = c.bitPosition;
    arrays.partialByte = c.partialByte;
    std::int16_t in[6];
    bankMapPassScalar(arrays.view(), 1, c.codedBit, in);
    EXPECT_EQ(arrays.probabilities[static_cast<std::size_t>(c.lastState)], c.newState == c.lastState ? c.entryRead : c.learned) << c.name;
    EXPECT_EQ(arrays.lastIndices[0], c.newState) << c.name;
    EXPECT_EQ(arrays.lastEntries[0], c.entryRead) << c.name;
    const std::int32_t p = c.entryRead >> 4, st = logit(p) >> 2, q = p >> 4, r = 255 - q;
    const std::int32_t a = c.sided & 1, b = c.sided >> 1;
    const std::int32_t run = definedRunInput(c.runCount, c.runByte, c.bitPosition, c.partialByte);
    const std::int16_t want[6] = {static_cast<std::int16_t>(run), static_cast<std::int16_t>(st), static_cast<std::int16_t>(q - r),
                                  static_cast<std::int16_t>(st * (a - b)), static_cast<std::int16_t>(a * q - b * r),
                                  static_cast<std::int16_t>(b * q - a * r)};
    for (int j = 0; j < 6; ++j) EXPECT_EQ(in[j], want[j]) << c.name << " input " << j;
  }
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
  ResourceMeter meter;
  BucketTable table(meter, 4, 8);
  std::uint8_t* p = table.find(0x00010001u);  // checksum (h ^ h >> 16) & 65535 = 0
  EXPECT_EQ(p, table.element(0) + 2);
  EXPECT_EQ(p[0], 0);
  p[0] = 1;
  p[1] = 0xAB;
  const int priorities[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  BucketTable full(meter, 4, 8);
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
  ResourceMeter meter;
  struct Case {
    int priority6, priority7;
    int dropped;  // the hash that leaves: element 6 holds hash 2, element 7 hash 1
  };
  for (const Case c : {Case{3, 5, 2}, Case{5, 3, 1}, Case{4, 4, 1}}) {
    BucketTable table(meter, 4, 8);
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
  ResourceMeter meter;
  BucketTable table(meter, 9, 16);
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
  ResourceMeter meter;
  // An element with priority 0 takes the checksum at once, even when a later element holds it.
  BucketTable table(meter, 4, 8);
  const int priorities[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  fillBucket(table, priorities);  // element j holds hash 8 - j
  table.find(8)[0] = 0;           // element 0 (hash 8) becomes free
  std::uint8_t* p = table.find(2);
  EXPECT_EQ(p, table.element(0) + 2);
  EXPECT_EQ(checksumOf(table, 0), 2);
  EXPECT_EQ(checksumOf(table, 6), 2);  // the old element of hash 2 stays behind
}

TEST(TableSizes, BadBankAndTableSizesAreFatalBeforeAnyAllocation) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  const std::int64_t before = meter.currentBytes;
  for (const std::uint32_t memoryBytes : {0u, 32u, 96u, (1u << 20) + 64u}) {
    EXPECT_THROW(HashedContextBank(session, memoryBytes, 4), FatalError) << memoryBytes;
  }
  EXPECT_THROW(HashedContextBank(session, 1u << 12, -1), FatalError);
  struct Case {
    std::int32_t elementSize, elementCount;
  };
  // The last two are well-formed on their own, but their byte count does not fit 32 bits.
  for (const Case c : {Case{2, 8}, Case{17, 8}, Case{4, 4}, Case{4, 12}, Case{4, -8}, Case{16, 1 << 28}, Case{9, 1 << 28}}) {
    EXPECT_THROW(BucketTable(meter, c.elementSize, c.elementCount), FatalError) << c.elementSize << " x " << c.elementCount;
  }
  EXPECT_EQ(meter.currentBytes, before);
  // The smallest valid shapes.
  HashedContextBank bank(session, 64, 0);
  BucketTable table(meter, 3, 8);
  EXPECT_EQ(table.find(5), table.element(0) + 2);
}

TEST(ContextBankLog, AKnownContextAtAnotherSlotIsFatal) {
  // Where the serial passes run apart the log holds no slots: the known context's slot is the one
  // of its first call, and a later call at another slot would make the other thread apply the
  // count to the wrong context. It ends the run instead.
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  session.serialPassesApart = true;
  HashedContextBank bank(session, 4096, 4);
  bank.setKnownContext(0);
  bank.setContext(7);
  EXPECT_THROW(bank.setKnownContext(0), FatalError);
}

TEST(ContextBankLog, PassesRunApartEqualThoseRunInTurnAcrossBanksOfMoreContextsThanDrawnAhead) {
  // Several banks of one session whose serial passes another stage runs, all of a bit in one
  // call with one cursor on the random source, against the same banks making their passes as
  // they contribute. Together they have more contexts than the source makes ahead, so the call
  // must take a new cursor between banks; the banks' contexts repeat, so that states reach the
  // ones that draw.
  static constexpr std::int32_t kBanks = 5, kContexts = 240;
  static_assert(kBanks * kContexts > static_cast<std::int32_t>(LaggedRandom::kAhead));
  struct Side {
    explicit Side(bool apart) : session(meter, 0) {
      session.serialPassesApart = apart;
      for (std::int32_t b = 0; b < kBanks; ++b) banks.push_back(std::make_unique<HashedContextBank>(session, 1u << 14, kContexts));
      record = std::make_unique<BitRecord>(session.meter, 6 * kBanks * kContexts, 1, kBanks * bankMapBlocks(kContexts));
      if (apart) record->deferMapPasses();
    }
    std::vector<std::int16_t> contribute() {
      record->begin(session.state.codedBit);
      for (auto& bank : banks) bank->contribute(*record);
      if (session.serialPassesApart) record->runSerialPasses();
      record->runMapPasses();
      return std::vector<std::int16_t>(record->inputs.inputs(), record->inputs.inputs() + record->inputCount());
    }
    ResourceMeter meter;
    ModellingSession session;
    std::vector<std::unique_ptr<HashedContextBank>> banks;
    std::unique_ptr<BitRecord> record;
  };
  Side inTurn(false), apart(true);
  const std::string text = "abababab abab aaaaaaaa bbbbbbbb abababab ";
  for (std::size_t position = 0; position < 600; ++position) {
    const auto byte = static_cast<std::uint8_t>(text[position % text.size()]);
    for (int bp = 0; bp < 8; ++bp) {
      if (bp == 0) {
        for (Side* side : {&inTurn, &apart}) {
          const std::uint32_t last = side->session.state.byteBack(1);
          for (std::int32_t b = 0; b < kBanks; ++b) {
            for (std::int32_t i = 0; i < kContexts; ++i) side->banks[static_cast<std::size_t>(b)]->setContext(last + 256u * static_cast<std::uint32_t>(i % 7));
          }
        }
      }
      ASSERT_EQ(apart.contribute(), inTurn.contribute()) << "byte " << position << " bp " << bp;
      ASSERT_EQ(apart.session.random.draws(), inTurn.session.random.draws()) << "byte " << position << " bp " << bp;
      for (Side* side : {&inTurn, &apart}) side->session.state.advanceBit((byte >> (7 - bp)) & 1);
    }
  }
  EXPECT_GT(inTurn.session.random.draws(), 10000u);
}

}  // namespace
}  // namespace tulvo

namespace tulvo {
namespace {

// Whether the mapping that holds address carries the huge-page advice ("hg" among its VmFlags
// in /proc/self/smaps); false when no mapping holds it.
bool advisedHuge(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return false;
  char line[512];
  bool inside = false;
  bool advised = false;
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line, "%llx-%llx ", &start, &end) == 2 && std::strchr(line, '-') < std::strchr(line, ' ')) {
      inside = start <= at && at < end;
    } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      advised = std::strstr(line, " hg") != nullptr;
      break;
    }
  }
  std::fclose(smaps);
  return advised;
}

TEST(ContextBankPages, HugePagesOnlyWhenTheRunIsNotKnownToBeShortBesideTheTable) {
  // The advice needs a kernel with transparent huge pages; elsewhere it does nothing at all.
  std::FILE* thp = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (thp == nullptr) GTEST_SKIP() << "no transparent huge pages in this kernel";
  std::fclose(thp);
  constexpr std::uint32_t kTableBytes = std::uint32_t{16} << 20;  // 1/256 of it is 64 KiB
  // The cases without advice first: a later case's table may reuse memory that an earlier one
  // advised, and the advice stays on the memory.
  const struct {
    std::int64_t expectedBytes;
    bool advised;
  } cases[] = {{0, false}, {65535, false}, {-1, true}, {std::int64_t{1} << 30, true}, {65536, true}};
  for (const auto& c : cases) {
    ResourceMeter meter;
    ModellingSession session(meter, 0);
    session.expectedBytes = c.expectedBytes;
    HashedContextBank bank(session, kTableBytes, 4);
    // The middle of the table lies inside its whole 2 MiB pages, which the advice covers.
    EXPECT_EQ(advisedHuge(&bank.bucketFor(kTableBytes / 128u, 0)), c.advised) << "expected bytes " << c.expectedBytes;
  }
}

}  // namespace
}  // namespace tulvo
