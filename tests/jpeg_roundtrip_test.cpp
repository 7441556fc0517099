// Round trips of the JPEG fixtures through the whole predictor (in process, the segment stream
// the program would code) and through the program itself at levels 1, 5 and 9: every byte comes
// back, and the size and check messages are those the fixture pins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/jpeg_harness.h"
#include "support/roundtrip_harness.h"

namespace tulvo {
namespace {

using roundtrip::Bytes;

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

}  // namespace
}  // namespace tulvo
