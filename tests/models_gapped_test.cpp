// The gapped-context model driven bit by bit as the predictor drives it: the character classes
// (only odd bytes are classified), the 40 context values of a byte boundary, the class history,
// the number of inputs per bit and determinism.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/resource_meter.h"
#include "models/gapped_context_model.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"
#include "support/model_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using testing::ModelBitRecord;
using testing::ModelHarness;

constexpr std::int32_t kLengthLog = 37;
constexpr std::int32_t kKnown = 5;

using testing::bytesOf;

std::uint32_t pair(std::uint32_t a, std::uint32_t b) { return a * 256 + b; }

// A step that creates the model on its first bit, as the predictor does.
ModelHarness::Step gappedStep(ModelHarness& harness, std::unique_ptr<GappedContextModel>& model,
                              std::int32_t lengthLog = kLengthLog, std::int32_t known = kKnown) {
  return [&harness, &model, lengthLog, known](BitRecord& record) {
    if (!model) model = std::make_unique<GappedContextModel>(harness.session());
    model->contribute(record, lengthLog, known);
  };
}

TEST(GappedContextModel, ClassifiesOnlyOddBytes) {
  struct Case {
    std::uint8_t byte;
    std::int32_t expected;
  };
  const Case cases[] = {
      {' ', 0},  {'\n', 0}, {'b', 0},  {'T', 0},  {'Z', 0},  {'0', 0},  {'~', 0}, {0, 0},   {254, 0},  // even
      {'a', 1},  {'A', 1},  {'y', 1},  {'Y', 1},  {'c', 1},                                            // letters
      {'!', 2},  {'/', 2},  {';', 2},  {'?', 2},  {'[', 2},  {'_', 2},  {'{', 2}, {'}', 2},            // punct.
      {'\t', 3}, {11, 3},   {'\r', 3},                                                                // space
      {'1', 4},  {'9', 4},  {1, 4},    {127, 4},  {129, 4},  {'a' + 128, 4}, {255, 4},               // other
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GappedContextModel::characterClass(c.byte), c.expected) << "byte " << int{c.byte};
  }
  // Over all odd bytes: 26 odd letters, 16 odd punctuation marks, 3 odd white-space bytes.
  std::int32_t counts[5] = {0, 0, 0, 0, 0};
  for (std::int32_t b = 0; b < 256; ++b) ++counts[GappedContextModel::characterClass(static_cast<std::uint8_t>(b))];
  EXPECT_EQ(counts[0], 128);
  EXPECT_EQ(counts[1], 26);
  EXPECT_EQ(counts[2], 16);
  EXPECT_EQ(counts[3], 3);
  EXPECT_EQ(counts[4], 83);
}

TEST(GappedContextModel, ContextValuesOfAByteBoundary) {
  std::unique_ptr<GappedContextModel> model;
  ModelHarness harness(4);
  // After the feed the last call was the byte boundary that completed 'j'.
  harness.feed(bytesOf("abcdefghij"), gappedStep(harness, model));
  ASSERT_EQ(harness.state().bitPosition, 0);
  const std::uint32_t w = harness.state().lastFourBytes;  // "ghij"
  ASSERT_EQ(w, 0x6768696Au);
  const auto back = [](std::int32_t k) { return static_cast<std::uint32_t>('j' + 1 - k); };

  // Classes, oldest first: a=1 b=0 c=1 d=0 e=1 f=0 g=1 h=0 i=1 j=0.
  const std::uint32_t history = 01010101010u;
  EXPECT_EQ(model->classHistory(), history);

  const std::uint32_t expected[GappedContextModel::kContextsPerByte] = {
      (w & 0x00F0F0F0u) + 0, (w & 0xF0F0F0F0u) + 1, (w & 0x00F8F8F8u) + 2, (w & 0xF8F8F8F8u) + 3,
      (w & 0x00E0E0E0u) + 4, (w & 0xE0E0E0E0u) + 5, (w & 0x00F0F0FFu) + 6, kLengthLog, kKnown,
      0x0068006Au, 0x6700006Au,
      pair(back(5), back(1)), pair(back(6), back(1)), pair(back(6), back(3)), pair(back(8), back(4)),
      // Gaps of k = 1..7: (k+1, k+2), (k+1, k+3), (k, lengthLog).
      pair('i', 'h'), pair('i', 'g'), pair('j', kLengthLog),
      pair('h', 'g'), pair('h', 'f'), pair('i', kLengthLog),
      pair('g', 'f'), pair('g', 'e'), pair('h', kLengthLog),
      pair('f', 'e'), pair('f', 'd'), pair('g', kLengthLog),
      pair('e', 'd'), pair('e', 'c'), pair('f', kLengthLog),
      pair('d', 'c'), pair('d', 'b'), pair('e', kLengthLog),
      pair('c', 'b'), pair('c', 'a'), pair('d', kLengthLog),
      history, history * 256 + 'j', history * 131072u + pair('i', 'h'),
      (history & 0x1FF) + (w & 0xF0F0F0F0u) * 512u,
  };
  for (std::int32_t slot = 0; slot < GappedContextModel::kContextsPerByte; ++slot) {
    EXPECT_EQ(model->contextValue(slot), expected[slot]) << "slot " << slot;
  }
}

TEST(GappedContextModel, ZeroHistoryGivesSlotNumbersAndEvenTextKeepsClassHistoryZero) {
  std::unique_ptr<GappedContextModel> model;
  ModelHarness harness(4);
  harness.feed({0}, gappedStep(harness, model, 0, 0));
  for (std::int32_t slot = 0; slot <= 6; ++slot) EXPECT_EQ(model->contextValue(slot), static_cast<std::uint32_t>(slot));
  EXPECT_EQ(model->contextValue(9), 0u);
  EXPECT_EQ(model->contextValue(10), 0u);
  // With no match, the (byte, lengthLog) slots reduce to the byte shifted left by 8.
  harness.feed(bytesOf("bdfhjlnprtvxz BDFHJ\n"), gappedStep(harness, model, 0, 0));
  EXPECT_EQ(model->classHistory(), 0u);
  EXPECT_EQ(model->contextValue(17), std::uint32_t{'\n'} << 8);
  EXPECT_EQ(model->contextValue(35), std::uint32_t{' '} << 8);  // byteBack(7)
  // The carriage return is odd white space; the class enters the history at once.
  harness.feed(bytesOf("\r"), gappedStep(harness, model, 0, 0));
  EXPECT_EQ(model->classHistory(), 3u);
  EXPECT_EQ(model->contextValue(36), 3u);
}

TEST(GappedContextModel, SameInputGivesSameInputsAndBetterPredictionsOnText) {
  const std::vector<std::uint8_t> text = testing::sampleText(20000);
  std::vector<ModelBitRecord> first;
  std::vector<ModelBitRecord> second;
  {
    std::unique_ptr<GappedContextModel> model;
    ModelHarness harness(4);
    harness.feed(text, gappedStep(harness, model), &first);
  }
  {
    std::unique_ptr<GappedContextModel> model;
    ModelHarness harness(4);
    harness.feed(text, gappedStep(harness, model), &second);
  }
  // The predictor's way: the byte's values made and their buckets fetched by beginByte() ahead of
  // the byte's first contribute(), whose known count is only known then.
  std::vector<ModelBitRecord> begun;
  {
    std::unique_ptr<GappedContextModel> model;
    ModelHarness harness(4);
    harness.feed(
        text,
        [&harness, &model](BitRecord& record) {
          if (!model) model = std::make_unique<GappedContextModel>(harness.session());
          const std::int32_t known = harness.state().bytePosition % 7;
          if (harness.state().bitPosition == 0) model->beginByte(kLengthLog);
          model->contribute(record, kLengthLog, known);
          if (harness.state().bitPosition == 0 && harness.state().bytePosition > 0) {
            ASSERT_EQ(model->contextValue(8), static_cast<std::uint32_t>(known));
          }
        },
        &begun);
  }
  std::vector<ModelBitRecord> unbegun;
  {
    std::unique_ptr<GappedContextModel> model;
    ModelHarness harness(4);
    harness.feed(
        text,
        [&harness, &model](BitRecord& record) {
          if (!model) model = std::make_unique<GappedContextModel>(harness.session());
          model->contribute(record, kLengthLog, harness.state().bytePosition % 7);
        },
        &unbegun);
  }
  ASSERT_EQ(first.size(), second.size());
  ASSERT_EQ(begun.size(), unbegun.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(first[i].inputDigest, second[i].inputDigest) << "bit " << i;
    ASSERT_EQ(first[i].probability, second[i].probability) << "bit " << i;
  }
  for (std::size_t i = 0; i < begun.size(); ++i) {
    ASSERT_EQ(begun[i].inputDigest, unbegun[i].inputDigest) << "bit " << i;
    ASSERT_EQ(begun[i].probability, unbegun[i].probability) << "bit " << i;
  }

  // The contexts must carry information: well under half the bits of the mixer's bias alone
  // (about 5.4 bits a byte here; the model gives about 1.4).
  std::unique_ptr<GappedContextModel> model;
  ModelHarness harness(4);
  const double bits = harness.codeLength(text, gappedStep(harness, model));
  ModelHarness bare(4);
  const double bareBits = bare.codeLength(text, [](BitRecord&) {});
  EXPECT_LT(bits, 0.4 * bareBits);
}

}  // namespace
}  // namespace tulvo
