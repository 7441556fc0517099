// The whole predictor across the 2^31 wrap of the byte count: a run whose total input passes
// 2^31 bytes is out of the suite's reach, so the predictor's byte count starts a few kilobytes
// short of it and a segment stream of text, a JPEG, a picture, machine code and noise is coded
// through the wrap and decoded again. Every model takes part (level 4); the sanitizer build proves
// that no position arithmetic overflows on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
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

// Up to count bytes of the file from offset skip.
std::vector<std::uint8_t> readPart(const char* path, std::size_t skip, std::size_t count) {
  const std::vector<std::uint8_t> bytes = testing::readBytes(path);
  if (skip >= bytes.size()) return {};
  const std::size_t end = std::min(skip + count, bytes.size());
  return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(skip),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// The chunk: text, a baseline JPEG, a small 24-bit BMP, machine code of this test program, noise.
std::vector<std::uint8_t> makeChunk() {
  std::vector<std::uint8_t> chunk;
  const char* line = "The quick brown fox jumps over the lazy dog; 0123456789 records\n";
  for (int i = 0; i < 200; ++i)
    for (const char* p = line; *p != '\0'; ++p) chunk.push_back(static_cast<std::uint8_t>(*p));
  const std::vector<std::uint8_t> jpeg = testing::readBytes(TULVO_SOURCE_DIR "/tests/fixtures/jpeg/colour420.jpg");
  chunk.insert(chunk.end(), jpeg.begin(), jpeg.end());
  const std::vector<std::uint8_t> bmp = testing::makeBmp(24, 16, [](std::int32_t x, std::int32_t y, std::int32_t channel) {
    return static_cast<std::uint8_t>(x * 9 + y * 5 + channel * 60);
  });
  chunk.insert(chunk.end(), bmp.begin(), bmp.end());
  // Machine code: part of the text of a system program (present on every Debian system).
  const std::vector<std::uint8_t> code = readPart("/usr/bin/ls", 0x6000, 24576);
  chunk.insert(chunk.end(), code.begin(), code.end());
  const std::string noise = testing::randomBytes(4096, 12345);
  chunk.insert(chunk.end(), noise.begin(), noise.end());
  return chunk;
}

// The kinds of the segments of a stream, in order.
std::vector<int> segmentKinds(const std::vector<std::uint8_t>& stream) {
  std::vector<int> kinds;
  std::size_t at = 0;
  while (at + 5 <= stream.size()) {
    const int kind = stream[at];
    std::uint32_t length = 0;
    for (int k = 1; k <= 4; ++k) length = (length << 8) | stream[at + static_cast<std::size_t>(k)];
    kinds.push_back(kind);
    at += 5 + length + (kind == 2 ? 8 : 0);
  }
  return kinds;
}

// Bytes coded before the count reaches 2^31: the wrap falls in the machine code, about halfway
// through the stream.
constexpr std::uint32_t kBytesBeforeWrap = 22000;

// BitPredictor with its byte count starting kBytesBeforeWrap short of 2^31, built from
// (meter, level) as the coder builds its predictor.
class PredictorBeforeTheWrap : public BitPredictor {
 public:
  PredictorBeforeTheWrap(ResourceMeter& meter, std::int32_t level)
      : BitPredictor(meter, level, static_cast<std::int32_t>((std::uint32_t{1} << 31) - kBytesBeforeWrap)) {}
};

using WrapEncoder = BasicArithmeticEncoder<PredictorBeforeTheWrap>;
using WrapDecoder = BasicArithmeticDecoder<PredictorBeforeTheWrap>;

TEST(PredictorAcrossTheWrap, SegmentStreamRoundTripsThroughTheByteCountWrap) {
  const std::vector<std::uint8_t> stream = roundtrip::segmentStreamOf(makeChunk());
  // A couple of kilobytes and more are coded after the wrap.
  ASSERT_GT(stream.size(), kBytesBeforeWrap + 2000u);
  const std::vector<int> kinds = segmentKinds(stream);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), 1), kinds.end()) << "no JPEG segment";
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), 2), kinds.end()) << "no executable segment";
  constexpr std::int32_t kLevel = 4;

  std::FILE* archive = std::tmpfile();
  ASSERT_NE(archive, nullptr);
  {
    ResourceMeter meter;
    PredictorBeforeTheWrap predictor(meter, kLevel);
    WrapEncoder encoder(predictor, archive);
    for (std::uint8_t b : stream) encoder.encodeByte(b);
    encoder.flush();
    // The byte count went from just below 2^31 through the sign change.
    EXPECT_LT(predictor.session().state.bytePosition, 0);
  }
  const long archiveBytes = std::ftell(archive);
  EXPECT_LT(archiveBytes, static_cast<long>(stream.size()));

  std::rewind(archive);
  {
    ResourceMeter meter;
    PredictorBeforeTheWrap predictor(meter, kLevel);
    WrapDecoder decoder(predictor, archive);
    for (std::size_t i = 0; i < stream.size(); ++i) {
      const std::int32_t b = decoder.decodeByte();
      ASSERT_EQ(b, stream[i]) << "byte " << i << " of " << stream.size();
    }
    EXPECT_FALSE(decoder.truncated());
  }
  std::fclose(archive);
}

}  // namespace
}  // namespace tulvo
