// The neighbour predictions of the JPEG model: constant tables, the integer transforms, the
// coarsening, and JpegEdgePredictor::update on hand-built tracker states, run as the tracker runs
// it after a completed coefficient (block-end rule first, then the update on the tracker's view).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <iterator>
#include <set>

#include "common/resource_meter.h"
#include "image/jpeg_edge_predictor.h"
#include "image/jpeg_stream_tracker.h"
#include "modelling/modelling_session.h"

namespace tulvo {
namespace {

// What the tracker does after every completed coefficient: a block that filled all 64 places
// starts a new one, then the edge predictor runs on the tracker's view.
std::int32_t updateEdges(JpegStreamTracker& tracker) {
  tracker.startBlockAfterLastPlace();
  return tracker.edges.update(tracker.blockView());
}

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

  ResourceMeter meter;
  ModellingSession session{meter, 1};
  JpegStreamTracker tracker{session};
};

TEST_F(EdgePredictorTest, EarlierBlockOfTheSameComponentIsFoundInTheMcuCycle) {
  // Luma block 0 looks back to luma block 3 of the previous MCU; luma blocks 1..3 to the block
  // just before; each chroma component has one block per MCU and looks back a whole MCU.
  const std::int32_t expected[6] = {192, 64, 64, 64, 384, 384};
  for (std::int32_t compx = 0; compx < 6; ++compx) {
    atSecondCoefficient(compx);
    ASSERT_EQ(updateEdges(tracker), 0);
    EXPECT_EQ(tracker.edges.compx, compx);
    EXPECT_EQ(tracker.edges.xx, 1);
    EXPECT_EQ(tracker.edges.previousSameBlock, expected[compx]) << compx;
  }
  // One block per MCU (a grey image): the block just before.
  tracker.mcusize = 64;
  atSecondCoefficient(0);
  ASSERT_EQ(updateEdges(tracker), 0);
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
  ASSERT_EQ(updateEdges(tracker), 0);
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
    EXPECT_EQ(updateEdges(tracker), JpegEdgePredictor::kQuantSelectCheck) << select;
    EXPECT_EQ(tracker.edges.edgePredictions[0], 77);
  }
  atSecondCoefficient(0);
  tracker.blockQuantSelect[0] = 3;
  tracker.quantTables[3][1] = 0;
  EXPECT_EQ(updateEdges(tracker), JpegEdgePredictor::kQuantValueCheck);
  tracker.quantTables[3][1] = 1;
  EXPECT_EQ(updateEdges(tracker), 0);
}

// Ring positions wrap: a block start near the top of the 32-bit counter reads the neighbours
// through the ring mask.
TEST_F(EdgePredictorTest, RingPositionsWrapAtTheCounterLimit) {
  tracker.blockStart = 0;
  tracker.cpos = 64;
  tracker.mcupos = 0;
  tracker.width = 8192;
  tracker.coefficientRing[JpegStreamTracker::kRingSize - 128] = 3;  // DC of block 64 - 192
  ASSERT_EQ(updateEdges(tracker), 0);
  EXPECT_EQ(tracker.edges.xx, 0);
  EXPECT_EQ(tracker.edges.previousSameBlock, 192);
  EXPECT_EQ(tracker.edges.edgePredictions[0], -3);  // an empty block above: 0 - 3
}

// A straightforward reference of the per-coefficient computation: every IDCT and FDCT written
// out in full, every step in its defined order, wrapping signed 32-bit arithmetic throughout.
struct ReferenceEdges {
  std::int32_t result = 0;
  std::int32_t compx = 0, xx = 0, previousSameBlock = 0;
  std::uint32_t blockStart = 0;
  std::int32_t above[64] = {}, left[64] = {}, predictions[3] = {};
};

std::int32_t wrapped(std::uint32_t v) { return static_cast<std::int32_t>(v); }

void referenceIdct(const std::int32_t* b, std::int32_t* x) {
  const std::int32_t* k = jpeg::kCosineTable;
  std::int32_t t[64];
  for (int u = 0; u < 8; ++u) {
    for (int y = 0; y < 8; ++y) {
      std::uint32_t sum = 0;
      for (int v = 0; v < 8; ++v) sum += static_cast<std::uint32_t>(b[u + 8 * v]) * static_cast<std::uint32_t>(k[8 * v + y]);
      t[u + 8 * y] = wrapped(sum) >> 8;
    }
  }
  for (int y = 0; y < 8; ++y) {
    for (int c = 0; c < 8; ++c) {
      std::uint32_t sum = 0;
      for (int u = 0; u < 8; ++u) sum += static_cast<std::uint32_t>(t[u + 8 * y]) * static_cast<std::uint32_t>(k[8 * u + c]);
      x[8 * y + c] = wrapped(sum) >> 8;
    }
  }
}

void referenceFdct(const std::int32_t* d, std::int32_t* f) {
  const std::int32_t* k = jpeg::kCosineTable;
  std::int32_t t[64];
  for (int x = 0; x < 8; ++x) {
    for (int kk = 0; kk < 8; ++kk) {
      std::uint32_t sum = 0;
      for (int y = 0; y < 8; ++y) sum += static_cast<std::uint32_t>(d[x + 8 * y]) * static_cast<std::uint32_t>(k[8 * kk + y]);
      t[x + 8 * kk] = wrapped(sum) >> 8;
    }
  }
  for (int kv = 0; kv < 8; ++kv) {
    for (int ku = 0; ku < 8; ++ku) {
      std::uint32_t sum = 0;
      for (int x = 0; x < 8; ++x) sum += static_cast<std::uint32_t>(t[x + 8 * kv]) * static_cast<std::uint32_t>(k[8 * ku + x]);
      f[8 * kv + ku] = wrapped(sum) >> 8;
    }
  }
}

std::int32_t referenceCoarsen(std::int32_t v) {
  if (v >= -3 && v <= 3) return v;
  if (v >= -15 && v <= 15) return wrapped(static_cast<std::uint32_t>(v) & ~1u);
  if (v >= -63 && v <= 63) return wrapped(static_cast<std::uint32_t>(v) & ~3u);
  if (v >= -255 && v <= 255) return wrapped(static_cast<std::uint32_t>(v) & ~15u);
  return wrapped(static_cast<std::uint32_t>(v) & ~255u);
}

// Computes from a tracker state and the edges kept from before (selector 0..3 only).
ReferenceEdges referenceUpdate(const JpegStreamTracker& t, const std::int32_t* keptAbove, const std::int32_t* keptLeft,
                               const std::int32_t* keptPredictions) {
  ReferenceEdges r;
  for (int i = 0; i < 64; ++i) {
    r.above[i] = keptAbove[i];
    r.left[i] = keptLeft[i];
  }
  for (int i = 0; i < 3; ++i) r.predictions[i] = keptPredictions[i];
  r.compx = t.mcupos >> 6;
  r.blockStart = t.blockStart;
  r.xx = wrapped(t.cpos - t.blockStart);
  if (r.xx == 64) {
    r.xx = 0;
    r.blockStart = t.cpos;
  }
  const std::int32_t n = t.mcusize >> 6;
  r.previousSameBlock = t.mcusize;
  for (std::int32_t j = 1; j < n; ++j) {
    if (t.blockComponent[static_cast<std::size_t>((n + r.compx + j) % n)] == t.blockComponent[static_cast<std::size_t>(r.compx)]) {
      r.previousSameBlock = 64 * (n - j);
    }
  }
  const std::int32_t* q = t.quantTables[t.blockQuantSelect[r.compx]];
  const auto ring = [&](std::uint32_t at) { return t.ringValue(at); };
  const auto natural = [](int i) { return jpeg::kZigzagRow[i] * 8 + jpeg::kZigzagCol[i]; };
  const auto dequantise = [&](std::uint32_t first, std::int32_t count, std::int32_t* b) {
    for (int i = 0; i < 64; ++i) {
      b[natural(i)] = i < count ? wrapped(static_cast<std::uint32_t>(ring(first + static_cast<std::uint32_t>(i))) *
                                          static_cast<std::uint32_t>(q[i]) * 256u)
                                : 0;
    }
  };
  std::int32_t b[64], x[64];
  if (r.xx == 0) {
    dequantise(r.blockStart - static_cast<std::uint32_t>(t.mcusize) * static_cast<std::uint32_t>(t.width), 64, b);
    referenceIdct(b, x);
    for (int i = 0; i < 64; ++i) {
      const std::int32_t bottom = x[56 + i % 8], above = x[48 + i % 8];
      r.above[i] = wrapped(static_cast<std::uint32_t>(bottom) + static_cast<std::uint32_t>(wrapped(static_cast<std::uint32_t>(bottom) - static_cast<std::uint32_t>(above)) / 4));
    }
    dequantise(r.blockStart - static_cast<std::uint32_t>(r.previousSameBlock), 64, b);
    referenceIdct(b, x);
    for (int i = 0; i < 64; ++i) {
      const std::int32_t right = x[8 * (i / 8) + 7], inner = x[8 * (i / 8) + 6];
      r.left[i] = wrapped(static_cast<std::uint32_t>(right) + static_cast<std::uint32_t>(wrapped(static_cast<std::uint32_t>(right) - static_cast<std::uint32_t>(inner)) / 4));
    }
  }
  dequantise(r.blockStart, r.xx, b);
  referenceIdct(b, x);
  std::int32_t da[64], dl[64];
  for (int i = 0; i < 64; ++i) {
    da[i] = wrapped(static_cast<std::uint32_t>(r.above[i]) - static_cast<std::uint32_t>(x[i % 8]));
    dl[i] = wrapped(static_cast<std::uint32_t>(r.left[i]) - static_cast<std::uint32_t>(x[8 * (i / 8)]));
  }
  const std::int32_t qq = t.blockQuantSelect[r.compx] * 64 + r.xx;
  const std::int32_t quant = t.quantTables[qq / 64][qq % 64];
  if (quant <= 0) {
    r.result = 2531;
    return r;
  }
  std::int32_t f[64];
  referenceFdct(da, f);
  std::int32_t p0 = (f[jpeg::kZigzagCol[r.xx]] / quant) >> 8;
  referenceFdct(dl, f);
  std::int32_t p1 = (f[8 * jpeg::kZigzagRow[r.xx]] / quant) >> 8;
  if (r.xx == 0) {
    const std::int32_t dc = ring(r.blockStart - static_cast<std::uint32_t>(r.previousSameBlock));
    p0 = wrapped(static_cast<std::uint32_t>(p0) - static_cast<std::uint32_t>(dc));
    p1 = wrapped(static_cast<std::uint32_t>(p1) - static_cast<std::uint32_t>(dc));
  }
  const std::int32_t p2 = wrapped(static_cast<std::uint32_t>(p0) + static_cast<std::uint32_t>(p1)) / 2;
  r.predictions[0] = referenceCoarsen(p0);
  r.predictions[1] = referenceCoarsen(p1);
  r.predictions[2] = referenceCoarsen(p2);
  return r;
}

// update() computes only the transform rows, columns and frequencies it reads; on random layouts,
// positions, quantisers, kept edges and ring contents (small, typical and full-range values) it
// gives exactly what the full computation gives, including the 2531 failures.
TEST(JpegEdgePredictorReference, UpdateEqualsTheFullComputation) {
  ResourceMeter meter;
  ModellingSession session(meter, 1);
  JpegStreamTracker tracker(session);
  tracker.followBit();  // creates the tables
  std::uint32_t seed = 0x9E3779B9u;
  const auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  // Values of the three magnitude classes the rings can hold.
  const auto value = [&](std::int32_t mode) -> std::int32_t {
    const std::uint32_t r = next();
    switch (mode) {
      case 0: return (r & 3) == 0 ? static_cast<std::int32_t>(r >> 24) - 128 : 0;  // sparse, small
      case 1: return static_cast<std::int32_t>(r >> 21) - 1024;                     // every size category
      default: return (r & 1) != 0 ? wrapped(r) : ((r & 2) != 0 ? 2147483647 : -2147483647 - 1);
    }
  };
  std::int32_t failures = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::int32_t mode = round % 3;
    const std::int32_t blocks = 1 + static_cast<std::int32_t>(next() % 10);
    tracker.mcusize = 64 * blocks;
    tracker.width = 1 + static_cast<std::int32_t>(next() % 3000);
    for (int i = 0; i < 10; ++i) {
      tracker.blockComponent[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(next() % 4);
      tracker.blockQuantSelect[i] = static_cast<std::int32_t>(next() % 4);
    }
    for (auto& table : tracker.quantTables) {
      for (auto& q : table) q = mode == 2 ? static_cast<std::int32_t>(next() % 256) : 1 + static_cast<std::int32_t>(next() % 100);
    }
    const std::int32_t compx = static_cast<std::int32_t>(next() % static_cast<std::uint32_t>(blocks));
    const std::int32_t decoded = static_cast<std::int32_t>(next() % 65);  // 0..64
    tracker.blockStart = next();
    tracker.cpos = tracker.blockStart + static_cast<std::uint32_t>(decoded);
    tracker.mcupos = 64 * compx + (decoded & 63);
    // The neighbours and the current block; everything else keeps what earlier rounds left.
    const std::uint32_t start = decoded == 64 ? tracker.cpos : tracker.blockStart;
    const std::uint32_t firsts[3] = {start - static_cast<std::uint32_t>(tracker.mcusize) * static_cast<std::uint32_t>(tracker.width),
                                     start - 64u * static_cast<std::uint32_t>(1 + next() % 10), start};
    for (const std::uint32_t first : firsts) {
      for (std::uint32_t i = 0; i < 64; ++i) tracker.coefficientRing[(first + i) & JpegStreamTracker::kRingMask] = value(mode);
    }
    for (int i = 0; i < 64; ++i) {
      tracker.edges.aboveEdge[i] = value(mode) * (mode == 2 ? 1 : 256);
      tracker.edges.leftEdge[i] = value(mode) * (mode == 2 ? 1 : 256);
    }
    std::int32_t keptAbove[64], keptLeft[64], keptPredictions[3];
    std::copy(std::begin(tracker.edges.aboveEdge), std::end(tracker.edges.aboveEdge), keptAbove);
    std::copy(std::begin(tracker.edges.leftEdge), std::end(tracker.edges.leftEdge), keptLeft);
    std::copy(std::begin(tracker.edges.edgePredictions), std::end(tracker.edges.edgePredictions), keptPredictions);

    const ReferenceEdges expected = referenceUpdate(tracker, keptAbove, keptLeft, keptPredictions);
    const std::int32_t result = updateEdges(tracker);
    ASSERT_EQ(result, expected.result) << "round " << round;
    failures += result != 0 ? 1 : 0;
    ASSERT_EQ(tracker.edges.compx, expected.compx) << "round " << round;
    ASSERT_EQ(tracker.edges.xx, expected.xx) << "round " << round;
    ASSERT_EQ(tracker.edges.previousSameBlock, expected.previousSameBlock) << "round " << round;
    ASSERT_EQ(tracker.blockStart, expected.blockStart) << "round " << round;
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(tracker.edges.aboveEdge[i], expected.above[i]) << "round " << round << " above " << i;
      ASSERT_EQ(tracker.edges.leftEdge[i], expected.left[i]) << "round " << round << " left " << i;
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tracker.edges.edgePredictions[i], expected.predictions[i]) << "round " << round << " prediction " << i;
  }
  // Zero quantisers occur only among the full-range rounds; some of them must have been hit.
  EXPECT_GT(failures, 0);
  EXPECT_LT(failures, 1000);
}

}  // namespace
}  // namespace tulvo
