// The periodic bit model driven bit by bit as the predictor drives it: three inputs on every bit,
// the alignment of its row histories with the bytes 215, 431 and 647 back, the one-call-late
// learning of its state entries, the index ranges and what it learns from rows 216 bytes apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/resource_meter.h"
#include "models/periodic_bit_model.h"
#include "modelling/fixed_point.h"
#include "modelling/history_state_table.h"
#include "modelling/model_state.h"
#include "modelling/modelling_session.h"
#include "support/model_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using testing::ModelBitRecord;
using testing::ModelHarness;

// A step that creates the model on the harness's session on its first bit, as the predictor does.
ModelHarness::Step periodicStep(ModelHarness& harness, std::unique_ptr<PeriodicBitModel>& model) {
  return [&harness, &model](BitRecord& record) {
    if (!model) model = std::make_unique<PeriodicBitModel>(harness.session());
    model->contribute(record);
  };
}

// Bit (7 - bitPosition) of the byte `distance` bytes before the byte being coded.
std::uint32_t alignedBit(const ModelState& state, std::uint32_t distance) {
  const std::uint32_t position = static_cast<std::uint32_t>(state.bytePosition);
  return (state.historyAt(position - distance) >> (7 - state.bitPosition)) & 1u;
}

TEST(PeriodicBitModel, RowBitsAreZeroUntil215BytesHaveBeenCoded) {
  std::unique_ptr<PeriodicBitModel> model;
  ModelHarness harness(4);
  harness.feed(std::vector<std::uint8_t>(214, 0xFF), periodicStep(harness, model));
  EXPECT_EQ(model->rowHistory(1), 0u);
  EXPECT_EQ(model->ownHistory(), 0xFFFFFFFFu);
  // The boundary that completes byte 214 reads the first bit of byte 0 as the aligned bit.
  harness.feed({0xFF}, periodicStep(harness, model));
  EXPECT_EQ(model->rowHistory(1), 1u);
  EXPECT_EQ(model->rowHistory(2), 0u);
  EXPECT_EQ(model->rowHistory(3), 0u);
}

TEST(PeriodicBitModel, RowHistoriesHoldTheAlignedBitsOfEarlierRows) {
  std::unique_ptr<PeriodicBitModel> model;
  ModelHarness harness(4);
  const std::vector<std::uint8_t> data = testing::bytesOf(testing::randomBytes(1400, 11));
  std::int32_t largestIndex = 0;
  const ModelHarness::Step base = periodicStep(harness, model);
  const ModelHarness::Step step = [&](BitRecord& record) {
    base(record);
    if (harness.state().bytePosition < 700) return;
    // Bit 0 is the aligned bit 215 bytes back; bit 8 is one byte further back.
    ASSERT_EQ(model->rowHistory(1) & 1u, alignedBit(harness.state(), 215));
    ASSERT_EQ((model->rowHistory(1) >> 8) & 1u, alignedBit(harness.state(), 216));
    ASSERT_EQ((model->rowHistory(2) >> 8) & 1u, alignedBit(harness.state(), 432));
    ASSERT_EQ((model->rowHistory(3) >> 8) & 1u, alignedBit(harness.state(), 648));
    ASSERT_GE(model->selectedIndex(0), 0);
    ASSERT_LT(model->selectedIndex(0), 256);
    ASSERT_GE(model->selectedIndex(1), 256);
    ASSERT_LT(model->selectedIndex(1), 512);
    ASSERT_GE(model->selectedIndex(2), 512);
    ASSERT_LT(model->selectedIndex(2), PeriodicBitModel::kStateBytes);
    if (model->selectedIndex(2) > largestIndex) largestIndex = model->selectedIndex(2);
  };
  harness.feed(data, step);
  // Random rows reach the top of the third range.
  EXPECT_GT(largestIndex, 60000);
}

TEST(PeriodicBitModel, EntriesLearnOneCallLate) {
  std::unique_ptr<PeriodicBitModel> model;
  ModelHarness harness(4);
  harness.feed(testing::bytesOf(testing::randomBytes(900, 5)), periodicStep(harness, model));
  for (const std::int32_t bit : {1, 0, 0, 1, 1, 1, 0, 1, 0, 0}) {
    std::int32_t selected[3];
    std::uint8_t before[3];
    for (std::int32_t k = 0; k < 3; ++k) {
      selected[k] = model->selectedIndex(k);
      before[k] = model->state(selected[k]);
    }
    harness.codeBit(bit, periodicStep(harness, model));
    // The next call updates exactly the entries this one selected, with the bit coded between.
    for (std::int32_t k = 0; k < 3; ++k) EXPECT_EQ(model->state(selected[k]), nextState(before[k], bit)) << k;
  }
}

TEST(PeriodicBitModel, LearnsRows216BytesApart) {
  const std::vector<std::uint8_t> row = testing::bytesOf(testing::randomBytes(216, 21));
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 24; ++i) data.insert(data.end(), row.begin(), row.end());
  std::unique_ptr<PeriodicBitModel> model;
  ModelHarness harness(4);
  const double bits = harness.codeLength(data, periodicStep(harness, model));
  // Rows after the first few are all but free; without the model random rows cost about 8 bits
  // a byte, with it the whole input about 0.4.
  ModelHarness bare(4);
  const double bareBits = bare.codeLength(data, [](BitRecord&) {});
  EXPECT_GT(bareBits, 7.0 * static_cast<double>(data.size()));
  EXPECT_LT(bits, 0.15 * bareBits);
}

// The three indexes, rebuilt bit by bit from the coded data alone: index 0 takes the last 3
// coded bits, bits 7..9 of row 1 and bits 9..10 of row 2; index 1 the last coded bit, bits 5..9
// of row 1, bit 8 of row 2 and bit 8 of row 3; index 2 XORs 6 coded bits, bits 1..13 of row 1,
// bits 6..12 of row 2 moved up by 2 and bits 6..10 of row 3 moved up by 5. Bit j of a row
// history is the bit D bytes before the bit predicted j calls ago.
TEST(PeriodicBitModel, IndexesFollowTheCodedBitsAndTheRows) {
  const std::vector<std::uint8_t> data = testing::bytesOf(testing::randomBytes(1000, 17));
  const auto dataBit = [&data](std::int64_t i) -> std::uint32_t {
    if (i < 0) return 0;
    return (data[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1u;
  };
  std::unique_ptr<PeriodicBitModel> model;
  ModelHarness harness(4);
  const ModelHarness::Step base = periodicStep(harness, model);
  std::int32_t checked = 0;
  const ModelHarness::Step step = [&](BitRecord& record) {
    base(record);
    // t: the bit about to be predicted, counted over the whole input.
    const std::int64_t t = std::int64_t{harness.state().bytePosition} * 8 + harness.state().bitPosition;
    if (t < 700 * 8) return;
    const auto own = [&](std::int32_t j) { return dataBit(t - 1 - j); };
    const auto row = [&](std::int32_t distance, std::int32_t j) { return dataBit(t - j - 8 * std::int64_t{distance}); };
    std::uint32_t index0 = 0;
    for (std::int32_t j = 0; j < 3; ++j) index0 |= own(j) << j | row(215, 7 + j) << (3 + j);
    for (std::int32_t j = 0; j < 2; ++j) index0 |= row(431, 9 + j) << (6 + j);
    std::uint32_t index1 = own(0) | row(431, 8) << 6 | row(647, 8) << 7;
    for (std::int32_t j = 0; j < 5; ++j) index1 |= row(215, 5 + j) << (1 + j);
    std::uint32_t index2 = 0;
    for (std::int32_t j = 0; j < 6; ++j) index2 ^= own(j) << j;
    for (std::int32_t j = 1; j <= 13; ++j) index2 ^= row(215, j) << j;
    for (std::int32_t j = 6; j <= 12; ++j) index2 ^= row(431, j) << (j + 2);
    for (std::int32_t j = 6; j <= 10; ++j) index2 ^= row(647, j) << (j + 5);
    ASSERT_EQ(model->selectedIndex(0), static_cast<std::int32_t>(index0)) << "bit " << t;
    ASSERT_EQ(model->selectedIndex(1), static_cast<std::int32_t>(256 + index1)) << "bit " << t;
    ASSERT_EQ(model->selectedIndex(2), static_cast<std::int32_t>(512 + index2)) << "bit " << t;
    ++checked;
  };
  harness.feed(data, step);
  // Bits 5600..7999 and the call after the last bit, which predicts a bit beyond the input.
  EXPECT_EQ(checked, 300 * 8 + 1);
}

// All three indexes start at 0, so the very first call learns the first coded bit three times
// on entry 0; its three inputs are the logit of what each fresh map gives for its new index.
TEST(PeriodicBitModel, FirstCallLearnsEntryZeroThreeTimes) {
  for (const std::int32_t bit : {0, 1}) {
    std::unique_ptr<PeriodicBitModel> model;
    ModelHarness harness(4);
    harness.codeBit(bit, periodicStep(harness, model));
    EXPECT_EQ(model->state(0), nextState(nextState(nextState(0, bit), bit), bit)) << bit;
    EXPECT_EQ(model->state(0), bit != 0 ? 14 : 7) << bit;
    EXPECT_EQ(model->selectedIndex(0), bit);
    EXPECT_EQ(model->selectedIndex(1), 256 + bit);
    EXPECT_EQ(model->selectedIndex(2), 512 + bit);
    // After a 1 every index reads state 0 (2056 once entry 0 learned the 1). After a 0 index 0
    // reads entry 0 itself, now state 7 (three 0s: initial 337 / 16 = 21), the others state 0.
    const std::vector<std::int16_t> expected =
        bit != 0 ? std::vector<std::int16_t>(3, static_cast<std::int16_t>(logit(2056)))
                 : std::vector<std::int16_t>{static_cast<std::int16_t>(logit(21)), static_cast<std::int16_t>(logit(2040)),
                                             static_cast<std::int16_t>(logit(2040))};
    EXPECT_EQ(harness.lastInputValues(), expected) << bit;
  }
}

// The state table and the maps are the same at every level.
TEST(PeriodicBitModel, StateIsTheSameAtEveryLevel) {
  std::int64_t counted[2] = {0, 0};
  for (const std::int32_t i : {0, 1}) {
    ResourceMeter meter;
    ModellingSession session(meter, i == 0 ? 4 : 9);
    const std::int64_t before = meter.currentBytes;
    PeriodicBitModel model(session);
    counted[i] = meter.currentBytes - before;
  }
  EXPECT_EQ(counted[0], counted[1]);
  EXPECT_GE(counted[0], PeriodicBitModel::kStateBytes + 3 * 512);
}

}  // namespace
}  // namespace tulvo
