// Two tables of sizes that the format or the mixer's budget depends on, one row per model:
// - the bytes each model's tables count in the meter at a level (a bank's size decides which
//   bucket every context lands in, so it is part of the format), all released with the model;
// - the mixer inputs each model appends per bit, the figure its kInputsPerBit declares, which the
//   predictor sums (kGeneralPathInputs) to size its mixer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "image/image_model.h"
#include "models/cloning_markov_model.h"
#include "models/gapped_context_model.h"
#include "models/instruction_context_model.h"
#include "models/periodic_bit_model.h"
#include "models/separator_distance_model.h"
#include "models/stride_context_model.h"
#include "models/successor_history_model.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"
#include "predictor/final_refinement.h"
#include "support/model_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using testing::Bytes;
using testing::ModelBitRecord;
using testing::ModelHarness;

// --- Memory ---------------------------------------------------------------------------------

// Bytes the meter counts while the object made by `make` is alive.
template <typename Make>
std::int64_t countedBytes(const ResourceMeter& meter, Make make) {
  const std::int64_t before = meter.currentBytes;
  const auto object = make();
  return meter.currentBytes - before;
}

std::int64_t bankBytes(ModellingSession& session, std::uint32_t memoryBytes, std::int32_t contexts) {
  return countedBytes(session.meter, [&] { return std::make_unique<HashedContextBank>(session, memoryBytes, contexts); });
}

// The bytes a model must count: from least to most (equal for an exact figure).
struct CountedRange {
  std::int64_t least;
  std::int64_t most;
};

struct MemoryCase {
  const char* name;
  std::vector<std::int32_t> levels;
  std::function<std::shared_ptr<void>(ModellingSession&)> make;
  std::function<CountedRange(ModellingSession&, std::int32_t level)> expected;
};

CountedRange exactly(std::int64_t bytes) { return {bytes, bytes}; }

template <typename Model>
std::shared_ptr<void> makeModel(ModellingSession& session) {
  return std::make_shared<Model>(session);
}

const std::vector<MemoryCase>& memoryCases() {
  static const std::vector<MemoryCase> cases = {
      // A bank of 128 KiB << level for 48 contexts.
      {"Gapped", {4, 6}, makeModel<GappedContextModel>,
       [](ModellingSession& session, std::int32_t level) {
         return exactly(bankBytes(session, std::uint32_t{1} << (17 + level), GappedContextModel::kBankContexts));
       }},
      // A bank of 64 KiB << level for 3 contexts.
      {"SeparatorDistance", {4, 7}, makeModel<SeparatorDistanceModel>,
       [](ModellingSession& session, std::int32_t level) {
         return exactly(bankBytes(session, std::uint32_t{1} << (16 + level), 3));
       }},
      // A bank of 64 KiB << level for 6 contexts and the two follower tables.
      {"SuccessorHistory", {4, 7}, makeModel<SuccessorHistoryModel>,
       [](ModellingSession& session, std::int32_t level) {
         ResourceMeter& meter = session.meter;
         const std::int64_t followers =
             countedBytes(meter, [&] { return std::make_unique<TrackedArray<std::uint32_t>>(meter, 256); }) +
             countedBytes(meter, [&] { return std::make_unique<TrackedArray<std::uint16_t>>(meter, 65536); });
         return exactly(bankBytes(session, std::uint32_t{1} << (16 + level), 6) + followers);
       }},
      // 12-byte nodes, 2^(17 + level) of them, plus the map's 256 entries.
      {"CloningMarkov", {1, 4}, makeModel<CloningMarkovModel>,
       [](ModellingSession&, std::int32_t level) {
         const std::int64_t nodes = std::int64_t{1} << (17 + level);
         return CountedRange{12 * nodes, 12 * nodes + 4095};
       }},
      // A bank of 64 KiB << level and less than 64 KiB besides.
      {"InstructionContext", {1, 4}, makeModel<InstructionContextModel>,
       [](ModellingSession&, std::int32_t level) {
         const std::int64_t bank = std::int64_t{1} << (16 + level);
         return CountedRange{bank, bank + 65535};
       }},
      // The six tables (917504 bytes) and a bank of 256 KiB << level for 8 contexts.
      {"Image", {1, 5}, makeModel<ImageModel>,
       [](ModellingSession& session, std::int32_t level) {
         const std::int64_t bank = bankBytes(session, static_cast<std::uint32_t>(256 * 1024) << level, 8);
         EXPECT_GE(bank, std::int64_t{256 * 1024} << level);
         return exactly(917504 + bank);
       }},
      // The seven refiners, the same at every level.
      {"FinalRefinement", {1}, makeModel<FinalRefinement>,
       [](ModellingSession&, std::int32_t) { return exactly(25969152); }},
  };
  return cases;
}

struct MemoryParam {
  const MemoryCase* model;
  std::int32_t level;
};

std::vector<MemoryParam> memoryParams() {
  std::vector<MemoryParam> params;
  for (const MemoryCase& c : memoryCases()) {
    for (const std::int32_t level : c.levels) params.push_back({&c, level});
  }
  return params;
}

class ModelMemory : public ::testing::TestWithParam<MemoryParam> {};

TEST_P(ModelMemory, CountsItsTablesAtTheLevelAndReleasesThem) {
  const MemoryCase& c = *GetParam().model;
  const std::int32_t level = GetParam().level;
  ResourceMeter meter;
  ModellingSession session(meter, level);
  const std::int64_t before = meter.currentBytes;
  const CountedRange expected = c.expected(session, level);
  ASSERT_EQ(meter.currentBytes, before) << "the reference objects were released";
  {
    const std::shared_ptr<void> model = c.make(session);
    const std::int64_t counted = meter.currentBytes - before;
    EXPECT_GE(counted, expected.least);
    EXPECT_LE(counted, expected.most);
  }
  EXPECT_EQ(meter.currentBytes, before);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelMemory, ::testing::ValuesIn(memoryParams()),
                         [](const ::testing::TestParamInfo<MemoryParam>& param) {
                           return std::string(param.param.model->name) + "Level" + std::to_string(param.param.level);
                         });

// --- Inputs per bit -------------------------------------------------------------------------

// A step that creates the model on the harness's session on its first bit, as the predictor
// does, and passes `extra` to every contribute(). The step owns the model.
template <typename Model, typename... Extra>
ModelHarness::Step lazyStep(ModelHarness& harness, Extra... extra) {
  auto model = std::make_shared<std::unique_ptr<Model>>();
  return [&harness, model, extra...](BitRecord& record) {
    if (!*model) *model = std::make_unique<Model>(harness.session());
    (*model)->contribute(record, extra...);
  };
}

struct InputsCase {
  const char* name;
  std::int32_t inputsPerBit;  // the figure
  std::int32_t declared;      // the model's kInputsPerBit
  // Calls that append nothing at the start: the first call is at bit position 1 of the first
  // byte, so a model whose contexts are set at byte boundaries is silent on the first 7.
  std::size_t silentCalls;
  Bytes (*input)();
  ModelHarness::Step (*step)(ModelHarness&);
};

const InputsCase kInputsCases[] = {
    {"Gapped", 240, GappedContextModel::kInputsPerBit, 7, [] { return testing::sampleText(600); },
     // Any match length and count of known bytes: they change the contexts, not their number.
     [](ModelHarness& h) { return lazyStep<GappedContextModel>(h, std::int32_t{37}, std::int32_t{5}); }},
    {"SeparatorDistance", 18, SeparatorDistanceModel::kInputsPerBit, 7, [] { return testing::sampleText(300); },
     [](ModelHarness& h) { return lazyStep<SeparatorDistanceModel>(h); }},
    {"SuccessorHistory", 36, SuccessorHistoryModel::kInputsPerBit, 7, [] { return testing::sampleSource(300); },
     [](ModelHarness& h) { return lazyStep<SuccessorHistoryModel>(h); }},
    {"StrideContext", 72, StrideContextModel::kInputsPerBit, 7, [] { return testing::sampleRecords(400, 24); },
     [](ModelHarness& h) { return lazyStep<StrideContextModel>(h); }},
    // Its contexts are bits of earlier bytes: inputs from the first call on.
    {"PeriodicBit", 3, PeriodicBitModel::kInputsPerBit, 0, [] { return testing::bytesOf(testing::randomBytes(400, 3)); },
     [](ModelHarness& h) { return lazyStep<PeriodicBitModel>(h); }},
};

class ModelInputsPerBit : public ::testing::TestWithParam<InputsCase> {};

TEST_P(ModelInputsPerBit, AppendsItsDeclaredInputsOnEveryBit) {
  const InputsCase& c = GetParam();
  EXPECT_EQ(c.declared, c.inputsPerBit);
  ModelHarness harness(4);
  const Bytes input = c.input();
  std::vector<ModelBitRecord> records;
  harness.feed(input, c.step(harness), &records);
  ASSERT_EQ(records.size(), input.size() * 8);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].inputs, i < c.silentCalls ? 0 : c.inputsPerBit) << "bit " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ModelInputsPerBit, ::testing::ValuesIn(kInputsCases),
                         [](const ::testing::TestParamInfo<InputsCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tulvo
