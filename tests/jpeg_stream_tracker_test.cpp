// The JPEG stream tracker driven through the JPEG model, byte by byte as the coder feeds it:
// which images it follows, how far, what it decodes, and what it prints for damaged images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/resource_meter.h"
#include "image/jpeg_stream_tracker.h"
#include "modelling/model_state.h"
#include "modelling/modelling_session.h"
#include "support/jpeg_harness.h"

namespace tulvo {
namespace {

using jpegtest::framed;
using jpegtest::markerOffset;
using jpegtest::readFixture;
using jpegtest::runJpegModel;

constexpr std::int32_t kHeaderBytes = 5;  // the segment header in front of every fixture

// Stream position (bytePosition) just after the scan header's component count byte: the byte
// boundary at which the tracker enters its scan stage.
std::int32_t scanAccepted(const std::vector<std::uint8_t>& jpeg) { return kHeaderBytes + markerOffset(jpeg, 0xDA) + 5; }
// First entropy-coded byte.
std::int32_t entropyStart(const std::vector<std::uint8_t>& jpeg) {
  const std::int32_t sos = markerOffset(jpeg, 0xDA);
  return kHeaderBytes + sos + 2 + jpeg[static_cast<std::size_t>(sos) + 2] * 256 + jpeg[static_cast<std::size_t>(sos) + 3];
}

struct BaselineCase {
  const char* name;
  const char* sizeMessage;
  std::int32_t mcusize;  // 64 x blocks per MCU
  std::int32_t width;    // MCUs per row
  std::uint32_t blocks;  // blocks in the image
};

class BaselineImage : public ::testing::TestWithParam<BaselineCase> {};

// Every block of a baseline image is decoded (64 ring entries each), the image ends cleanly at
// its end-of-image marker, and the model's input covers exactly the scan: from the byte
// boundary after the scan header's count byte up to the end-of-image marker, then one more byte
// flagged as JPEG without an input.
TEST_P(BaselineImage, DecodesEveryBlockAndPredictsExactlyTheScan) {
  const BaselineCase& c = GetParam();
  const std::vector<std::uint8_t> jpeg = readFixture(c.name);
  const std::vector<std::uint8_t> stream = framed(jpeg);
  bool decoded = false;
  const jpegtest::JpegRun run = runJpegModel(stream, 1, &decoded);

  EXPECT_TRUE(decoded);
  EXPECT_EQ(run.output, c.sizeMessage);
  EXPECT_EQ(run.tracker.stage, JpegStreamTracker::kNoImage);
  EXPECT_EQ(run.tracker.mcusize, c.mcusize);
  EXPECT_EQ(run.tracker.width, c.width);
  EXPECT_EQ(run.tracker.cpos, 64 * c.blocks);
  EXPECT_EQ(run.tracker.mcupos, 0);
  EXPECT_EQ(run.tracker.mcuColumn, 0);

  const std::int32_t first = scanAccepted(jpeg);
  const std::int32_t end = static_cast<std::int32_t>(stream.size());  // boundary after FF D9
  std::int32_t predicted = 0;
  for (const jpegtest::JpegBitRecord& r : run.records) {
    const bool inScan = r.bytePosition >= first && r.bytePosition < end;
    ASSERT_EQ(r.inputs, inScan ? 1 : 0) << "at " << r.bytePosition << "." << r.bitPosition;
    ASSERT_EQ(r.result, inScan || r.bytePosition == end ? 1 : 0) << "at " << r.bytePosition << "." << r.bitPosition;
    predicted += r.inputs;
  }
  EXPECT_EQ(predicted, 8 * (end - first));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BaselineImage,
                         ::testing::Values(BaselineCase{"colour420.jpg", "JPEG 96x64 ", 384, 6, 144},
                                           BaselineCase{"colour444.jpg", "JPEG 96x64 ", 192, 12, 288},
                                           BaselineCase{"restart.jpg", "JPEG 96x64 ", 384, 6, 144},
                                           BaselineCase{"exif_thumbnail.jpg", "JPEG 96x64 ", 384, 6, 144},
                                           BaselineCase{"merged_tables.jpg", "JPEG 96x64 ", 384, 6, 144}),
                         [](const ::testing::TestParamInfo<BaselineCase>& param) {
                           std::string name = param.param.name;
                           return name.substr(0, name.find('.'));
                         });

// Both tables of a segment are stored, each in zig-zag order as it appears in the stream.
TEST(JpegStreamTracker, StoresEveryQuantisationTableOfASegment) {
  const std::vector<std::uint8_t> jpeg = readFixture("merged_tables.jpg");
  const std::size_t dqt = static_cast<std::size_t>(markerOffset(jpeg, 0xDB));
  ASSERT_EQ(jpeg[dqt + 2] * 256 + jpeg[dqt + 3], 2 + 2 * 65);
  const jpegtest::JpegRun run = runJpegModel(framed(jpeg), 1);
  for (std::size_t t = 0; t < 2; ++t) {
    const std::size_t base = dqt + 4 + 65 * t;
    ASSERT_EQ(jpeg[base], t);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(run.tracker.quantTables[t][i], jpeg[base + 1 + i]) << t << "/" << i;
  }
}

// A start of image counts only when an application marker follows it directly.
TEST(JpegStreamTracker, StartOfImageNeedsAnApplicationMarker) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::int32_t stage;
  };
  const Case cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00}, JpegStreamTracker::kNoImage},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A}, JpegStreamTracker::kHeader},
      {{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10, 0x45}, JpegStreamTracker::kHeader},
      {{0xFF, 0xD8, 0xFF, 0xEF, 0x00, 0x10, 0x45}, JpegStreamTracker::kHeader},
      {{0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x10, 0x45}, JpegStreamTracker::kNoImage},
  };
  for (const Case& c : cases) {
    const jpegtest::JpegRun run = runJpegModel(c.bytes, 1);
    EXPECT_EQ(run.tracker.stage, c.stage) << std::hex << int(c.bytes[3]);
    EXPECT_EQ(run.output, "");
  }
}

// A progressive frame is not a layout the tracker decodes: the first scan is predicted without
// coefficients, the marker after it ends the image with check 2261, and the rest is left alone.
TEST(JpegStreamTracker, FollowsAProgressiveImageOnlyThroughItsFirstScan) {
  const std::vector<std::uint8_t> jpeg = readFixture("progressive.jpg");
  ASSERT_LT(markerOffset(jpeg, 0xC0), 0);
  bool decoded = false;
  const jpegtest::JpegRun run = runJpegModel(framed(jpeg), 5, &decoded);
  EXPECT_TRUE(decoded);

  // The first marker after the first scan's data.
  std::size_t at = static_cast<std::size_t>(entropyStart(jpeg) - kHeaderBytes);
  while (!(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] & 0xF8) != 0xD0)) ++at;
  const std::int32_t failedAt = kHeaderBytes + static_cast<std::int32_t>(at) + 2;
  EXPECT_EQ(run.output, "JPEG error at " + std::to_string(failedAt) + ", line 2261: buf(1)==EOI\n");
  EXPECT_EQ(run.tracker.mcusize, 0);
  EXPECT_EQ(run.tracker.cpos, 0u);

  // The bit at which the tables are built (after the first entropy-coded bit) has no layout to
  // predict with: it is flagged as JPEG but gets no input.
  const std::int32_t first = scanAccepted(jpeg);
  const std::int32_t tablesBuilt = entropyStart(jpeg);
  for (const jpegtest::JpegBitRecord& r : run.records) {
    const bool tableBit = r.bytePosition == tablesBuilt && r.bitPosition == 1;
    const bool inScan = r.bytePosition >= first && r.bytePosition < failedAt && !tableBit;
    ASSERT_EQ(r.inputs, inScan ? 1 : 0) << "at " << r.bytePosition << "." << r.bitPosition;
    ASSERT_EQ(r.result, inScan || tableBit || r.bytePosition == failedAt ? 1 : 0) << "at " << r.bytePosition << "." << r.bitPosition;
  }
}

// Damaged images: each is abandoned with its check message (or simply stops), nothing is read
// outside a table (the sanitizer build runs these), and coding and decoding still agree.
TEST(JpegStreamTracker, AbandonsDamagedImagesWithTheirCheckMessage) {
  const std::vector<std::uint8_t> colour = readFixture("colour420.jpg");
  const std::string atEntropy = std::to_string(entropyStart(colour));
  struct Case {
    const char* name;
    std::string output;
  };
  const Case cases[] = {
      // The scan just stops: no message beyond the size.
      {"truncated.jpg", "JPEG 96x64 "},
      // Counts that disagree with the segment length fail when the tables are built.
      {"bad_huffman_length.jpg", "JPEG error at " + atEntropy + ", line 2337: p==end\n"},
      // The selector of the frame component reads stream byte 3, the top byte of the segment
      // length's low half (7 here): not a table number, rejected at the first coefficient.
      {"bad_quant_select.jpg", "JPEG 96x64 JPEG error at " + std::to_string(entropyStart(colour) + 1) + ", line 2529: qq<256\n"},
  };
  for (const Case& c : cases) {
    bool decoded = false;
    const jpegtest::JpegRun run = runJpegModel(framed(readFixture(c.name)), 1, &decoded);
    EXPECT_TRUE(decoded) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
  }
}

// Hostile data that the checks do not stop: overflowing Huffman code counts and random bytes
// after a start of image. The point is safety and agreement, so only the round trip and the
// absence of a decoded layout where none can exist are asserted.
TEST(JpegStreamTracker, SurvivesOverflowingCodeCountsAndGarbage) {
  for (const char* name : {"bad_huffman.jpg", "garbage_after_soi.jpg"}) {
    for (std::int32_t level : {1, 5}) {
      bool decoded = false;
      const jpegtest::JpegRun run = runJpegModel(framed(readFixture(name)), level, &decoded);
      EXPECT_TRUE(decoded) << name << " at level " << level;
    }
  }
}

// A quantisation table that was never defined fails check 2531 at the first coefficient. A grey
// image declares only table 0, and its selector reads stream byte 0, the segment kind 1: alone
// in a stream it fails; after a colour image (which defined table 1) it decodes completely.
TEST(JpegStreamTracker, QuantisationTablesCarryOverBetweenImages) {
  const std::vector<std::uint8_t> grey = readFixture("grey.jpg");
  const jpegtest::JpegRun alone = runJpegModel(framed(grey), 1);
  EXPECT_EQ(alone.output, "JPEG 80x56 JPEG error at " + std::to_string(entropyStart(grey) + 1) + ", line 2531: qq>0\n");

  std::vector<std::uint8_t> both = framed(readFixture("colour420.jpg"));
  const std::vector<std::uint8_t> second = framed(grey);
  both.insert(both.end(), second.begin(), second.end());
  bool decoded = false;
  const jpegtest::JpegRun run = runJpegModel(both, 1, &decoded);
  EXPECT_TRUE(decoded);
  EXPECT_EQ(run.output, "JPEG 96x64 JPEG 80x56 ");
  EXPECT_EQ(run.tracker.cpos, 64u * 70u);
  EXPECT_EQ(run.tracker.mcusize, 64);
  EXPECT_EQ(run.tracker.width, 10);
}

// The ring counter and the running DC values wrap modulo 2^32 instead of overflowing: a bare
// tracker is fed the colour image with its counter and DC predictors pushed to the limits when
// the scan starts, and still decodes every block (the sanitizer build reports any signed
// overflow or stray index).
TEST(JpegStreamTracker, RingCounterAndDcValuesWrapAtTheirLimits) {
  const std::vector<std::uint8_t> stream = framed(readFixture("colour420.jpg"));
  ResourceMeter meter;
  ModellingSession session(meter, 1);
  ModelState& state = session.state;
  JpegStreamTracker tracker(session);
  const std::int32_t start = entropyStart(readFixture("colour420.jpg"));
  ::testing::internal::CaptureStdout();
  for (const std::uint8_t byte : stream) {
    for (int k = 7; k >= 0; --k) {
      state.advanceBit((byte >> k) & 1);
      if (state.bytePosition == start && state.bitPosition == 0) {
        tracker.cpos = 0xFFFFFFC0u;
        for (int c = 0; c < 4; ++c) tracker.dcPredictors[static_cast<std::size_t>(c)] = c % 2 == 0 ? 2147483647 - 3 : -2147483647 + 3;
      }
      tracker.followBit();
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "JPEG 96x64 ");
  EXPECT_EQ(tracker.stage, JpegStreamTracker::kNoImage);
  EXPECT_EQ(tracker.cpos, 0xFFFFFFC0u + 64u * 144u);
}

// A one-block 8x8 grey baseline image built byte by byte, so that each check can be reached by
// changing one field. Byte 0 of the stream is 0, so the frame's quantisation selector 0 reads
// table 0. Huffman tables (both classes): DC codes 00 -> size 0, 01 -> size 1, 10 -> size 12;
// AC codes 00 -> end of block, 01 -> run 0 size 1, 10 -> size 11, 110 -> zero run; the AC
// prefix 111 and the DC prefix 11 never complete.
struct SyntheticJpeg {
  std::uint8_t quantNumber = 0;
  bool withTables = true;
  bool withOverflowingTable = false;  // a further segment whose AC table 3 ends above 2047
  std::uint8_t frameComponents = 1;
  std::uint8_t sampling = 0x11;
  std::uint8_t quantSelector = 0;
  std::uint8_t scanSelector = 1;
  std::uint8_t scanTables = 0x00;
  std::vector<std::uint8_t> entropy = {0x67};  // DC 01 1, end of block 00, padding 111

  // Index of the first entropy-coded byte in the stream built last.
  std::int32_t entropyAt = 0;

  std::vector<std::uint8_t> build() {
    std::vector<std::uint8_t> b = {0x00, 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, quantNumber});
    b.insert(b.end(), 64, 1);
    b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 8, 0, 8, 0, 8, frameComponents, 1, sampling, quantSelector});
    if (withTables) {
      const std::vector<std::uint8_t> dcCounts = {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      const std::vector<std::uint8_t> acCounts = {0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      b.insert(b.end(), {0xFF, 0xC4, 0x00, 2 + 17 + 3 + 17 + 4, 0x00});
      b.insert(b.end(), dcCounts.begin(), dcCounts.end());
      b.insert(b.end(), {0x00, 0x01, 0x0C, 0x10});
      b.insert(b.end(), acCounts.begin(), acCounts.end());
      b.insert(b.end(), {0x00, 0x01, 0x0B, 0xF0});
    }
    if (withOverflowingTable) {
      // 255 codes of length 8 and one of length 9: 256 symbols from 7 * 256.
      b.insert(b.end(), {0xFF, 0xC4, 0x01, 0x13, 0x13, 0, 0, 0, 0, 0, 0, 0, 255, 1, 0, 0, 0, 0, 0, 0, 0});
      b.insert(b.end(), 256, 0x01);
    }
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, scanSelector, scanTables, 0x00, 0x3F, 0x00});
    entropyAt = static_cast<std::int32_t>(b.size());
    b.insert(b.end(), entropy.begin(), entropy.end());
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
  }
};

std::string errorAt(std::int32_t position, std::int32_t line, const char* text) {
  return "JPEG error at " + std::to_string(position) + ", line " + std::to_string(line) + ": " + text + "\n";
}

// Every numbered check, reached by one change to an otherwise decodable image, prints its
// number and text at the stream position of the bit or byte boundary where it fails, and
// abandons the image (the end-of-image marker is then not seen).
TEST(JpegStreamTracker, EachCheckPrintsItsNumberAndText) {
  struct Case {
    const char* name;
    void (*change)(SyntheticJpeg&);
    // Position relative to the first entropy-coded byte, or the absolute position when negative.
    std::int32_t offset;
    std::int32_t line;
    const char* text;
    bool sizePrinted;
  };
  const Case cases[] = {
      {"16-bit quantisation table", [](SyntheticJpeg& j) { j.quantNumber = 0x10; }, -27, 2293, "qnum>=0 && qnum<4", false},
      {"no Huffman tables", [](SyntheticJpeg& j) { j.withTables = false; }, 0, 2311, "htsize>0", false},
      {"code count beyond the symbol store", [](SyntheticJpeg& j) { j.withOverflowingTable = true; }, 0, 2335,
       "hval>=0 && hval<2048", false},
      {"five frame components", [](SyntheticJpeg& j) { j.frameComponents = 5; }, 0, 2346, "ns<=4 && nf<=4", false},
      {"sampling factor 0", [](SyntheticJpeg& j) { j.sampling = 0x10; }, 0, 2355, "hv>=1 && hv+mcusize<=10", false},
      {"eleven blocks", [](SyntheticJpeg& j) { j.sampling = 0x43; }, 0, 2355, "hv>=1 && hv+mcusize<=10", false},
      {"AC table selector 4", [](SyntheticJpeg& j) { j.scanTables = 0x04; }, 0, 2360,
       "hufsel[0][mcusize]<4 && hufsel[1][mcusize]<4", false},
      {"quantisation selector 4", [](SyntheticJpeg& j) { j.quantSelector = 4; }, 0, 2363, "tq>=0 && tq<4", false},
      {"scan selects no frame component", [](SyntheticJpeg& j) { j.scanSelector = 2; }, 0, 2371, "hmax>=1 && hmax<=10", false},
      // DC 00, then 17 AC bits 111 0...0: the 17th bit is bit 2 of the third byte.
      {"17 bits without a code", [](SyntheticJpeg& j) { j.entropy = {0x38, 0x00, 0x1F}; }, 2, 2390,
       "huffbits>=1 && huffbits<=16", true},
      // DC prefix 11 from a data FF whose stuffed zero is skipped: the 17th bit is the first bit
      // of the fourth byte (the third if the zero were decoded, the fifth if the FF were not).
      {"17 bits across a stuffed zero", [](SyntheticJpeg& j) { j.entropy = {0xFF, 0x00, 0x00, 0x00}; }, 3, 2390,
       "huffbits>=1 && huffbits<=16", true},
      // DC 00, AC 10 with its 11 extra bits.
      {"AC size 11", [](SyntheticJpeg& j) { j.entropy = {0x20, 0x00}; }, 1, 2431, "(rs&15)<=10", true},
      // DC 00, four zero runs 110: the fourth would pass zig-zag 63.
      {"zero run across the block end", [](SyntheticJpeg& j) { j.entropy = {0x36, 0xDB}; }, 1, 2434,
       "mcupos>>6==mcupos+r>>6", true},
      // DC 10 with its 12 extra bits.
      {"DC size 12", [](SyntheticJpeg& j) { j.entropy = {0x80, 0x00}; }, 1, 2449, "rs<12", true},
      // DC 01 1, AC 01 1, padding 11; a restart marker; then DC 00 two entries into the block.
      {"restart inside a block", [](SyntheticJpeg& j) { j.entropy = {0x6F, 0xFF, 0xD0, 0x3F}; }, 3, 2457,
       "(cpos&63)==0", true},
      // A fill byte FF FF before the end of image is a marker that is neither restart nor end.
      {"fill byte before the end", [](SyntheticJpeg& j) { j.entropy = {0x67, 0xFF}; }, 3, 2261, "buf(1)==EOI", true},
  };
  for (const Case& c : cases) {
    SyntheticJpeg jpeg;
    c.change(jpeg);
    const std::vector<std::uint8_t> bytes = jpeg.build();
    bool decoded = false;
    const jpegtest::JpegRun run = runJpegModel(bytes, 1, &decoded);
    const std::int32_t position = c.offset < 0 ? -c.offset : jpeg.entropyAt + c.offset;
    EXPECT_TRUE(decoded) << c.name;
    EXPECT_EQ(run.output, std::string(c.sizePrinted ? "JPEG 8x8 " : "") + errorAt(position, c.line, c.text)) << c.name;
    EXPECT_EQ(run.tracker.stage, JpegStreamTracker::kNoImage) << c.name;
  }
}

// The unchanged image decodes its one block, ends at its end-of-image marker, and the byte after
// the marker is still flagged as JPEG on all eight bits without an input; then the flag drops.
TEST(JpegStreamTracker, EndOfImageFlagsTheNextByteWithoutInput) {
  SyntheticJpeg jpeg;
  std::vector<std::uint8_t> bytes = jpeg.build();
  const std::int32_t end = static_cast<std::int32_t>(bytes.size());
  bytes.insert(bytes.end(), {0x55, 0x55, 0x55});
  bool decoded = false;
  const jpegtest::JpegRun run = runJpegModel(bytes, 1, &decoded);
  EXPECT_TRUE(decoded);
  EXPECT_EQ(run.output, "JPEG 8x8 ");
  EXPECT_EQ(run.tracker.cpos, 64u);
  EXPECT_EQ(run.tracker.stage, JpegStreamTracker::kNoImage);
  std::int32_t flagged = 0;
  for (const jpegtest::JpegBitRecord& r : run.records) {
    if (r.bytePosition < end) continue;
    EXPECT_EQ(r.inputs, 0) << r.bytePosition << "." << r.bitPosition;
    EXPECT_EQ(r.result, r.bytePosition == end ? 1 : 0) << r.bytePosition << "." << r.bitPosition;
    flagged += r.result;
  }
  EXPECT_EQ(flagged, 8);
}

// The table steps are tied to the position alone: entropyStart is 0 until a scan header is
// accepted, so when the position wraps to 0 inside a header they run there. Here position 0 is
// the scan marker's FF, right after the one Huffman-table segment: that segment does not end
// before the current position, so no table is read and check 2337 fails at position 0.
TEST(JpegStreamTracker, TableStepsFollowThePositionAloneAcrossTheWrap) {
  SyntheticJpeg jpeg;
  const std::vector<std::uint8_t> bytes = jpeg.build();
  const std::uint32_t scanMarker = static_cast<std::uint32_t>(jpeg.entropyAt - 10);
  ASSERT_EQ(bytes[scanMarker], 0xFF);
  ASSERT_EQ(bytes[scanMarker + 1], 0xDA);
  ResourceMeter meter;
  ModellingSession session(meter, 1);
  ModelState& state = session.state;
  state.bytePosition = static_cast<std::int32_t>(0u - scanMarker);
  JpegStreamTracker tracker(session);
  ::testing::internal::CaptureStdout();
  for (const std::uint8_t byte : bytes) {
    for (int k = 7; k >= 0; --k) {
      state.advanceBit((byte >> k) & 1);
      tracker.followBit();
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), errorAt(0, 2337, "p==end"));
  EXPECT_EQ(tracker.stage, JpegStreamTracker::kNoImage);
}

}  // namespace
}  // namespace tulvo
