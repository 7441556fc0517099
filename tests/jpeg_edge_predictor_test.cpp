// The neighbour predictions of the JPEG model: constant tables, the integer transforms, the
// coarsening, and JpegEdgePredictor::update on hand-built tracker states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "image/jpeg_edge_predictor.h"
#include "image/jpeg_stream_tracker.h"
#include "modelling/model_state.h"

namespace tulvo {
namespace {

TEST(JpegTables, CosineTableIsTheTruncatedScaledCosine) {
  const double pi = std::acos(-1.0);
  for (int k = 0; k < 8; ++k) {
    for (int n = 0; n < 8; ++n) {
      const double c = k == 0 ? 1.0 / std::sqrt(2.0) : 1.0;
      const double value = 128.0 * c * std::cos((2 * n + 1) * k * pi / 16.0);
      EXPECT_EQ(jpeg::kCosineTable[8 * k + n], static_cast<std::int32_t>(std::trunc(value))) << k << "," << n;
    }
  }
}

TEST(JpegTables, ZigzagVisitsEveryPositionInStandardOrder) {
  std::set<int> seen;
  for (int i = 0; i < 64; ++i) seen.insert(jpeg::kZigzagRow[i] * 8 + jpeg::kZigzagCol[i]);
  EXPECT_EQ(seen.size(), 64u);
  const int firstSix[] = {0, 1, 8, 16, 9, 2};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(jpeg::kZigzagRow[i] * 8 + jpeg::kZigzagCol[i], firstSix[i]);
  EXPECT_EQ(jpeg::kZigzagRow[63] * 8 + jpeg::kZigzagCol[63], 63);
}

TEST(JpegTables, CoarseningKeepsSmallValuesAndRoundsLargeOnesDown) {
  const std::int32_t cases[][2] = {{0, 0},     {3, 3},     {-3, -3},   {5, 4},     {-4, -4},   {-9, -10},
                                   {15, 14},   {-15, -16}, {-17, -20}, {63, 60},   {64, 64},   {100, 96},
                                   {255, 240}, {256, 256}, {-300, -512}};
  for (const auto& c : cases) EXPECT_EQ(jpeg::coarsen(c[0]), c[1]) << c[0];
}

// A DC-only block is flat in pixels, and a flat picture has only a DC frequency; the values
// follow the two >> 8 stages exactly.
TEST(JpegTransforms, DcOnlyBlocksAndFlatPicturesMatch) {
  std::int32_t block[64] = {};
  std::int32_t pixels[64];
  block[0] = 1000 * 256;
  jpeg::inverseTransform(block, pixels);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(pixels[i], ((1000 * 256 * 90) >> 8) * 90 >> 8) << i;

  std::int32_t flat[64];
  std::int32_t frequencies[64];
  for (int i = 0; i < 64; ++i) flat[i] = 158;
  jpeg::forwardTransform(flat, frequencies);
  EXPECT_EQ(frequencies[0], ((8 * 90 * 158) >> 8) * 8 * 90 >> 8);
  for (int i = 1; i < 64; ++i) ASSERT_EQ(frequencies[i], 0) << i;
}

// Hostile coefficients overflow 32 bits; the transforms wrap instead (the sanitizer build would
// report signed overflow) and stay deterministic.
TEST(JpegTransforms, ExtremeValuesWrapWithoutUndefinedBehaviour) {
  std::int32_t block[64];
  std::int32_t first[64];
  std::int32_t second[64];
  for (int i = 0; i < 64; ++i) block[i] = (i & 1) ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
  jpeg::inverseTransform(block, first);
  jpeg::inverseTransform(block, second);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(first[i], second[i]);
  jpeg::forwardTransform(first, second);
}

// The partial transforms the predictor uses give exactly the entries of the full ones, on sparse
// blocks (zero coefficients are skipped), dense random blocks and values that overflow.
TEST(JpegTransforms, PartialTransformsEqualTheFullOnes) {
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed;
  };
  for (int round = 0; round < 200; ++round) {
    std::int32_t block[64];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t r = next();
      if (round < 50) {
        block[i] = (r >> 28) < 3 ? static_cast<std::int32_t>(r >> 16) - 32768 : 0;
      } else if (round < 150) {
        block[i] = (static_cast<std::int32_t>(r >> 20) - 2048) * 256;
      } else {
        block[i] = static_cast<std::int32_t>(r);
      }
    }
    std::int32_t pixels[64];
    std::int32_t firstPass[64];
    jpeg::inverseTransform(block, pixels);
    jpeg::inverseFirstPass(block, firstPass);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(jpeg::inverseAt(firstPass, i / 8, i % 8), pixels[i]) << round << "/" << i;
    std::int32_t frequencies[64];
    jpeg::forwardTransform(block, frequencies);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(jpeg::forwardAt(block, i / 8, i % 8), frequencies[i]) << round << "/" << i;
  }
}

// A tracker with its tables and a 4:2:0 layout (four luma blocks, then Cb, then Cr), between
// blocks of an image whose quantisation tables are all 1.
class EdgePredictorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetModelState(1);
    tracker.followBit();  // creates the tables; no image starts on zero history
    tracker.mcusize = 6 * 64;
    tracker.width = 6;
    const std::int32_t components[6] = {0, 0, 0, 0, 1, 2};
    for (int i = 0; i < 6; ++i) tracker.blockComponent[static_cast<std::size_t>(i)] = components[i];
    for (auto& table : tracker.quantTables) {
      for (auto& q : table) q = 1;
    }
  }
  // Places the tracker one coefficient into block compx of an MCU.
  void atSecondCoefficient(std::int32_t compx) {
    tracker.blockStart = 64 * 1000;
    tracker.cpos = tracker.blockStart + 1;
    tracker.mcupos = 64 * compx + 1;
  }

  JpegStreamTracker tracker;
};

TEST_F(EdgePredictorTest, EarlierBlockOfTheSameComponentIsFoundInTheMcuCycle) {
  // Luma block 0 looks back to luma block 3 of the previous MCU; luma blocks 1..3 to the block
  // just before; each chroma component has one block per MCU and looks back a whole MCU.
  const std::int32_t expected[6] = {192, 64, 64, 64, 384, 384};
  for (std::int32_t compx = 0; compx < 6; ++compx) {
    atSecondCoefficient(compx);
    ASSERT_EQ(tracker.edges.update(tracker), 0);
    EXPECT_EQ(tracker.edges.compx, compx);
    EXPECT_EQ(tracker.edges.xx, 1);
    EXPECT_EQ(tracker.edges.previousSameBlock, expected[compx]) << compx;
  }
  // One block per MCU (a grey image): the block just before.
  tracker.mcusize = 64;
  atSecondCoefficient(0);
  ASSERT_EQ(tracker.edges.update(tracker), 0);
  EXPECT_EQ(tracker.edges.previousSameBlock, 64);
}

// A block that ended at zig-zag 63 starts a new one; its DC predictions are relative to the DC
// of the earlier block of the same component. Here only the left neighbour (luma block 1 of
// this MCU, flat with DC 5) carries a picture: from the left the DC is predicted at 4 (integer
// scaling), so the coded difference is -1; from above (an empty block) it is 0 - 5 = -5,
// coarsened to -6; their mean -3.
TEST_F(EdgePredictorTest, DcPredictionsAreDifferencesFromTheEarlierBlock) {
  tracker.blockStart = 64 * 1000;
  tracker.cpos = tracker.blockStart + 64;
  tracker.mcupos = 64 * 2;
  tracker.coefficientRing[static_cast<std::size_t>(tracker.cpos - 64)] = 5;
  ASSERT_EQ(tracker.edges.update(tracker), 0);
  EXPECT_EQ(tracker.edges.xx, 0);
  EXPECT_EQ(tracker.blockStart, tracker.cpos);
  EXPECT_EQ(tracker.edges.edgePredictions[0], -6);
  EXPECT_EQ(tracker.edges.edgePredictions[1], -1);
  EXPECT_EQ(tracker.edges.edgePredictions[2], -3);
}

// The selector of a block is a raw stream byte. Above 3 it fails check 2529 before any table
// is indexed with it, and the predictions keep their values; a zero quantiser fails 2531.
TEST_F(EdgePredictorTest, RejectsBadSelectorsBeforeUsingThem) {
  for (std::int32_t select : {4, 17, 200, 255}) {
    atSecondCoefficient(0);
    tracker.blockQuantSelect[0] = select;
    tracker.edges.edgePredictions[0] = 77;
    EXPECT_EQ(tracker.edges.update(tracker), JpegEdgePredictor::kQuantSelectCheck) << select;
    EXPECT_EQ(tracker.edges.edgePredictions[0], 77);
  }
  atSecondCoefficient(0);
  tracker.blockQuantSelect[0] = 3;
  tracker.quantTables[3][1] = 0;
  EXPECT_EQ(tracker.edges.update(tracker), JpegEdgePredictor::kQuantValueCheck);
  tracker.quantTables[3][1] = 1;
  EXPECT_EQ(tracker.edges.update(tracker), 0);
}

// Ring positions wrap: a block start near the top of the 32-bit counter reads the neighbours
// through the ring mask.
TEST_F(EdgePredictorTest, RingPositionsWrapAtTheCounterLimit) {
  tracker.blockStart = 0;
  tracker.cpos = 64;
  tracker.mcupos = 0;
  tracker.width = 8192;
  tracker.coefficientRing[JpegStreamTracker::kRingSize - 128] = 3;  // DC of block 64 - 192
  ASSERT_EQ(tracker.edges.update(tracker), 0);
  EXPECT_EQ(tracker.edges.xx, 0);
  EXPECT_EQ(tracker.edges.previousSameBlock, 192);
  EXPECT_EQ(tracker.edges.edgePredictions[0], -3);  // an empty block above: 0 - 3
}

}  // namespace
}  // namespace tulvo
