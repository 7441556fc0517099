// The image model driven bit by bit as the predictor drives it: header detection and its
// messages, the row lengths and region bounds it derives, the inputs it appends, the neighbours
// its tables predict from, hostile headers, and exact round trips through an arithmetic coder.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "common/resource_meter.h"
#include "image/image_model.h"
#include "modelling/context_hash.h"
#include "modelling/fixed_point.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"
#include "support/image_harness.h"
#include "support/model_harness.h"

namespace tulvo {
namespace {

using testing::ImageBitRecord;
using testing::ImageModelHarness;
using testing::TiffEntry;

constexpr std::int32_t kInputsPerRegionBit = 6 + 6 * 8;

// Plain text in front of every picture, so that the first byte of the run (which the model
// treats as inside an empty region) is not part of it.
std::vector<std::uint8_t> textPrefix(std::size_t n) {
  const std::string text = "A few words of plain text come first. ";
  std::vector<std::uint8_t> out;
  while (out.size() < n) out.push_back(static_cast<std::uint8_t>(text[out.size() % text.size()]));
  return out;
}

std::uint8_t gradientPixel(std::int32_t x, std::int32_t y, std::int32_t c) {
  return static_cast<std::uint8_t>(x * 7 + y * 5 + c * 40);
}

// Deterministic noise, so that every neighbour of a sample differs.
std::uint8_t noisePixel(std::int32_t x, std::int32_t y, std::int32_t c) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u ^
                    static_cast<std::uint32_t>(c) * 97u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return static_cast<std::uint8_t>(h >> 24);
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds bytes and returns what they printed.
std::string feedCapturing(ImageModelHarness& harness, const std::vector<std::uint8_t>& bytes,
                          std::vector<ImageBitRecord>* records = nullptr) {
  ::testing::internal::CaptureStdout();
  harness.feed(bytes, records);
  return ::testing::internal::GetCapturedStdout();
}

TEST(ImageModel, FirstByteOfTheRunIsAnEmptyRegionWithTableInputsOnly) {
  ImageModelHarness harness(1);
  std::vector<ImageBitRecord> records;
  harness.feed(textPrefix(40), &records);
  ASSERT_EQ(records.size(), 320u);
  // The model runs from the second bit on; the first byte is inside the region ending at 0.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(records[i].bytePosition, 0);
    EXPECT_EQ(records[i].inputs, 6) << i;
    EXPECT_EQ(records[i].result, 0) << i;
  }
  for (std::size_t i = 7; i < records.size(); ++i) {
    EXPECT_EQ(records[i].inputs, 0) << i;
    EXPECT_EQ(records[i].result, 0) << i;
  }
}

TEST(ImageModel, BmpHeaderGivesRowLengthRegionAndMessage) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t rowLength;
    std::int64_t regionEnd;  // imageEnd - bytePosition at detection
    const char* message;
  };
  const Case cases[] = {
      {4, 3, 12, 36, "BMP 4x3 "},
      // Widths that are not multiples of 4: rows of 16 and 24 bytes in the file, 24 in the model.
      {5, 2, 24, 48, "BMP 8x2 "},
      {7, 3, 24, 72, "BMP 8x3 "},
      {640, 480, 1920, 921600, "BMP 640x480 "},
      // Top-down: the negative height is printed and the region ends before it starts.
      {4, static_cast<std::uint32_t>(-3), 12, -36, "BMP 4x-3 "},
      // The size limits: 196607 bytes per row (so 65532 pixels) and 65535 rows.
      {65532, 1, 196596, 196596, "BMP 65532x1 "},
      {65533, 1, 196608, 0, ""},
      {4, 65535, 12, 786420, "BMP 4x65535 "},
      {4, 65536, 12, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << static_cast<std::int32_t>(c.height));
    ImageModelHarness harness(1);
    harness.feed(textPrefix(100));
    const std::string printed = feedCapturing(harness, testing::makeBmpHeader(c.width, c.height));
    EXPECT_EQ(printed, c.message);
    ASSERT_EQ(harness.session().state.bytePosition, 154);
    // A region that ends before it starts is left at once, and the row length with it.
    EXPECT_EQ(harness.model()->rowLength(), c.regionEnd >= 0 ? c.rowLength : 0);
    EXPECT_EQ(harness.model()->imageEnd(), 154 + c.regionEnd);
    EXPECT_EQ(harness.lastResult(), c.regionEnd >= 0 ? c.rowLength : 0);
  }
}

TEST(ImageModel, BmpRegionCoversThePixelBytesAndOneMore) {
  ImageModelHarness harness(1);
  harness.feed(textPrefix(100));
  const std::vector<std::uint8_t> bmp = testing::makeBmp(4, 3, gradientPixel);
  std::vector<ImageBitRecord> records;
  const std::string printed = feedCapturing(harness, concat(bmp, textPrefix(30)), &records);
  EXPECT_EQ(printed, "BMP 4x3 ");
  const std::int32_t start = 154;  // first pixel byte
  for (const ImageBitRecord& r : records) {
    SCOPED_TRACE(::testing::Message() << "byte " << r.bytePosition << " bit " << r.bitPosition);
    const bool inside = r.bytePosition >= start && r.bytePosition <= start + 36;
    EXPECT_EQ(r.result, inside ? 12 : 0);
    EXPECT_EQ(r.inputs, inside ? kInputsPerRegionBit : 0);
  }
}

TEST(ImageModel, BmpHeaderFailingTheSizeCheckIsImageModeForOneByte) {
  ImageModelHarness harness(1);
  harness.feed(textPrefix(100));
  std::vector<ImageBitRecord> records;
  const std::string printed =
      feedCapturing(harness, concat(testing::makeBmpHeader(70000, 10), textPrefix(3)), &records);
  EXPECT_EQ(printed, "");
  for (const ImageBitRecord& r : records) {
    SCOPED_TRACE(::testing::Message() << "byte " << r.bytePosition << " bit " << r.bitPosition);
    EXPECT_EQ(r.result, r.bytePosition == 154 ? 210000 : 0);
    EXPECT_EQ(r.inputs, r.bytePosition == 154 ? kInputsPerRegionBit : 0);
  }
}

TEST(ImageModel, BmpHeadersWithOtherFieldsAreIgnored) {
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"second signature byte", 1, 'A'},
      {"pixel data offset 55", 10, 55},
      {"108-byte info header", 14, 108},
      {"bit-field compression", 30, 3},
      {"compression in the high byte", 33, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageModelHarness harness(1);
    harness.feed(textPrefix(100));
    std::vector<std::uint8_t> bmp = testing::makeBmp(8, 8, gradientPixel);
    bmp[c.offset] = c.value;
    std::vector<ImageBitRecord> records;
    EXPECT_EQ(feedCapturing(harness, bmp, &records), "");
    EXPECT_EQ(harness.model()->rowLength(), 0);
    for (const ImageBitRecord& r : records) ASSERT_EQ(r.inputs, 0) << r.bytePosition;
  }
}

// The six tables predict from the samples of the same channel: W three bytes back, N one row
// back, NW and NE beside N, and the samples two columns and two rows back. Rebuild the expected
// context bases and the bank's eight context hashes from the file bytes themselves at every byte
// of the second and later rows.
TEST(ImageModel, TableContextsComeFromTheNeighbouringSamples) {
  for (const std::int32_t width : {8, 5}) {
    SCOPED_TRACE(::testing::Message() << "width " << width);
    ImageModelHarness harness(1);
    const std::vector<std::uint8_t> stream = concat(textPrefix(100), testing::makeBmp(width, 6, noisePixel));
    const std::int32_t w = ((width + 3) & ~3) * 3;  // the model's row length, 24 for both
    const std::size_t firstPixel = 154;
    harness.feed(std::vector<std::uint8_t>(stream.begin(), stream.begin() + firstPixel));
    for (std::size_t i = firstPixel; i < stream.size(); ++i) {
      // Here bytePosition == i: the contexts for stream[i] are set.
      const std::size_t offset = i - firstPixel;
      if (offset >= static_cast<std::size_t>(2 * w)) {
        ASSERT_EQ(harness.model()->rowLength(), w);
        const auto back = [&](std::int32_t k) { return static_cast<std::int32_t>(stream[i - k]); };
        const std::int32_t west = back(3), north = back(w), northWest = back(w + 3), northEast = back(w - 3);
        const std::int32_t sum = west + north + northWest + northEast;
        const std::int32_t squares = west * west + north * north + northWest * northWest + northEast * northEast;
        const std::int32_t logVar = fixedLog2(((squares - sum * sum / 4) >> 2) & 65535);
        const std::int32_t expected[6] = {
            (west + north) >> 1,          (west + north - northWest) >> 1, (2 * west - back(6)) >> 1,
            (2 * north - back(2 * w)) >> 1, (west + north - northEast) >> 1, ((2 * logVar) & 0x180) | ((sum >> 2) >> 1),
        };
        for (int t = 0; t < 6; ++t) {
          const std::int32_t size = t < 5 ? 65536 : 131072;
          const std::int32_t base = static_cast<std::int32_t>((static_cast<std::uint32_t>(expected[t]) << 8) &
                                                              static_cast<std::uint32_t>(size - 256));
          ASSERT_EQ(harness.model()->table(t).contextBase(), base) << "table " << t + 1 << " at byte " << offset;
        }
        // The eight hashed pixel contexts, in their order, each with the colour channel of the
        // byte's stream position.
        const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
        const std::uint32_t color = static_cast<std::uint32_t>(i % 3);
        const std::uint32_t b1 = back(1), b2 = back(2);
        const std::uint32_t contexts[8] = {
            combineHash(1, u(west >> 2), u(north >> 2), color),
            combineHash(2, u(west >> 2), b1 >> 2, color),
            combineHash(3, u(west >> 2), b2 >> 2, color),
            combineHash(4, u(north >> 2), b1 >> 2, color),
            combineHash(5, u(north >> 2), b2 >> 2, color),
            combineHash(6, u((west + north) >> 1), color),
            combineHash(7, u((west + north) >> 3), b1 >> 5, b2 >> 5, color),
            combineHash(8, u(sum >> 2), u(logVar >> 5), color),
        };
        ASSERT_EQ(harness.model()->bank().setCount(), 8);
        for (std::int32_t k = 0; k < 8; ++k) {
          ASSERT_EQ(harness.model()->bank().contextHash(k), indexedContextHash(contexts[k], static_cast<std::uint32_t>(k)))
              << "context " << k + 1 << " at byte " << offset;
        }
      }
      harness.feed({stream[i]});
    }
  }
}

// A TIFF file prefixed by text; the directory is read once 200 bytes follow the signature.
struct TiffCase {
  const char* what;
  std::vector<TiffEntry> entries;
  std::int32_t countOverride;
  const char* message;
  std::int32_t rowLength;
  std::int32_t regionEnd;  // imageEnd - signature end, when recognised
};

void checkTiff(const TiffCase& c, std::uint32_t directoryOffset = 8) {
  SCOPED_TRACE(c.what);
  ImageModelHarness harness(1);
  harness.feed(textPrefix(100));
  std::vector<std::uint8_t> tiff = testing::makeTiff(c.entries, 320, std::vector<std::uint8_t>(4000, 0x55), c.countOverride);
  tiff[4] = static_cast<std::uint8_t>(directoryOffset);
  const std::int32_t signatureEnd = 104;
  // Up to the byte boundary at which the directory is read.
  const std::string printed = feedCapturing(harness, std::vector<std::uint8_t>(tiff.begin(), tiff.begin() + 204));
  ASSERT_EQ(harness.session().state.bytePosition, signatureEnd + 200);
  EXPECT_EQ(printed, c.message);
  EXPECT_EQ(harness.model()->rowLength(), c.rowLength);
  if (c.rowLength > 0) {
    EXPECT_EQ(harness.model()->tiffHeaderAt(), signatureEnd);
    EXPECT_EQ(harness.model()->imageEnd(), signatureEnd + c.regionEnd);
    EXPECT_EQ(harness.lastResult(), c.rowLength);
    EXPECT_EQ(harness.lastInputs(), kInputsPerRegionBit);
  } else {
    EXPECT_EQ(harness.model()->tiffHeaderAt(), 0);
    EXPECT_EQ(harness.lastResult(), 0);
    EXPECT_EQ(harness.lastInputs(), 0);
  }
  harness.feed(std::vector<std::uint8_t>(tiff.begin() + 204, tiff.end()));
}

TEST(ImageModel, TiffDirectoryAtOffset8StartsARegion) {
  using testing::tiffEntries;
  std::vector<TiffEntry> widthLast = tiffEntries(40, 30, 3, 320);
  std::rotate(widthLast.begin(), widthLast.begin() + 1, widthLast.end());
  std::vector<TiffEntry> compressed = tiffEntries(40, 30, 3, 320);
  compressed[3].value = 5;
  std::vector<TiffEntry> fourSamples = tiffEntries(40, 30, 4, 320);
  std::vector<TiffEntry> pastSixteen;
  for (std::uint16_t i = 0; i < 16; ++i) pastSixteen.push_back({static_cast<std::uint16_t>(300 + i), 3, 1, 0});
  for (const TiffEntry& e : tiffEntries(40, 30, 3, 320)) pastSixteen.push_back(e);
  std::vector<TiffEntry> countTwo = tiffEntries(40, 30, 3, 320);
  countTwo[0].count = 2;

  const TiffCase cases[] = {
      {"three samples", tiffEntries(40, 30, 3, 320), -1, "TIFF 40x30x3 ", 120, 3600},
      {"one sample", tiffEntries(64, 20, 1, 320), -1, "TIFF 64x20x1 ", 64, 1280},
      {"long width and height", {{256, 4, 1, 51}, {257, 4, 1, 4}, {259, 3, 1, 1}, {277, 3, 1, 1}, {0, 0, 0, 0}}, -1,
       "TIFF 51x4x1 ", 51, 204},
      // The region is taken to end at the signature plus the picture size, so a picture of 200
      // bytes or less has ended before its directory is read.
      {"picture of 180 bytes", tiffEntries(20, 9, 1, 320), -1, "", 0, 0},
      // The entry count is taken as one more than the entries read: the last entry is not seen.
      {"width tag last", widthLast, -1, "", 0, 0},
      {"width tag last, count one higher", widthLast, static_cast<std::int32_t>(widthLast.size()) + 1,
       "TIFF 40x30x3 ", 120, 3600},
      {"more than 16 entries", pastSixteen, -1, "", 0, 0},
      {"compressed", compressed, -1, "", 0, 0},
      {"four samples", fourSamples, -1, "", 0, 0},
      {"width with count 2", countTwo, -1, "", 0, 0},
      {"area of 50", tiffEntries(10, 5, 1, 320), -1, "", 0, 0},
      {"no entries", {}, -1, "", 0, 0},
  };
  for (const TiffCase& c : cases) checkTiff(c);
}

TEST(ImageModel, TiffDirectoryElsewhereIsNotFollowed) {
  checkTiff({"directory at offset 16", testing::tiffEntries(40, 30, 3, 320), -1, "", 0, 0}, 16);
}

// A directory that fails while an earlier region runs prints what it found and leaves that
// region running without a row length: the model keeps appending but no longer claims image mode.
TEST(ImageModel, FailedTiffDirectoryInsideABmpRegionDropsItsRowLength) {
  ImageModelHarness harness(1);
  harness.feed(textPrefix(100));
  std::vector<std::uint8_t> bmp = testing::makeBmp(64, 64, gradientPixel);
  std::vector<TiffEntry> entries = testing::tiffEntries(40, 30, 3, 320);
  entries[3].value = 5;  // compressed
  const std::vector<std::uint8_t> tiff = testing::makeTiff(entries, 320, {});
  std::copy(tiff.begin(), tiff.end(), bmp.begin() + 1000);
  const std::size_t readAt = 1000 + 204;  // bytes of the BMP fed when the directory is read
  const std::string printed = feedCapturing(harness, std::vector<std::uint8_t>(bmp.begin(), bmp.begin() + readAt));
  EXPECT_EQ(printed, "BMP 64x64 TIFF 40x30x3 ");
  EXPECT_EQ(harness.model()->rowLength(), 0);
  EXPECT_EQ(harness.model()->imageEnd(), 154 + 64 * 64 * 3);
  EXPECT_EQ(harness.lastResult(), 0);
  EXPECT_EQ(harness.lastInputs(), kInputsPerRegionBit);
}

// Header fields at the extremes of 32 bits: positions and row lengths wrap in 32 bits without
// undefined behaviour, and the model keeps working on the bytes that follow.
TEST(ImageModel, HostileHeaderValuesAreSafe) {
  const std::uint32_t extremes[] = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFDu, 0x55555556u};
  for (const std::uint32_t width : extremes) {
    for (const std::uint32_t height : extremes) {
      SCOPED_TRACE(::testing::Message() << width << " x " << height);
      ImageModelHarness harness(1);
      harness.feed(textPrefix(100));
      std::vector<ImageBitRecord> records;
      feedCapturing(harness, concat(testing::makeBmpHeader(width, height), textPrefix(300)), &records);
      std::vector<TiffEntry> entries = {{256, 4, 1, width}, {257, 4, 1, height}, {259, 3, 1, 1}, {277, 3, 1, 3}, {0, 0, 0, 0}};
      feedCapturing(harness, testing::makeTiff(entries, 300, textPrefix(300)), &records);
      for (const ImageBitRecord& r : records) {
        ASSERT_TRUE(r.inputs == 0 || r.inputs == 6 || r.inputs == kInputsPerRegionBit) << r.inputs;
      }
    }
  }
  // Two pinned cases: width 2^31 - 1 rounds up to 2^31 pixels, 3 x 2^31 bytes wrap to -2^31, and
  // with two rows the region ends where it starts.
  ImageModelHarness harness(1);
  harness.feed(textPrefix(100));
  EXPECT_EQ(feedCapturing(harness, testing::makeBmpHeader(0x7FFFFFFFu, 2)), "BMP -715827882x2 ");
  EXPECT_EQ(harness.model()->rowLength(), INT_MIN);
  EXPECT_EQ(harness.model()->imageEnd(), 154);
  // 3 x 0x60000000 bytes per row and in all wrap to 0x20000000.
  std::vector<TiffEntry> wide = {{256, 4, 1, 0x60000000u}, {257, 4, 1, 1}, {259, 3, 1, 1}, {277, 3, 1, 3}, {0, 0, 0, 0}};
  const std::vector<std::uint8_t> tiff = testing::makeTiff(wide, 300, {});
  EXPECT_EQ(feedCapturing(harness, std::vector<std::uint8_t>(tiff.begin(), tiff.begin() + 204)),
            "TIFF 1610612736x1x3 ");
  EXPECT_EQ(harness.model()->rowLength(), 0x20000000);
  EXPECT_EQ(harness.model()->imageEnd(), 158 + 0x20000000);
}

// Pins every input the model appends over a photo and two TIFF pictures, so any change to the
// model's contexts, tables or arithmetic shows here. Such a change alters every archive that
// holds a picture; refresh the value only on purpose, saying why.
TEST(ImageModel, InputsArePinned) {
  ImageModelHarness harness(1);
  std::vector<std::uint8_t> rgb(33 * 25 * 3), gray(48 * 40);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = noisePixel(static_cast<std::int32_t>(i), 1, 2);
  for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = gradientPixel(static_cast<std::int32_t>(i % 48), static_cast<std::int32_t>(i / 48), 0);
  std::vector<std::uint8_t> stream = testing::readBytes(TULVO_SOURCE_DIR "/tests/fixtures/image/photo_128x96.bmp");
  stream = concat(stream, testing::makeTiff(testing::tiffEntries(33, 25, 3, 256), 256, rgb));
  stream = concat(stream, testing::makeTiff(testing::tiffEntries(48, 40, 1, 256), 256, gray));
  EXPECT_EQ(feedCapturing(harness, stream), "BMP 128x96 TIFF 33x25x3 TIFF 48x40x1 ");
  EXPECT_EQ(harness.inputDigest(), 0x6E5DB24A2B1C705Dull);
}

// --- Round trips through an arithmetic coder driven by the model alone -----------------------

struct Sample {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Sample> roundTripSamples() {
  std::vector<Sample> samples;
  samples.push_back({"photo", testing::readBytes(TULVO_SOURCE_DIR "/tests/fixtures/image/photo_128x96.bmp")});
  samples.push_back({"bmp width 5", concat(textPrefix(64), testing::makeBmp(5, 40, noisePixel))});
  samples.push_back({"top-down bmp", concat(textPrefix(64), testing::makeBmp(12, -20, gradientPixel))});
  std::vector<std::uint8_t> gray(48 * 40), rgb(33 * 25 * 3);
  for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<std::uint8_t>(noisePixel(static_cast<std::int32_t>(i % 48), 0, 0) / 4 + i / 48);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = gradientPixel(static_cast<std::int32_t>(i / 3 % 33), static_cast<std::int32_t>(i / 99), static_cast<std::int32_t>(i % 3));
  samples.push_back({"tiff one sample", concat(textPrefix(64), testing::makeTiff(testing::tiffEntries(48, 40, 1, 256), 256, gray))});
  samples.push_back({"tiff three samples", concat(textPrefix(64), testing::makeTiff(testing::tiffEntries(33, 25, 3, 256), 256, rgb))});
  // Several pictures in one stream: the model carries on from one region to the next.
  std::vector<std::uint8_t> all;
  for (const Sample& s : samples) all = concat(all, s.bytes);
  samples.push_back({"all in one stream", all});
  return samples;
}

TEST(ImageModel, RoundTripsExactlyAtLevels1_5And9) {
  const std::vector<Sample> samples = roundTripSamples();
  for (const std::int32_t level : {1, 5, 9}) {
    for (const Sample& s : samples) {
      SCOPED_TRACE(::testing::Message() << s.name << " at level " << level);
      ::testing::internal::CaptureStdout();
      const std::vector<std::uint8_t> body = testing::encodeWithImageModel(s.bytes, level);
      const std::vector<std::uint8_t> again = testing::encodeWithImageModel(s.bytes, level);
      const std::vector<std::uint8_t> decoded = testing::decodeWithImageModel(body, s.bytes.size(), level);
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(body, again) << "coding is not deterministic";
      ASSERT_EQ(decoded.size(), s.bytes.size());
      EXPECT_TRUE(decoded == s.bytes) << "decoded bytes differ";
    }
  }
}

// The model must actually predict pictures: the photo codes to well under its size with nothing
// but the image model's inputs.
TEST(ImageModel, PhotoCodesFarBelowItsSize) {
  const std::vector<std::uint8_t> photo = testing::readBytes(TULVO_SOURCE_DIR "/tests/fixtures/image/photo_128x96.bmp");
  ::testing::internal::CaptureStdout();
  const std::vector<std::uint8_t> body = testing::encodeWithImageModel(photo, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "BMP 128x96 ");
  EXPECT_LT(body.size(), photo.size() * 6 / 10) << body.size();
}

}  // namespace
}  // namespace tulvo
