// The record model driven bit by bit as the predictor drives it: the distance measure, spacing
// detection (five equally spaced occurrences, seven for spacings up to 15, unset positions
// counting as position 0), adoption after 16 confirmations and the switch to another spacing,
// the context values, the inputs per bit and what it gains on fixed-length records.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "models/stride_context_model.h"
#include "modelling/bank_map_group.h"
#include "modelling/fixed_point.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"
#include "support/model_harness.h"

namespace tulvo {
namespace {

using testing::ModelBitRecord;
using testing::ModelHarness;

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kOtherMarker = 0xFE;

// A step that creates the model on the harness's session on its first bit, as the predictor does.
ModelHarness::Step strideStep(ModelHarness& harness, std::unique_ptr<StrideContextModel>& model) {
  return [&harness, &model](BitRecord& record) {
    if (!model) model = std::make_unique<StrideContextModel>(harness.session());
    model->contribute(record);
  };
}

// Filler bytes 1..253 in turn: within a few hundred bytes no filler value occurs often enough to
// look like a spacing, so only the markers are confirmed.
struct Filler {
  std::uint32_t next = 0;
  std::uint8_t operator()() {
    const std::uint8_t b = static_cast<std::uint8_t>(1 + next % 253);
    ++next;
    return b;
  }
};

// Records of `spacing` bytes whose last byte is the marker: the k-th marker lies at index
// k * spacing - 1.
std::vector<std::uint8_t> markedRecord(std::int32_t spacing, Filler& filler, std::uint8_t marker = kMarker) {
  std::vector<std::uint8_t> out;
  for (std::int32_t i = 0; i + 1 < spacing; ++i) out.push_back(filler());
  out.push_back(marker);
  return out;
}

TEST(StrideContextModel, DistanceMeasure) {
  struct Case {
    std::uint32_t distance;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {2, 16},
      {256, 128},
      {65535, 255},
      {65536, static_cast<std::uint32_t>(fixedLog2(256)) + 128},  // 256
      {0xFFFFFF, static_cast<std::uint32_t>(fixedLog2(0xFFFF)) + 128},
      {0x1000000, static_cast<std::uint32_t>(fixedLog2(256)) + 256},
      {0xFFFFFFFF, static_cast<std::uint32_t>(fixedLog2(0xFFFF)) + 256},
  };
  for (const Case& c : cases) EXPECT_EQ(StrideContextModel::distanceMeasure(c.distance), c.expected) << c.distance;
  EXPECT_EQ(StrideContextModel::distanceMeasure(65536), 256u);
}

TEST(StrideContextModel, ShortSpacingsNeedSevenOccurrencesLongerOnesFive) {
  struct Case {
    std::int32_t spacing;
    std::int32_t firstConfirmedOccurrence;
  };
  // Unset positions count as 0, so a byte first seen at index r - 1 and then every r bytes
  // already shows five equal spacings at its fourth occurrence.
  const Case cases[] = {{2, 7}, {8, 7}, {15, 7}, {16, 4}, {20, 4}, {100, 4}};
  for (const Case& c : cases) {
    std::unique_ptr<StrideContextModel> model;
    ModelHarness harness(4);
    Filler filler;
    for (std::int32_t occurrence = 1; occurrence <= c.firstConfirmedOccurrence + 3; ++occurrence) {
      harness.feed(markedRecord(c.spacing, filler), strideStep(harness, model));
      const std::int32_t expected = occurrence < c.firstConfirmedOccurrence ? 0 : occurrence - c.firstConfirmedOccurrence + 1;
      const bool confirmed = expected > 0;
      ASSERT_EQ(model->candidate(0), confirmed ? c.spacing : 3) << "spacing " << c.spacing << " occurrence " << occurrence;
      ASSERT_EQ(model->confirmations(0), expected) << "spacing " << c.spacing << " occurrence " << occurrence;
      ASSERT_EQ(model->confirmations(1), 0) << "spacing " << c.spacing;
    }
  }
}

TEST(StrideContextModel, RunsOfOneByteAreNoSpacing) {
  std::unique_ptr<StrideContextModel> model;
  ModelHarness harness(4);
  harness.feed(std::vector<std::uint8_t>(500, 'x'), strideStep(harness, model));
  EXPECT_EQ(model->confirmations(0), 0);
  EXPECT_EQ(model->confirmations(1), 0);
  EXPECT_EQ(model->recordLength(), 2);
}

TEST(StrideContextModel, AdoptsASpacingAfterSixteenConfirmationsAndSwitchesOnlyAfterSixteenMore) {
  std::unique_ptr<StrideContextModel> model;
  ModelHarness harness(4);
  Filler filler;
  // Spacing 20: confirmations 1..15 at occurrences 4..18, the sixteenth at occurrence 19.
  for (std::int32_t occurrence = 1; occurrence <= 18; ++occurrence) harness.feed(markedRecord(20, filler), strideStep(harness, model));
  EXPECT_EQ(model->confirmations(0), 15);
  EXPECT_EQ(model->recordLength(), 2);
  harness.feed(markedRecord(20, filler), strideStep(harness, model));
  EXPECT_EQ(model->recordLength(), 20);
  EXPECT_EQ(model->confirmations(0), 0);
  EXPECT_EQ(model->confirmations(1), 0);
  EXPECT_EQ(model->candidate(0), 20);

  // Now every 30 bytes. The last marker of the old spacing lies 30 bytes before the first new
  // one, so the fourth new marker completes five at spacing 30; with both counts at 0 the tie
  // replaces candidate 1.
  for (std::int32_t occurrence = 1; occurrence <= 3; ++occurrence) harness.feed(markedRecord(30, filler), strideStep(harness, model));
  EXPECT_EQ(model->confirmations(0), 0);
  harness.feed(markedRecord(30, filler), strideStep(harness, model));
  EXPECT_EQ(model->candidate(0), 30);
  EXPECT_EQ(model->confirmations(0), 1);
  for (std::int32_t confirmation = 2; confirmation <= 15; ++confirmation) {
    harness.feed(markedRecord(30, filler), strideStep(harness, model));
  }
  EXPECT_EQ(model->confirmations(0), 15);
  EXPECT_EQ(model->recordLength(), 20);
  harness.feed(markedRecord(30, filler), strideStep(harness, model));
  EXPECT_EQ(model->recordLength(), 30);
}

TEST(StrideContextModel, ANewSpacingReplacesTheLessConfirmedCandidate) {
  // Marker A every 20 bytes (index 20k - 1) and marker B every 25 bytes (index 25k - 8); they
  // never fall on the same byte.
  std::vector<std::uint8_t> data;
  Filler filler;
  for (std::int32_t i = 0; i < 118; ++i) {
    if ((i + 1) % 20 == 0) data.push_back(kMarker);
    else if ((i + 8) % 25 == 0) data.push_back(kOtherMarker);
    else data.push_back(filler());
  }
  std::unique_ptr<StrideContextModel> model;
  ModelHarness harness(4);
  harness.feed(data, strideStep(harness, model));
  // A was confirmed at index 79 and 99; B's fifth occurrence, index 117, confirms 25 while
  // candidate 1 leads, so 25 replaces candidate 2.
  EXPECT_EQ(model->candidate(0), 20);
  EXPECT_EQ(model->confirmations(0), 2);
  EXPECT_EQ(model->candidate(1), 25);
  EXPECT_EQ(model->confirmations(1), 1);
}

TEST(StrideContextModel, ContextValuesOfAByteBoundary) {
  std::unique_ptr<StrideContextModel> model;
  ModelHarness harness(4);
  harness.feed({'a', 'b'}, strideStep(harness, model));
  // Position 2, record length 2: column 0; 'b' and the pair "ab" never seen, so both
  // distances are the position itself; one record back is 'a', two records back lies before
  // the start (0).
  const std::uint32_t g = 16 >> 2;  // fixedLog2[2] / 4
  EXPECT_EQ(model->contextValue(0, 0), 'b' * 256u + 0);  // min(2, 255) / 4
  EXPECT_EQ(model->contextValue(0, 1), 0x6162u * 512 + g);
  EXPECT_EQ(model->contextValue(0, 2), 2u | ('a' * 1024u));
  EXPECT_EQ(model->contextValue(1, 0), (2u * 256) | 0x6162u);
  EXPECT_EQ(model->contextValue(1, 1), 'a' | (2u << 16));
  EXPECT_EQ(model->contextValue(1, 2), (2u * 256) | 'b');
  EXPECT_EQ(model->contextValue(2, 0), 'b' * 256u + 2);
  EXPECT_EQ(model->contextValue(2, 1), 'b' * 131072u + 'a' * 512u + g);
  EXPECT_EQ(model->contextValue(2, 2), 'b' * 256u + 'a');
  EXPECT_EQ(model->contextValue(3, 0), 2u | ('a' * 1024u));
  EXPECT_EQ(model->contextValue(3, 1), 'b' * 1024u + 2);
  EXPECT_EQ(model->contextValue(3, 2), 2u * 4096);

  // 'b' again 301 bytes later: d1 = 301 is capped at 255; a1 = byteBack(2), a2 = byteBack(4).
  std::vector<std::uint8_t> more(300, 'z');
  more[297] = 'p';  // byteBack(4)
  more[299] = 'q';  // byteBack(2)
  more.push_back('b');
  harness.feed(more, strideStep(harness, model));
  EXPECT_EQ(harness.state().bytePosition, 303);
  EXPECT_EQ(model->contextValue(2, 0), 'b' * 256u + 255);
  EXPECT_EQ(model->contextValue(0, 0), 'b' * 256u + 63);
  EXPECT_EQ(model->contextValue(0, 2), 2u | ('q' * 1024u) | ('p' * 262144u));
  EXPECT_EQ(model->contextValue(3, 2), 1u | (2u * 4096));  // column 303 mod 2
}

TEST(StrideContextModel, ColumnAlternatesWithTheStartLength) {
  std::unique_ptr<StrideContextModel> model;
  ModelHarness harness(4);
  for (std::uint32_t p = 1; p <= 40; ++p) {
    harness.feed({static_cast<std::uint8_t>('A' + p % 26)}, strideStep(harness, model));
    ASSERT_EQ(model->contextValue(3, 2), (p % 2) | (2u * 4096)) << p;
  }
}

TEST(StrideContextModel, FindsTheRecordLengthOfATableAndPredictsItsColumns) {
  const std::vector<std::uint8_t> table = testing::sampleRecords(30000, 37);
  std::unique_ptr<StrideContextModel> model;
  ModelHarness harness(4);
  const double bits = harness.codeLength(table, strideStep(harness, model));
  EXPECT_EQ(model->recordLength(), 37);
  // The mixer's bias alone codes the table (mostly padding) at about 2.5 bits a byte, the
  // column contexts at about 0.25.
  ModelHarness bare(4);
  const double bareBits = bare.codeLength(table, [](BitRecord&) {});
  EXPECT_LT(bits, 0.25 * bareBits);
}

// Spacings and distances are differences of byte counts, so the detection goes on across the
// 2^31 wrap of the count, and the column stays the remainder 0..L-1 of the unsigned count.
TEST(StrideContextModel, SpacingAndColumnAcrossTheWrapOfTheByteCount) {
  std::unique_ptr<StrideContextModel> model;
  ModelHarness harness(4, INT32_MAX - 100);
  Filler filler;
  // The unset positions (0) lie far behind the start, so the fifth marker is the first to show
  // five equal spacings; the sixteenth confirmation, at the twentieth, adopts 20.
  for (std::int32_t occurrence = 1; occurrence <= 19; ++occurrence) {
    harness.feed(markedRecord(20, filler), strideStep(harness, model));
    ASSERT_EQ(model->confirmations(0), occurrence < 5 ? 0 : occurrence - 4) << occurrence;
  }
  EXPECT_LT(harness.state().bytePosition, 0);  // the count has passed 2^31
  EXPECT_EQ(model->recordLength(), 2);
  harness.feed(markedRecord(20, filler), strideStep(harness, model));
  EXPECT_EQ(model->recordLength(), 20);
  for (std::int32_t i = 0; i < 45; ++i) {
    harness.feed({filler()}, strideStep(harness, model));
    const std::uint32_t col = static_cast<std::uint32_t>(harness.state().bytePosition) % 20u;
    ASSERT_EQ(model->contextValue(3, 2), col | (20u * 4096)) << i;
  }
}

// The bank sizes decide which bucket every context lands in, so they are part of the format:
// the model counts exactly banks of 32 KiB, 16 KiB, 64 KiB and 64 KiB << level for 3 contexts
// each (their map pass's arrays held by one group of 12 contexts), plus its occurrence and pair
// tables.
TEST(StrideContextModel, BanksAreSizedFromTheLevel) {
  for (const std::int32_t level : {4, 7}) {
    ResourceMeter meter;
    ModellingSession session(meter, level);
    const auto countedBytes = [&meter](const auto& make) {
      const std::int64_t before = meter.currentBytes;
      const auto object = make();
      return meter.currentBytes - before;
    };
    struct GroupedBanks {
      std::unique_ptr<BankMapGroup> group;
      std::vector<std::unique_ptr<HashedContextBank>> banks;  // destroyed before their group
    };
    std::int64_t expected = countedBytes([&] {
      auto grouped = std::make_unique<GroupedBanks>();
      grouped->group = std::make_unique<BankMapGroup>(session, 12);
      for (const std::uint32_t bytes : {32768u, 16384u, 65536u, std::uint32_t{1} << (16 + level)}) {
        grouped->banks.push_back(std::make_unique<HashedContextBank>(session, bytes, 3, *grouped->group));
      }
      return grouped;
    });
    expected += countedBytes([&] { return std::make_unique<TrackedArray<std::int32_t>>(meter, 4 * 256); });
    expected += countedBytes([&] { return std::make_unique<TrackedArray<std::int32_t>>(meter, 65536); });
    EXPECT_EQ(countedBytes([&] { return std::make_unique<StrideContextModel>(session); }), expected) << level;
  }
}

// A count that keeps confirming the adopted length is never reset (about one confirmation per
// byte on records of a repeated byte pair), so after 2^31 of them it wraps like a 32-bit two's
// complement counter instead of overflowing; the adopted length stays.
TEST(StrideContextModel, ConfirmationCountWrapsWithoutOverflow) {
  std::unique_ptr<StrideContextModel> model;
  ModelHarness harness(4);
  Filler filler;
  for (std::int32_t occurrence = 1; occurrence <= 20; ++occurrence) harness.feed(markedRecord(20, filler), strideStep(harness, model));
  ASSERT_EQ(model->recordLength(), 20);
  ASSERT_EQ(model->confirmations(0), 1);
  model->setConfirmations(0, INT32_MAX);
  harness.feed(markedRecord(20, filler), strideStep(harness, model));
  EXPECT_EQ(model->confirmations(0), INT32_MIN);
  harness.feed(markedRecord(20, filler), strideStep(harness, model));
  EXPECT_EQ(model->confirmations(0), INT32_MIN + 1);
  EXPECT_EQ(model->recordLength(), 20);
}

}  // namespace
}  // namespace tulvo
