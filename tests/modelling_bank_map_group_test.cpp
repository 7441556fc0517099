// BankMapGroup: banks whose map pass runs once over all their contexts give the inputs, the
// draws and the buckets of the same banks on their own, wherever their inputs lie and however
// many contexts each has in a byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fatal_error.h"
#include "modelling/bank_map_group.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/bit_record.h"
#include "modelling/modelling_session.h"

namespace tulvo {
namespace {

struct BankShape {
  std::uint32_t memoryBytes;
  std::int32_t contexts;
  std::int32_t inputsAfter = 0;  // inputs of another model appended after the bank's
  bool sometimesShort = false;   // in some bytes the bank sets fewer contexts than it has, or none
};

// The banks of shapes, on their own or in one group, with a bit record for their inputs.
struct Banks {
  Banks(ResourceMeter& meter, const std::vector<BankShape>& bankShapes, bool grouped) : session(meter, 0), shapes(bankShapes) {
    std::int32_t total = 0;
    std::int32_t states = 0;  // enough for each bank's whole blocks, and so for the group's
    for (const BankShape& shape : shapes) {
      total += shape.contexts;
      states += bankMapBlocks(shape.contexts);
    }
    if (grouped) group = std::make_unique<BankMapGroup>(session, total);
    for (const BankShape& shape : shapes) {
      banks.push_back(grouped ? std::make_unique<HashedContextBank>(session, shape.memoryBytes, shape.contexts, *group)
                              : std::make_unique<HashedContextBank>(session, shape.memoryBytes, shape.contexts));
    }
    std::int32_t inputs = 6 * total;
    for (const BankShape& shape : shapes) inputs += shape.inputsAfter;
    record = std::make_unique<BitRecord>(meter, (inputs + 7) & ~7, 1, states + kBankMapBlock);
  }

  // One bit: the contexts at bit position 0, then every bank's inputs; returns them all.
  std::vector<std::int16_t> contribute(std::uint32_t seed, std::vector<std::int32_t>& known) {
    // Bytes on which no bank has a context, as a model that has nothing to say yet.
    if (session.state.bitPosition == 0 && seed % 13u != 0u) {
      for (std::size_t b = 0; b < banks.size(); ++b) {
        // A short bank leaves out up to two of its last contexts (all of a one-context bank).
        const std::int32_t missing = shapes[b].sometimesShort ? static_cast<std::int32_t>(seed % 3u) : 0;
        for (std::int32_t i = 0; i < banks[b]->contextLimit() - missing; ++i) {
          banks[b]->setContext(seed * 31u + static_cast<std::uint32_t>(b * 7 + i) * (seed % 5u));
        }
      }
    }
    record->begin(session.state.codedBit);
    known.clear();
    for (std::size_t b = 0; b < banks.size(); ++b) {
      known.push_back(banks[b]->contribute(*record));
      for (std::int32_t k = 0; k < shapes[b].inputsAfter; ++k) record->addInput(static_cast<std::int32_t>(1000 * b) + k);
    }
    if (group != nullptr) group->finish(*record);
    record->runMapPasses();
    return std::vector<std::int16_t>(record->inputs.inputs(), record->inputs.inputs() + record->inputCount());
  }

  ModellingSession session;
  std::vector<BankShape> shapes;
  std::unique_ptr<BankMapGroup> group;
  std::vector<std::unique_ptr<HashedContextBank>> banks;
  std::unique_ptr<BitRecord> record;
};

TEST(BankMapGroup, GroupedBanksEqualTheSameBanksOnTheirOwn) {
  // Groups whose blocks of eight straddle the banks, a bank of a whole block, one of one context;
  // tiny tables recycle slots all the time. Inputs of other models between the banks (the pass
  // then copies each bank's inputs apart), and banks that are short or empty in some bytes (the
  // pass then ends there and the next one starts inside the arrays).
  const std::vector<std::vector<BankShape>> cases = {
      {{32768, 3}, {16384, 3}, {65536, 3}, {65536, 3}},
      {{512, 5}, {64, 1}, {1u << 16, 8}, {4096, 2}},
      {{1u << 16, 19}, {1u << 15, 6}},
      {{1u << 16, 9, 3}, {1u << 15, 40, 0}, {4096, 3, 5}, {4096, 3, 0, true}, {1u << 14, 19, 1}, {512, 1, 0, true}, {1u << 15, 6, 2}},
      {{4096, 5, 0, true}, {4096, 17, 7, true}, {64, 2, 0}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    ResourceMeter meter;
    Banks alone(meter, cases[c], false);
    Banks grouped(meter, cases[c], true);
    std::uint32_t noise = 7;
    for (std::int32_t position = 0; position < 3000; ++position) {
      noise = noise * 1664525u + 1013904223u;
      // Mostly a short repeating text, so that contexts recur, runs grow and prefills happen.
      const std::uint8_t byte = (noise >> 29) == 0 ? static_cast<std::uint8_t>(noise >> 8) : static_cast<std::uint8_t>("abcabd  xyz"[position % 11]);
      const std::uint32_t seed = alone.session.state.byteBack(1) + 256u * alone.session.state.byteBack(2);
      for (int bp = 0; bp < 8; ++bp) {
        std::vector<std::int32_t> knownAlone, knownGrouped;
        const std::vector<std::int16_t> expected = alone.contribute(seed, knownAlone);
        ASSERT_EQ(grouped.contribute(seed, knownGrouped), expected) << "case " << c << " byte " << position << " bp " << bp;
        ASSERT_EQ(knownGrouped, knownAlone) << "case " << c << " byte " << position << " bp " << bp;
        ASSERT_EQ(grouped.session.random.draws(), alone.session.random.draws()) << "case " << c << " byte " << position;
        const std::int32_t bit = (byte >> (7 - bp)) & 1;
        alone.session.state.advanceBit(bit);
        grouped.session.state.advanceBit(bit);
      }
    }
    for (std::size_t b = 0; b < cases[c].size(); ++b) {
      for (std::uint32_t k = 0; k < cases[c][b].memoryBytes / 64u; ++k) {
        ASSERT_EQ(std::memcmp(&grouped.banks[b]->bucketFor(k, 0), &alone.banks[b]->bucketFor(k, 0), 64), 0) << "case " << c << " bank " << b;
      }
    }
  }
}

TEST(BankMapGroup, MoreContextsThanTheGroupHoldsIsFatal) {
  ResourceMeter meter;
  ModellingSession session(meter, 0);
  BankMapGroup group(session, 5);
  HashedContextBank first(session, 4096, 3, group);
  const std::int64_t before = meter.currentBytes;
  EXPECT_THROW(HashedContextBank(session, 4096, 3, group), FatalError);
  EXPECT_EQ(meter.currentBytes, before);
  HashedContextBank last(session, 4096, 2, group);
}

}  // namespace
}  // namespace tulvo
