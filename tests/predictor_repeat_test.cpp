// The repeat predictor driven bit by bit over the modelling state, with its three inputs read
// back from a bit record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/resource_meter.h"
#include "modelling/fixed_point.h"
#include "modelling/bit_record.h"
#include "modelling/model_state.h"
#include "modelling/modelling_session.h"
#include "models/repeat_predictor.h"
#include "support/roundtrip_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using roundtrip::Bytes;

struct BitInputs {
  std::int32_t expectedBit;  // the bit actually coded next
  std::int32_t vote;         // input 1
  std::int32_t shortVote;    // input 2
  std::int32_t adaptive;     // input 3
  std::int32_t reported;     // returned length
};

// Runs the model the way the predictor does: the state advances with each bit, then the model
// contributes for the next one. The first call comes after the first coded bit. The driver owns
// the session (and its meter) the record and the model are built on.
class RepeatDriver {
 public:
  explicit RepeatDriver(int level)
      : session_(meter_, level), record_(meter_, 8, 1, 0), model_(std::make_unique<RepeatPredictor>(session_)) {}

  // Codes the bytes; records the inputs made for every bit after the first.
  void code(const Bytes& bytes, std::vector<BitInputs>* record = nullptr) {
    for (std::uint8_t byte : bytes) {
      for (int k = 7; k >= 0; --k) {
        const int bit = (byte >> k) & 1;
        if (record != nullptr && pending_) {
          record->push_back({bit, last_.vote, last_.shortVote, last_.adaptive, last_.reported});
        }
        session_.state.advanceBit(bit);
        record_.begin(session_.state.codedBit);
        last_.reported = model_->contribute(record_);
        record_.runMapPasses();
        EXPECT_EQ(record_.inputCount(), 3);
        const std::int16_t* const inputs = record_.inputs.inputs();
        last_.vote = inputs[0];
        last_.shortVote = inputs[1];
        last_.adaptive = inputs[2];
        pending_ = true;
      }
    }
  }

  const RepeatPredictor& model() const { return *model_; }
  ModelState& state() { return session_.state; }

 private:
  ResourceMeter meter_;
  ModellingSession session_;
  BitRecord record_;
  std::unique_ptr<RepeatPredictor> model_;
  BitInputs last_{};
  bool pending_ = false;
};

TEST(RepeatPredictor, PredictsEveryBitOfARepeatedBlockOnceTheContextIsFound) {
  const Bytes block = testing::bytesOf(testing::randomBytes(400, 99));
  RepeatDriver driver(1);
  driver.code(block);
  EXPECT_EQ(driver.model().matchLength(), 0);
  std::vector<BitInputs> inputs;
  driver.code(block, &inputs);

  // At level 1 the hash index depends on the last 6 bytes, so from byte 7 of the copy on every bit
  // gets a vote for the right bit, growing with the length.
  std::int32_t previousVote = 0;
  for (std::size_t bit = 8 * 8; bit < inputs.size(); ++bit) {
    const BitInputs& in = inputs[bit];
    ASSERT_NE(in.vote, 0) << "bit " << bit;
    ASSERT_EQ(in.vote > 0, in.expectedBit == 1) << "bit " << bit;
    ASSERT_EQ(in.shortVote > 0, in.expectedBit == 1);
    ASSERT_LE(std::abs(in.shortVote), 2048);
    ASSERT_GE(std::abs(in.vote), std::abs(previousVote)) << "the vote never weakens while the match holds";
    previousVote = in.vote;
  }
  EXPECT_EQ(std::abs(inputs.back().shortVote), 2048);
  EXPECT_GT(driver.model().reportedLength(), 390);
  EXPECT_EQ(driver.model().reportedLength(), driver.model().matchLength());
}

TEST(RepeatPredictor, AWrongBitEndsTheMatchAndTheReportedLengthCountsTheFailedByte) {
  const Bytes block = testing::bytesOf(testing::randomBytes(200, 5));
  RepeatDriver driver(1);
  driver.code(block);
  driver.code(Bytes(block.begin(), block.begin() + 100));
  const std::int32_t lengthBefore = driver.model().matchLength();
  ASSERT_GT(lengthBefore, 80);
  // Flip the last bit of the next byte: the byte agrees up to bit 0, so the failure is seen only
  // at the following boundary, after the length was incremented.
  driver.code(Bytes{static_cast<std::uint8_t>(block[100] ^ 1)});
  EXPECT_EQ(driver.model().reportedLength(), lengthBefore + 1);
  EXPECT_EQ(driver.model().matchLength(), 0);
}

TEST(RepeatPredictor, ALongRunSaturatesTheLength) {
  RepeatDriver driver(1);
  std::vector<BitInputs> inputs;
  driver.code(Bytes(70000, 0x5A));
  driver.code(Bytes(2, 0x5A), &inputs);
  EXPECT_EQ(driver.model().matchLength(), RepeatPredictor::kMaxLength);
  // In a run the candidate is the byte just before: the predicted byte is the last byte itself.
  EXPECT_EQ(driver.model().matchPointer(), driver.state().bytePosition - 1);
  for (const BitInputs& in : inputs) {
    EXPECT_EQ(std::abs(in.vote), 4 * fixedLog2(RepeatPredictor::kMaxLength));
    EXPECT_EQ(std::abs(in.shortVote), 2048);
    EXPECT_EQ(in.vote > 0, in.expectedBit == 1);
  }
}

// A candidate N or more bytes back has been overwritten in the ring buffer and must be refused.
TEST(RepeatPredictor, RefusesACandidateOutsideTheHistory) {
  const Bytes block = testing::bytesOf(testing::randomBytes(300, 17));
  for (bool jumpPastHistory : {false, true}) {
    SCOPED_TRACE(jumpPastHistory);
    RepeatDriver driver(1);
    driver.code(block);
    if (jumpPastHistory) {
      // The same bytes now lie exactly N positions further on: the ring buffer reads them the same,
      // but the stored positions are N bytes old.
      driver.state().bytePosition += static_cast<std::int32_t>(driver.state().historySize());
    }
    driver.code(block);
    if (jumpPastHistory) {
      EXPECT_EQ(driver.model().matchLength(), 0);
    } else {
      EXPECT_GT(driver.model().matchLength(), 250);
    }
  }
}

TEST(RepeatPredictor, FirstBoundaryStoresPositionOneAndEntryZeroLearnsTheFirstBit) {
  RepeatDriver driver(2);
  EXPECT_EQ(driver.model().positionTableSize(), 1 << 18);
  driver.code(Bytes{0x80});
  // The first call (after the first bit, a 1) trained entry 0 before moving on:
  // 32768 + ((65536 - 32768 + 64) >> 7).
  EXPECT_EQ(driver.model().probability(0), 33024);
  const std::uint32_t hash = driver.model().rollingHash();
  EXPECT_EQ(hash, (0x80u + 1u) & ((1u << 18) - 1u));
  EXPECT_EQ(driver.model().positionAt(hash), 1);
  EXPECT_EQ(driver.model().currentEntry(), 256u + 1u);  // row base (1 mod 256) x 256, partial byte 1
}

// A byte repeated over and over drives the entries along its path, in every row, with one bit
// value only: after enough visits they rest at the fixed point of the rounding, never wrapping.
TEST(RepeatPredictor, AdaptiveEntriesSettleAt65473UnderOnesAndAt64UnderZeros) {
  struct Case {
    std::uint8_t byte;
    std::uint16_t settled;
  };
  for (const Case& c : {Case{0xFF, 65473}, Case{0x00, 64}}) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    RepeatDriver driver(1);
    driver.code(Bytes(256 * 900, c.byte));  // 900 visits per entry; 781 reach the fixed point
    for (std::uint32_t row = 0; row < 256; ++row) {
      for (std::int32_t bp = 0; bp < 8; ++bp) {
        const std::uint32_t partialByte = (c.byte | 0x100u) >> (8 - bp);
        ASSERT_EQ(driver.model().probability(row * 256 + partialByte), c.settled) << "row " << row << " bp " << bp;
      }
    }
  }
}

TEST(RepeatPredictor, AdaptiveInputLearnsPerPositionModulo256) {
  // Bytes at even positions are 0xFF, at odd positions 0x00: the table indexed by position mod
  // 256 learns both without any match.
  Bytes bytes;
  for (int i = 0; i < 256 * 40; ++i) bytes.push_back((i & 1) ? 0x00 : 0xFF);
  RepeatDriver driver(1);
  std::vector<BitInputs> inputs;
  driver.code(bytes, &inputs);
  std::size_t agreeing = 0;
  const std::size_t lastBytes = 256 * 8;
  for (std::size_t i = inputs.size() - lastBytes; i < inputs.size(); ++i) {
    if ((inputs[i].adaptive > 0) == (inputs[i].expectedBit == 1)) ++agreeing;
  }
  EXPECT_GT(agreeing, lastBytes * 9 / 10);
}

}  // namespace
}  // namespace tulvo
