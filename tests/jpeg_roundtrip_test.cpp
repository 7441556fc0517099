// Round trips of the JPEG fixtures through the whole predictor (in process, the segment stream
// the program would code) and through the program itself at levels 1, 5 and 9: every byte comes
// back, and the size and check messages are those the fixture pins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_harness.h"
#include "support/jpeg_harness.h"
#include "support/roundtrip_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

using testing::Bytes;

struct FixtureCase {
  const char* name;
  // The model's messages when the file is coded alone. Empty: the same as the JPEG harness gives
  // for the file behind one JPEG segment header (the program frames these files that way).
  const char* messages;
};

// Messages given explicitly are those of files the program does not frame as one JPEG segment
// (the progressive frame is not a JPEG segment; the thumbnail is cut out as its own segment) or
// that need no position.
const FixtureCase kFixtures[] = {
    {"colour420.jpg", "JPEG 96x64 "},
    {"colour444.jpg", "JPEG 96x64 "},
    {"grey.jpg", ""},
    {"restart.jpg", "JPEG 96x64 "},
    {"exif_thumbnail.jpg", "JPEG 96x64 "},
    {"merged_tables.jpg", "JPEG 96x64 "},
    {"progressive.jpg", ""},
    {"truncated.jpg", "JPEG 96x64 "},
    {"bad_huffman.jpg", "JPEG 96x64 "},
    {"bad_huffman_length.jpg", ""},
    {"bad_quant_select.jpg", ""},
    {"garbage_after_soi.jpg", ""},
};

std::string expectedMessages(const FixtureCase& c) {
  if (c.messages[0] != '\0') return c.messages;
  return jpegtest::runJpegModel(jpegtest::framed(jpegtest::readFixture(c.name)), 1).output;
}

// The program prints each note on a line of its own: an image note ("JPEG 96x64 ") loses the
// blank that separates it from the next one in process and ends its line, as a check failure
// ("JPEG error at ...\n") always did.
std::string asNoteLines(const std::string& messages) {
  std::string lines;
  for (std::size_t at = 0; at < messages.size();) {
    const bool checkFailure = messages.compare(at, 10, "JPEG error") == 0;
    const std::size_t end = checkFailure ? messages.find('\n', at) : messages.find(' ', at + 5);
    if (end == std::string::npos) return lines + messages.substr(at);
    lines += messages.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return lines;
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<FixtureCase, int>>& param) {
  std::string name = std::get<0>(param.param).name;
  return name.substr(0, name.find('.')) + "_level" + std::to_string(std::get<1>(param.param));
}

class JpegPredictorRoundTrip : public ::testing::TestWithParam<std::tuple<FixtureCase, int>> {};

// The whole predictor, JPEG path included, codes the file's segment stream and decodes it again;
// both passes print the same messages.
TEST_P(JpegPredictorRoundTrip, DecodesTheSegmentStreamExactly) {
  const auto& [fixture, level] = GetParam();
  const Bytes stream = roundtrip::segmentStreamOf(jpegtest::readFixture(fixture.name));
  ::testing::internal::CaptureStdout();
  const Bytes body = roundtrip::compressStream(stream, level);
  const std::string coded = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  const Bytes decoded = roundtrip::decompressStream(body, stream.size(), level);
  const std::string decodedMessages = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(decoded == stream);
  EXPECT_EQ(coded, expectedMessages(fixture));
  EXPECT_EQ(decodedMessages, coded);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JpegPredictorRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kFixtures), ::testing::Values(1, 5)), caseName);

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Archives the inputs (files inside the scratch directory; the first names the archive) at the
// level, extracts them into out/ and compares each, then extracts again over the existing files,
// which compares them. Returns what the three runs printed.
std::string archiveExtractCompare(const testing::TempDirectory& scratch, const std::vector<std::string>& inputs, int level) {
  testing::CliOptions inScratch;
  inScratch.workingDirectory = scratch.path();
  std::string printed;
  std::vector<std::string> arguments = {"-" + std::to_string(level)};
  arguments.insert(arguments.end(), inputs.begin(), inputs.end());
  testing::CliResult run = testing::runTulvoBinary(arguments, inScratch);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  printed += run.out + run.err;
  const std::string archive = inputs.front() + ".tulvo";
  run = testing::runTulvoBinary({"-d", archive, "out"}, inScratch);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  printed += run.out + run.err;
  for (const std::string& name : inputs) {
    EXPECT_TRUE(testing::readBytes(scratch / ("out/" + name)) == testing::readBytes(scratch / name)) << name << "\n" << printed;
  }
  run = testing::runTulvoBinary({"-d", archive, "out"}, inScratch);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(occurrences(run.out, "identical"), inputs.size()) << run.out << run.err;
  printed += run.out + run.err;
  return printed;
}

class JpegProgramRoundTrip : public ::testing::TestWithParam<std::tuple<FixtureCase, int>> {};

// The program restores the file exactly; archiving, extracting and comparing each print the
// fixture's messages once.
TEST_P(JpegProgramRoundTrip, RestoresTheFileAndPrintsItsMessages) {
  const auto& [fixture, level] = GetParam();
  testing::TempDirectory scratch("jpeg");
  testing::writeBytes(scratch / fixture.name, jpegtest::readFixture(fixture.name));
  const std::string printed = archiveExtractCompare(scratch, {fixture.name}, level);
  const std::string messages = expectedMessages(fixture);
  if (!messages.empty()) {
    EXPECT_EQ(occurrences(printed, asNoteLines(messages)), 3u) << printed;
  }
  if (messages.find("JPEG error") == std::string::npos) {
    EXPECT_EQ(occurrences(printed, "JPEG error"), 0u) << printed;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JpegProgramRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kFixtures), ::testing::Values(1, 5)), caseName);

// Level 9 needs several GB of mostly untouched tables: every fixture in one archive, one run
// over all the images in turn (the random bytes last: they may open an application segment
// long enough to hide what follows). The run carries state from image to image: the grey image
// now finds quantisation table 1 defined and decodes, and the truncated scan is still open when
// the next file starts, whose start-of-image marker then fails check 2261.
TEST(JpegProgramRoundTrip, EveryFixtureInOneArchiveAtLevelNine) {
  testing::TempDirectory scratch("jpeg9");
  std::vector<std::string> names;
  for (const FixtureCase& c : kFixtures) {
    testing::writeBytes(scratch / c.name, jpegtest::readFixture(c.name));
    names.push_back(c.name);
  }
  ASSERT_EQ(names.back(), "garbage_after_soi.jpg");
  const std::string printed = archiveExtractCompare(scratch, names, 9);
  // Per pass (archiving, extracting, comparing):
  EXPECT_EQ(occurrences(printed, "\nJPEG 96x64\n"), 3u * 8u) << printed;
  EXPECT_EQ(occurrences(printed, "\nJPEG 80x56\n"), 3u * 1u) << printed;
  EXPECT_EQ(occurrences(printed, ", line 2261: buf(1)==EOI\n"), 3u * 2u) << printed;
  EXPECT_EQ(occurrences(printed, ", line 2337: p==end\n"), 3u * 1u) << printed;
  EXPECT_EQ(occurrences(printed, ", line 2529: qq<256\n"), 3u * 1u) << printed;
  EXPECT_EQ(occurrences(printed, "JPEG error"), 3u * 4u) << printed;
}
}  // namespace
}  // namespace tulvo
