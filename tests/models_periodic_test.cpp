// The periodic bit model driven bit by bit as the predictor drives it: three inputs on every bit,
// the alignment of its row histories with the bytes 215, 431 and 647 back, the one-call-late
// learning of its state entries, the index ranges and what it learns from rows 216 bytes apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "models/periodic_bit_model.h"
#include "modelling/history_state_table.h"
#include "modelling/model_state.h"
#include "support/model_harness.h"

namespace tulvo {
namespace {

using testing::ModelBitRecord;
using testing::ModelHarness;

ModelHarness::Step periodicStep(std::unique_ptr<PeriodicBitModel>& model) {
  return [&model](LogisticMixer& mixer) {
    if (!model) model = std::make_unique<PeriodicBitModel>();
    model->contribute(mixer);
  };
}

// Bit (7 - bitPosition) of the byte `distance` bytes before the byte being coded.
std::uint32_t alignedBit(std::uint32_t distance) {
  const std::uint32_t position = static_cast<std::uint32_t>(modelState.bytePosition);
  return (modelState.historyAt(position - distance) >> (7 - modelState.bitPosition)) & 1u;
}

TEST(PeriodicBitModel, AppendsThreeInputsOnEveryBitFromTheFirst) {
  std::unique_ptr<PeriodicBitModel> model;
  ModelHarness harness(4);
  std::vector<ModelBitRecord> records;
  harness.feed(testing::randomBytes(400, 3), periodicStep(model), &records);
  for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i].inputs, 3) << "bit " << i;
}

TEST(PeriodicBitModel, RowBitsAreZeroUntil215BytesHaveBeenCoded) {
  std::unique_ptr<PeriodicBitModel> model;
  ModelHarness harness(4);
  harness.feed(std::vector<std::uint8_t>(214, 0xFF), periodicStep(model));
  EXPECT_EQ(model->rowHistory(1), 0u);
  EXPECT_EQ(model->ownHistory(), 0xFFFFFFFFu);
  // The boundary that completes byte 214 reads the first bit of byte 0 as the aligned bit.
  harness.feed({0xFF}, periodicStep(model));
  EXPECT_EQ(model->rowHistory(1), 1u);
  EXPECT_EQ(model->rowHistory(2), 0u);
  EXPECT_EQ(model->rowHistory(3), 0u);
}

TEST(PeriodicBitModel, RowHistoriesHoldTheAlignedBitsOfEarlierRows) {
  std::unique_ptr<PeriodicBitModel> model;
  ModelHarness harness(4);
  const std::vector<std::uint8_t> data = testing::randomBytes(1400, 11);
  std::int32_t largestIndex = 0;
  const ModelHarness::Step base = periodicStep(model);
  const ModelHarness::Step step = [&](LogisticMixer& mixer) {
    base(mixer);
    if (modelState.bytePosition < 700) return;
    // Bit 0 is the aligned bit 215 bytes back; bit 8 is one byte further back.
    ASSERT_EQ(model->rowHistory(1) & 1u, alignedBit(215));
    ASSERT_EQ((model->rowHistory(1) >> 8) & 1u, alignedBit(216));
    ASSERT_EQ((model->rowHistory(2) >> 8) & 1u, alignedBit(432));
    ASSERT_EQ((model->rowHistory(3) >> 8) & 1u, alignedBit(648));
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
  harness.feed(testing::randomBytes(900, 5), periodicStep(model));
  for (const std::int32_t bit : {1, 0, 0, 1, 1, 1, 0, 1, 0, 0}) {
    std::int32_t selected[3];
    std::uint8_t before[3];
    for (std::int32_t k = 0; k < 3; ++k) {
      selected[k] = model->selectedIndex(k);
      before[k] = model->state(selected[k]);
    }
    harness.codeBit(bit, periodicStep(model));
    // The next call updates exactly the entries this one selected, with the bit coded between.
    for (std::int32_t k = 0; k < 3; ++k) EXPECT_EQ(model->state(selected[k]), nextState(before[k], bit)) << k;
  }
}

TEST(PeriodicBitModel, LearnsRows216BytesApart) {
  const std::vector<std::uint8_t> row = testing::randomBytes(216, 21);
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 24; ++i) data.insert(data.end(), row.begin(), row.end());
  std::unique_ptr<PeriodicBitModel> model;
  ModelHarness harness(4);
  const double bits = harness.codeLength(data, periodicStep(model));
  // Rows after the first few are all but free; without the model random rows cost about 8 bits
  // a byte, with it the whole input about 0.4.
  ModelHarness bare(4);
  const double bareBits = bare.codeLength(data, [](LogisticMixer&) {});
  EXPECT_GT(bareBits, 7.0 * static_cast<double>(data.size()));
  EXPECT_LT(bits, 0.15 * bareBits);
}

}  // namespace
}  // namespace tulvo
