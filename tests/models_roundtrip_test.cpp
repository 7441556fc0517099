// Round trips through the program at the levels that run the larger model set (4, 5 and 9):
// text, source code, a table of fixed-length records and random bytes are archived together,
// extracted, compared byte for byte and compared again by the program itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/cli_harness.h"
#include "support/model_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

struct Input {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

// About 70 KB in all, so three levels stay quick in the sanitizer build too.
std::vector<Input> inputs() {
  return {
      {"text.txt", testing::sampleText(24 * 1024)},
      {"source.c", testing::sampleSource(24 * 1024)},
      {"records.dat", testing::sampleRecords(16 * 1024, 37)},
      {"noise.bin", testing::bytesOf(testing::randomBytes(6 * 1024, 77))},
  };
}

std::size_t countOf(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Archives the inputs at the level; returns the archive's path.
std::string archive(const std::string& dir, std::int32_t level, const std::vector<Input>& list) {
  std::vector<std::string> arguments = {"-" + std::to_string(level), dir + "/set"};
  for (const Input& in : list) {
    testing::writeBytes(dir + "/" + in.name, in.bytes);
    arguments.push_back(dir + "/" + in.name);
  }
  const testing::CliResult run = testing::runTulvoBinary(arguments);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  return dir + "/set.tulvo";
}

class LargerModelSetRoundTrip : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(LargerModelSetRoundTrip, ExtractsAndComparesIdentical) {
  const std::int32_t level = GetParam();
  const testing::TempDirectory scratch("models");
  const std::string& dir = scratch.path();
  const std::vector<Input> list = inputs();
  const std::string path = archive(dir, level, list);
  const std::vector<std::uint8_t> coded = testing::readBytes(path);
  ASSERT_GT(coded.size(), 8u);
  EXPECT_EQ(coded[7], '0' + level);

  testing::CliResult run = testing::runTulvoBinary({"-d", path, dir + "/out"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::size_t total = 0;
  for (const Input& in : list) {
    EXPECT_TRUE(testing::readBytes(dir + "/out/" + in.name) == in.bytes) << in.name << "\n" << run.out << run.err;
    total += in.bytes.size();
  }
  // Random bytes stay 6 KB; the rest codes to a small fraction.
  EXPECT_LT(coded.size(), 6 * 1024 + (total - 6 * 1024) / 5);

  run = testing::runTulvoBinary({"-d", path, dir + "/out"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(countOf(run.out, "identical"), list.size()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Levels, LargerModelSetRoundTrip, ::testing::Values(4, 5, 9),
                         [](const ::testing::TestParamInfo<std::int32_t>& param) {
                           return "Level" + std::to_string(param.param);
                         });

}  // namespace
}  // namespace tulvo
