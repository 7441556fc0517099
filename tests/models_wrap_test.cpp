// The five models of the larger set that keep positions or read the history at fixed distances
// (gapped-context, separator-distance, periodic bit, record and indirect), run together in the
// predictor's order, with the byte count passing 2^31: the inputs per bit, the record column,
// the distances and determinism must not change at the wrap (and the sanitizer build checks that
// no arithmetic there is undefined).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "models/gapped_context_model.h"
#include "models/periodic_bit_model.h"
#include "models/separator_distance_model.h"
#include "models/stride_context_model.h"
#include "models/successor_history_model.h"
#include "modelling/modelling_session.h"
#include "support/model_harness.h"

namespace tulvo {
namespace {

using testing::ModelBitRecord;
using testing::ModelHarness;

// Inputs per bit once a byte boundary was seen: 40, 3 and 12 + 6 contexts of six inputs, and
// the periodic model's three.
constexpr std::int32_t kInputsPerBit = 6 * 40 + 6 * 3 + 3 + 6 * 12 + 6 * 6;
// 2^31 - 3000: the history ring handles any start, and the wrap comes after 3000 bytes.
constexpr std::int32_t kNearWrap = INT32_MAX - 2999;

// The models are built on the session they are given, which must outlive them.
struct ModelSet {
  explicit ModelSet(ModellingSession& modelSession) : session(modelSession) {}

  ModellingSession& session;
  std::unique_ptr<GappedContextModel> gapped;
  std::unique_ptr<SeparatorDistanceModel> separator;
  std::unique_ptr<PeriodicBitModel> periodic;
  std::unique_ptr<StrideContextModel> stride;
  std::unique_ptr<SuccessorHistoryModel> successor;

  // Each model is created on the first bit on which it runs, in the predictor's order.
  void contribute(BitRecord& record) {
    if (!gapped) gapped = std::make_unique<GappedContextModel>(session);
    gapped->contribute(record, 0, 0);
    if (!separator) separator = std::make_unique<SeparatorDistanceModel>(session);
    separator->contribute(record);
    if (!periodic) periodic = std::make_unique<PeriodicBitModel>(session);
    periodic->contribute(record);
    if (!stride) stride = std::make_unique<StrideContextModel>(session);
    stride->contribute(record);
    if (!successor) successor = std::make_unique<SuccessorHistoryModel>(session);
    successor->contribute(record);
  }
};

// Text with NULs, then records of 20 bytes up to just past the wrap, then records of 24 bytes,
// whose spacing must be found from positions on both sides of it.
std::vector<std::uint8_t> mixedData() {
  std::vector<std::uint8_t> data = testing::sampleText(1500);
  for (std::size_t i = 100; i < data.size(); i += 97) data[i] = 0;
  const std::vector<std::uint8_t> records = testing::sampleRecords(1600, 20);
  data.insert(data.end(), records.begin(), records.end());
  const std::vector<std::uint8_t> wider = testing::sampleRecords(2900, 24);
  data.insert(data.end(), wider.begin(), wider.end());
  return data;
}

std::vector<ModelBitRecord> run(std::int32_t start, const std::vector<std::uint8_t>& data) {
  ModelHarness harness(5, start);
  ModelSet models(harness.session());
  std::vector<ModelBitRecord> records;
  harness.feed(data, [&models](BitRecord& record) { models.contribute(record); }, &records);
  return records;
}

TEST(ModelsAcrossTheWrap, InputsColumnsAndDistancesStayExact) {
  const std::vector<std::uint8_t> data = mixedData();
  ModelHarness harness(5, kNearWrap);
  ModelSet models(harness.session());
  std::vector<ModelBitRecord> records;
  std::uint32_t lastNul = 0;
  bool sawNul = false;
  std::int32_t boundaries = 0;
  std::int32_t lengthAtWrap = 0;
  harness.feed(data, [&](BitRecord& record) {
    models.contribute(record);
    if (harness.state().bitPosition != 0) return;
    ++boundaries;
    const std::uint32_t position = static_cast<std::uint32_t>(harness.state().bytePosition);
    const StrideContextModel& stride = *models.stride;
    if (harness.state().bytePosition == INT32_MIN) lengthAtWrap = stride.recordLength();
    const std::uint32_t length = static_cast<std::uint32_t>(stride.recordLength());
    // Bank 4, slot 2 is col OR L * 4096: the column is the unsigned remainder of the position.
    ASSERT_EQ(stride.contextValue(3, 2) & 4095u, position % length) << position;
    ASSERT_LT(stride.contextValue(3, 2) & 4095u, length);
    if (harness.state().byteBack(1) == 0) {
      lastNul = position;
      sawNul = true;
    }
    if (sawNul) {
      const std::uint32_t d = position - lastNul;
      ASSERT_EQ(models.separator->distance(SeparatorDistanceModel::kNul), d < 256 ? d : 255u) << position;
    }
  }, &records);
  EXPECT_LT(harness.state().bytePosition, 0);  // passed 2^31
  EXPECT_GT(boundaries, 5000);
  EXPECT_EQ(lengthAtWrap, 20);
  // The wider records begin after the wrap; their spacing is still found.
  EXPECT_EQ(models.stride->recordLength(), 24);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].inputs, i < 7 ? 3 : kInputsPerBit) << "bit " << i;
  }
}

TEST(ModelsAcrossTheWrap, SameInputGivesTheSameInputsEveryRun) {
  const std::vector<std::uint8_t> data = mixedData();
  const std::vector<ModelBitRecord> first = run(kNearWrap, data);
  const std::vector<ModelBitRecord> second = run(kNearWrap, data);
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(first[i].inputDigest, second[i].inputDigest) << "bit " << i;
    ASSERT_EQ(first[i].probability, second[i].probability) << "bit " << i;
  }
}

}  // namespace
}  // namespace tulvo
