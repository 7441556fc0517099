// The separator-distance model and the indirect (successor-history) model driven bit by bit as
// the predictor drives them: distances at and after each separator, their cap, the line-end
// bytes, the follower tables and the context values built from them, and the inputs per bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "models/separator_distance_model.h"
#include "models/successor_history_model.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"
#include "support/model_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using testing::ModelBitRecord;
using testing::ModelHarness;
using testing::bytesOf;

// A step that creates the model on the harness's session on its first bit, as the predictor does.
template <typename Model>
ModelHarness::Step lazyStep(ModelHarness& harness, std::unique_ptr<Model>& model) {
  return [&harness, &model](BitRecord& record) {
    if (!model) model = std::make_unique<Model>(harness.session());
    model->contribute(record);
  };
}

constexpr std::int32_t kNul = SeparatorDistanceModel::kNul;
constexpr std::int32_t kSpace = SeparatorDistanceModel::kSpace;
constexpr std::int32_t kLineEnd = SeparatorDistanceModel::kLineEnd;

TEST(SeparatorDistanceModel, DistancesCountFromTheStartThenFromEachSeparator) {
  std::unique_ptr<SeparatorDistanceModel> model;
  ModelHarness harness(4);
  const ModelHarness::Step step = lazyStep(harness, model);

  // No separator yet: every distance counts from position 0.
  harness.feed(bytesOf("abc"), step);
  EXPECT_EQ(model->distance(kNul), 3u);
  EXPECT_EQ(model->distance(kSpace), 3u);
  EXPECT_EQ(model->distance(kLineEnd), 3u);
  EXPECT_EQ(model->contextValue(0), 'c' * 256u + 3);

  // At the boundary that completes a NUL its distance is 0, one byte later 1; the space
  // distance goes on counting.
  harness.feed({0}, step);
  EXPECT_EQ(model->distance(kNul), 0u);
  EXPECT_EQ(model->distance(kSpace), 4u);
  EXPECT_EQ(model->contextValue(0), 0u);
  harness.feed(bytesOf("x"), step);
  EXPECT_EQ(model->distance(kNul), 1u);
  EXPECT_EQ(model->contextValue(0), 'x' * 256u + 1);

  // A space never moves the NUL position.
  harness.feed(bytesOf(" "), step);
  EXPECT_EQ(model->distance(kSpace), 0u);
  EXPECT_EQ(model->distance(kNul), 2u);
  EXPECT_EQ(model->contextValue(1), 32u * 256u);
  harness.feed(bytesOf("y"), step);
  EXPECT_EQ(model->distance(kSpace), 1u);
  EXPECT_EQ(model->distance(kNul), 3u);
}

TEST(SeparatorDistanceModel, LineEndsAre255CarriageReturnAndLineFeed) {
  for (const std::uint8_t end : {std::uint8_t{10}, std::uint8_t{13}, std::uint8_t{255}}) {
    std::unique_ptr<SeparatorDistanceModel> model;
    ModelHarness harness(4);
    harness.feed(bytesOf("abcdef"), lazyStep(harness, model));
    harness.feed({end}, lazyStep(harness, model));
    EXPECT_EQ(model->distance(kLineEnd), 0u) << int{end};
    EXPECT_EQ(model->distance(kNul), 7u) << int{end};
    EXPECT_EQ(model->contextValue(2), end * 256u + 234567u) << int{end};
    // The distance is ORed into c * 256 + 234567, not added: 0x7100 + 0x39447 = 0x40547 has
    // its lowest bit set already.
    harness.feed(bytesOf("q"), lazyStep(harness, model));
    EXPECT_EQ(model->contextValue(2), 0x40547u) << int{end};
  }
  // Other control bytes are no line end.
  std::unique_ptr<SeparatorDistanceModel> model;
  ModelHarness harness(4);
  harness.feed(bytesOf("ab\t\f\x0B"), lazyStep(harness, model));
  EXPECT_EQ(model->distance(kLineEnd), 5u);
}

TEST(SeparatorDistanceModel, DistanceStaysAt255AfterTheCap) {
  std::unique_ptr<SeparatorDistanceModel> model;
  ModelHarness harness(4);
  harness.feed({0}, lazyStep(harness, model));
  for (std::uint32_t d = 1; d <= 600; ++d) {
    harness.feed(bytesOf("z"), lazyStep(harness, model));
    ASSERT_EQ(model->distance(kNul), d < 255 ? d : 255u) << d;
  }
  harness.feed({0}, lazyStep(harness, model));
  EXPECT_EQ(model->distance(kNul), 0u);
}

TEST(SeparatorDistanceModel, DistancesAreExactAcrossTheWrapOfTheByteCount) {
  std::unique_ptr<SeparatorDistanceModel> model;
  ModelHarness harness(4, INT32_MAX - 9);
  harness.feed(bytesOf("ab"), lazyStep(harness, model));
  harness.feed({0}, lazyStep(harness, model));  // completes at position 2^31 - 7
  harness.feed(bytesOf(" "), lazyStep(harness, model));
  for (std::uint32_t d = 1; d <= 40; ++d) {
    harness.feed(bytesOf("w"), lazyStep(harness, model));
    ASSERT_EQ(model->distance(kNul), d + 1) << d;
    ASSERT_EQ(model->distance(kSpace), d) << d;
  }
  EXPECT_LT(harness.state().bytePosition, 0);  // the count has passed 2^31
  // The start of the run lies far behind: the line-end distance is capped.
  EXPECT_EQ(model->distance(kLineEnd), 255u);
}

TEST(SuccessorHistoryModel, RepeatedByteFillsItsFollowers) {
  std::unique_ptr<SuccessorHistoryModel> model;
  ModelHarness harness(4);
  harness.feed(bytesOf("xxxxxx"), lazyStep(harness, model));
  EXPECT_EQ(model->byteFollowers('x'), 0x78787878u);
  EXPECT_EQ(model->contextValue(2), 0x78787878u);
  EXPECT_EQ(model->pairFollowers(0x7878), 0x7878);
  EXPECT_EQ(model->contextValue(5), 0x78787878u);
}

TEST(SuccessorHistoryModel, ContextsComeFromWhatFollowedTheLastByteAndPair) {
  std::unique_ptr<SuccessorHistoryModel> model;
  ModelHarness harness(4);
  harness.feed(bytesOf("abXabYab"), lazyStep(harness, model));
  // 'b' and the pair "ab" were followed by X, then Y.
  EXPECT_EQ(model->byteFollowers('b'), 0x5859u);
  EXPECT_EQ(model->pairFollowers(0x6162), 0x5859);
  const std::uint32_t expected[SuccessorHistoryModel::kContexts] = {0x5962u, 0x585962u, 0x585962u,
                                                                    0x5900u, 0x596162u, 0x58596162u};
  for (std::int32_t slot = 0; slot < SuccessorHistoryModel::kContexts; ++slot) {
    EXPECT_EQ(model->contextValue(slot), expected[slot]) << "slot " << slot;
  }
  // Pair followers keep two bytes, byte followers four.
  harness.feed(bytesOf("Zab"), lazyStep(harness, model));
  EXPECT_EQ(model->pairFollowers(0x6162), 0x595A);
  EXPECT_EQ(model->byteFollowers('b'), 0x58595Au);
}

TEST(SuccessorHistoryModel, EqualLastTwoBytesReadTheWordJustStored) {
  std::unique_ptr<SuccessorHistoryModel> model;
  ModelHarness harness(4);
  harness.feed(bytesOf("qq"), lazyStep(harness, model));
  // The second q is stored as the follower of the first before the lookup for the second.
  EXPECT_EQ(model->byteFollowers('q'), 0x71u);
  EXPECT_EQ(model->contextValue(0), 0x7171u);
  EXPECT_EQ(model->contextValue(3), 0x7100u);
}

}  // namespace
}  // namespace tulvo
