// The x86 code model: prefix codes and the twelve instruction contexts, its 72 inputs per bit
// that appear and vanish with executable segments, what its bank keeps between segments,
// determinism across the 2^31 wrap of the byte count.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/resource_meter.h"
#include "models/instruction_context_model.h"
#include "modelling/modelling_session.h"
#include "support/cli_harness.h"
#include "support/model_harness.h"
#include "support/test_data.h"
#include "transforms/segment_writer.h"

namespace tulvo {
namespace {

using testing::ModelHarness;

// Plausible x86-64 code: prologues, moves, compares, conditional jumps, calls to a few functions
// and returns, so that opcodes, prefixes and mod r/m bytes repeat the way compiled code does.
std::vector<std::uint8_t> sampleCode(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out;
  std::uint32_t state = seed;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const auto put = [&out](std::initializer_list<std::uint32_t> bytes) {
    for (std::uint32_t b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  };
  const std::uint32_t functions[] = {0x400, 0x1280, 0x2A40, 0x3000, 0x5510};
  while (out.size() < size) {
    switch (next() % 10) {
      case 0: put({0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20}); break;
      case 1: put({0x8B, 0x45, 0xF8 - 4 * (next() % 4)}); break;
      case 2: put({0x66, 0x89, 0x45, 0xFE}); break;
      case 3: put({0x0F, 0xB6, 0xC0 + next() % 8}); break;
      case 4: put({0x48, 0x39, 0xC7, 0x0F, 0x84, next() % 64, 0, 0, 0}); break;
      case 5: {
        const std::uint32_t target = functions[next() % 5];
        const std::uint32_t displacement = target - static_cast<std::uint32_t>(out.size() + 5);
        put({0xE8, displacement & 255, (displacement >> 8) & 255, (displacement >> 16) & 255, displacement >> 24});
        break;
      }
      case 6: put({0x67, 0x8D, 0x04, 0x8D, next() % 256, 0, 0, 0}); break;
      case 7: put({0x89, 0xC7}); break;
      case 8: put({0xC9, 0xC3}); break;
      default: put({0x31, 0xC0, 0x74, next() % 32}); break;
    }
  }
  out.resize(size);
  return out;
}

// The kinds of the segments the framing cuts the bytes into, in order.
std::vector<std::int32_t> segmentKinds(const std::vector<std::uint8_t>& bytes) {
  std::FILE* input = std::tmpfile();
  std::FILE* output = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), input);
  std::rewind(input);
  ResourceMeter meter;
  writeSegments(meter, input, output, static_cast<std::int32_t>(bytes.size()));
  std::rewind(output);
  std::vector<std::int32_t> kinds;
  for (int kind; (kind = std::fgetc(output)) != EOF;) {
    std::uint32_t length = 0;
    for (int k = 0; k < 4; ++k) length = length << 8 | static_cast<std::uint32_t>(std::fgetc(output));
    kinds.push_back(kind);
    std::fseek(output, static_cast<long>(length + (kind == 2 ? 8u : 0u)), SEEK_CUR);
  }
  std::fclose(input);
  std::fclose(output);
  return kinds;
}

// Up to `size` bytes of the .text section of an x86-64 ELF file: of the windows at every 4 KiB,
// the one with the most call opcodes (0xE8), so that the sample is ordinary calling code
// wherever the build places its long vector kernels (the middle of the section had been one).
std::vector<std::uint8_t> machineCode(const std::vector<std::uint8_t>& elf, std::size_t size) {
  const auto read = [&elf](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | elf.at(at + static_cast<std::size_t>(k));
    return v;
  };
  const std::size_t sections = read(0x28, 8);
  const std::size_t entrySize = read(0x3A, 2);
  const std::size_t count = read(0x3C, 2);
  const std::size_t names = read(sections + entrySize * read(0x3E, 2) + 0x18, 8);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t header = sections + entrySize * i;
    const std::size_t name = names + read(header, 4);
    if (std::string(reinterpret_cast<const char*>(elf.data() + name)) != ".text") continue;
    const std::size_t offset = read(header + 0x18, 8);
    const std::size_t length = read(header + 0x20, 8);
    std::size_t start = offset;
    std::size_t mostCalls = 0;
    for (std::size_t at = offset; at + size <= offset + length; at += 4096) {
      const auto calls = static_cast<std::size_t>(std::count(elf.begin() + static_cast<std::ptrdiff_t>(at),
                                                             elf.begin() + static_cast<std::ptrdiff_t>(at + size), std::uint8_t{0xE8}));
      if (calls > mostCalls) {
        mostCalls = calls;
        start = at;
      }
    }
    return std::vector<std::uint8_t>(elf.begin() + static_cast<std::ptrdiff_t>(start),
                                     elf.begin() + static_cast<std::ptrdiff_t>(start + std::min(size, length)));
  }
  return {};
}

// One x86 model driven by the harness. Like the predictor, which calls it only inside executable
// segments, the step runs it only while the byte being predicted lies in one of the ranges (all
// bytes when there are none), so calls begin and end at byte boundaries. The model is created on
// the first bit on which it runs.
struct InstructionRun {
  explicit InstructionRun(std::int32_t level = 4, std::int32_t start = 0) : harness(level, start), firstByte(start) {}
  bool executable(std::int32_t bytePosition) const {
    const std::int64_t offset = static_cast<std::int64_t>(static_cast<std::uint32_t>(bytePosition) - static_cast<std::uint32_t>(firstByte));
    if (ranges.empty()) return true;
    for (const auto& [from, to] : ranges)
      if (offset >= from && offset < to) return true;
    return false;
  }
  ModelHarness::Step step() {
    return [this](BitRecord& record) {
      if (!executable(harness.state().bytePosition)) return;
      if (!model) model = std::make_unique<InstructionContextModel>(harness.session());
      model->contribute(record);
    };
  }
  void feed(const std::vector<std::uint8_t>& bytes, std::vector<testing::ModelBitRecord>* records = nullptr) {
    harness.feed(bytes, step(), records);
  }
  ModelHarness harness;
  std::int32_t firstByte;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // byte offsets from the start, [from, to)
  std::unique_ptr<InstructionContextModel> model;
};

TEST(InstructionContextModelTest, PrefixCodes) {
  const struct {
    std::uint32_t byte, before, twoBefore;
  } cases[] = {{0x0F, 1, 4}, {0x66, 2, 8}, {0x67, 3, 12}, {0x00, 0, 0}, {0x65, 0, 0}, {0xF0, 0, 0}, {0xFF, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(InstructionContextModel::prefixBefore(c.byte), c.before) << c.byte;
    EXPECT_EQ(InstructionContextModel::prefixTwoBefore(c.byte), c.twoBefore) << c.byte;
  }
}

TEST(InstructionContextModelTest, ContextValuesOfTheTwelveAssumptions) {
  InstructionRun run;
  // Oldest first; byteBack(1) is 0x10, byteBack(14) is 0x90.
  run.feed({0x90, 0x67, 0x66, 0x0F, 0xAF, 0xC3, 0x0F, 0x66, 0x89, 0x45, 0xF8, 0x66, 0x0F, 0x10});
  const struct {
    std::int32_t assumption;
    std::uint32_t value;  // last << 20 | operand << 12 | opcode << 4 | prefix
  } cases[] = {
      {0, 0x00109},    // opcode 10 after 0F (1) and 66 two before (8); nothing follows it yet
      {1, 0x000F2},    // opcode 0F after 66; operand 10 & C7 = 00
      {2, 0x07660},    // opcode 66; operand 0F & C7 = 07
      {4, 0xC0458},    // opcode 45, 66 two before it; operand F8 & C7 = C0; no last byte below 5
      {5, 0x1045896},  // opcode 89 after 66 and 0F: prefix 2 + 4; the last byte joins from 5 on
      {9, 0x10C3AF9},  // the two-byte opcode 0F AF after 66 gives prefix 1 + 8
      {10, 0x10870FE},  // opcode 0F after 66 with 67 two before: 2 + 12
      {11, 0x1007663},  // opcode 12 back, prefixes from 13 and 14 back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run.model->contextValue(c.assumption), c.value) << c.assumption;
  }
}

TEST(InstructionContextModelTest, InputsAppearAndVanishWithExecutableSegments) {
  InstructionRun run;
  run.ranges = {{40, 104}, {144, 208}};
  std::vector<testing::ModelBitRecord> records;
  const std::vector<std::uint8_t> code = sampleCode(64, 1);
  run.feed(testing::sampleText(40), &records);
  run.feed(code, &records);
  run.feed(testing::sampleText(40), &records);
  run.feed(code, &records);
  ASSERT_EQ(records.size(), 208u * 8u);
  std::int32_t withInputs = 0;
  for (std::size_t k = 0; k < records.size(); ++k) {
    // records[k].bytePosition is the byte whose bit is predicted next.
    const bool inside = run.executable(records[k].bytePosition);
    ASSERT_EQ(records[k].inputs, inside ? 72 : 0) << k;
    withInputs += inside;
  }
  EXPECT_EQ(withInputs, 128 * 8);
}

TEST(InstructionContextModelTest, BankKeepsWhatItLearnedBetweenSegments) {
  const std::vector<std::uint8_t> code = sampleCode(4000, 7);
  InstructionRun fresh;
  const double first = fresh.harness.codeLength(code, fresh.step());
  EXPECT_LT(first, 4000 * 8 * 0.6);

  InstructionRun run;
  run.ranges = {{0, 4000}, {7000, 11000}};
  run.feed(code);
  run.feed(testing::sampleText(3000));
  const double again = run.harness.codeLength(code, run.step());
  EXPECT_LT(again, first * 0.7);
}

TEST(InstructionContextModelTest, DeterministicAcrossTheBytePositionWrap) {
  const std::vector<std::uint8_t> code = sampleCode(6000, 3);
  std::vector<testing::ModelBitRecord> plain;
  std::vector<testing::ModelBitRecord> wrapped;
  {
    InstructionRun run;
    run.feed(code, &plain);
  }
  {
    InstructionRun run(4, INT_MAX - 3000);
    run.feed(code, &wrapped);
    EXPECT_LT(run.harness.state().bytePosition, 0);
  }
  ASSERT_EQ(plain.size(), wrapped.size());
  for (std::size_t k = 0; k < plain.size(); ++k) {
    ASSERT_EQ(plain[k].inputDigest, wrapped[k].inputDigest) << k;
    ASSERT_EQ(plain[k].probability, wrapped[k].probability) << k;
  }
}

// Files with and without executable segments through the program: archived, extracted into a
// fresh directory and compared byte for byte, then compared again in place. The x86 model's
// inputs appear at each executable segment and vanish after it.
class InstructionRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(InstructionRoundTrip, CodeTextAndNoiseExtractIdentical) {
  const int level = GetParam();
  const std::vector<std::uint8_t> program = machineCode(testing::readBytes(TULVO_BINARY), 16384);
  ASSERT_EQ(program.size(), 16384u);
  std::vector<std::uint8_t> mixed = testing::sampleText(4000);
  const std::vector<std::uint8_t> code = sampleCode(6000, 11);
  mixed.insert(mixed.end(), code.begin(), code.end());
  const std::vector<std::uint8_t> tail = testing::sampleSource(4000);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
      {"program.bin", program},
      {"calls.bin", sampleCode(6000, 5)},
      {"mixed.bin", mixed},
      {"notes.txt", testing::sampleText(8000)},
      {"source.c", testing::sampleSource(8000)},
      {"noise.bin", testing::bytesOf(testing::randomBytes(3000, 9))},
  };
  // The executable files do hold executable segments, the others none.
  for (const auto& [name, bytes] : files) {
    const std::vector<std::int32_t> kinds = segmentKinds(bytes);
    const bool executable = std::find(kinds.begin(), kinds.end(), 2) != kinds.end();
    EXPECT_EQ(executable, name == "program.bin" || name == "calls.bin" || name == "mixed.bin") << name;
  }

  const testing::TempDirectory scratch("x86");
  const std::string& dir = scratch.path();
  std::vector<std::string> arguments = {"-" + std::to_string(level), dir + "/files"};
  for (const auto& [name, bytes] : files) {
    testing::writeBytes(dir + "/" + name, bytes);
    arguments.push_back(dir + "/" + name);
  }
  testing::CliResult run = testing::runTulvoBinary(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  run = testing::runTulvoBinary({"-d", dir + "/files.tulvo", dir + "/out"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(testing::readBytes(dir + "/out/" + name) == bytes) << name;
  run = testing::runTulvoBinary({"-d", dir + "/files.tulvo", dir + "/out"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::size_t identical = 0;
  for (std::size_t at = run.out.find("identical"); at != std::string::npos; at = run.out.find("identical", at + 1)) ++identical;
  EXPECT_EQ(identical, files.size()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Levels, InstructionRoundTrip, ::testing::Values(4, 5, 9),
                         [](const ::testing::TestParamInfo<int>& level) { return "Level" + std::to_string(level.param); });

}  // namespace
}  // namespace tulvo
