// Compact sessions (ModelState::TableSize::kCompact), which the fuzz targets run: every model of
// the level runs, with its level-scaled tables sized as for level 0 and small final refiners, so
// the session's memory is the same at every level; a stream of text, a JPEG, a picture and
// machine code codes and decodes back exactly. Programs never use them; what the program codes is
// pinned by the golden archives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "coder/arithmetic_decoder.h"
#include "coder/arithmetic_encoder.h"
#include "common/resource_meter.h"
#include "predictor/bit_predictor.h"
#include "support/image_harness.h"
#include "support/roundtrip_harness.h"
#include "support/test_data.h"

namespace tulvo {
namespace {

class CompactPredictor : public BitPredictor {
 public:
  CompactPredictor(ResourceMeter& meter, std::int32_t level) : BitPredictor(meter, level, 0, ModelState::TableSize::kCompact) {}
};

using CompactEncoder = BasicArithmeticEncoder<CompactPredictor>;
using CompactDecoder = BasicArithmeticDecoder<CompactPredictor>;

std::vector<std::uint8_t> sampleStream() {
  std::vector<std::uint8_t> chunk = roundtrip::wordText(6000, 7);
  const std::vector<std::uint8_t> jpeg = testing::readBytes(TULVO_SOURCE_DIR "/tests/fixtures/jpeg/colour420.jpg");
  chunk.insert(chunk.end(), jpeg.begin(), jpeg.end());
  const std::vector<std::uint8_t> bmp = testing::makeBmp(24, 16, [](std::int32_t x, std::int32_t y, std::int32_t channel) {
    return static_cast<std::uint8_t>(x * 7 + y * 3 + channel * 50);
  });
  chunk.insert(chunk.end(), bmp.begin(), bmp.end());
  const std::vector<std::uint8_t> code = roundtrip::callPatternCode(8000, 5);
  chunk.insert(chunk.end(), code.begin(), code.end());
  return roundtrip::segmentStreamOf(chunk);
}

struct CodedRun {
  std::int64_t peakBytes;
  bool decodedExactly;
};

CodedRun codeAndDecode(const std::vector<std::uint8_t>& stream, std::int32_t level) {
  std::FILE* archive = std::tmpfile();
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return {0, false};
  ResourceMeter meter;
  {
    CompactPredictor predictor(meter, level);
    CompactEncoder encoder(predictor, archive);
    for (const std::uint8_t b : stream) encoder.encodeByte(b);
    encoder.flush();
  }
  std::rewind(archive);
  bool exact = true;
  {
    CompactPredictor predictor(meter, level);
    CompactDecoder decoder(predictor, archive);
    for (std::size_t i = 0; i < stream.size() && exact; ++i) exact = decoder.decodeByte() == stream[i];
  }
  std::fclose(archive);
  return {meter.peakBytes, exact};
}

TEST(CompactSession, EveryLevelRoundTripsInTheSameFewMegabytes) {
  const std::vector<std::uint8_t> stream = sampleStream();
  std::int64_t peakAtFour = 0;
  for (const std::int32_t level : {1, 4, 9}) {
    SCOPED_TRACE(level);
    const CodedRun run = codeAndDecode(stream, level);
    EXPECT_TRUE(run.decodedExactly);
    // Level 1 alone counts 39 MB in a full session; all of level 9's models stay below 24 MB.
    EXPECT_LT(run.peakBytes, std::int64_t{24} << 20);
    if (level == 4) peakAtFour = run.peakBytes;
    if (level == 9) {
      EXPECT_EQ(run.peakBytes, peakAtFour) << "the tables do not grow with the level";
    }
  }
}

}  // namespace
}  // namespace tulvo
