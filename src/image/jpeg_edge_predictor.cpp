// Neighbour predictions of the next JPEG coefficient: integer DCTs over the block above, the
// block to the left and the current block. See jpeg_edge_predictor.h.
#include "image/jpeg_edge_predictor.h"


namespace tulvo {
namespace jpeg {

namespace {

// Sum of the products a[i * aStride] * b[i * bStride] for i = 0..7, wrapping modulo 2^32, then >> 8.
inline std::int32_t dot8(const std::int32_t* a, std::int32_t aStride, const std::int32_t* b, std::int32_t bStride = 1) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += static_cast<std::uint32_t>(a[i * aStride]) * static_cast<std::uint32_t>(b[i * bStride]);
  return static_cast<std::int32_t>(sum) >> 8;
}

}  // namespace

// Zig-zag order of ITU-T T.81 Figure A.6, split into frequencies; natural index = row * 8 + col.
const std::uint8_t kZigzagCol[64] = {0, 1, 0, 0, 1, 2, 3, 2, 1, 0, 0, 1, 2, 3, 4, 5, 4, 3, 2, 1, 0, 0,
                                     1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7,
                                     6, 5, 4, 3, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 5, 6, 7, 7, 6, 7};
const std::uint8_t kZigzagRow[64] = {0, 0, 1, 2, 1, 0, 0, 1, 2, 3, 4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 5, 6,
                                     5, 4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 2,
                                     3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 4, 5, 6, 7, 7, 6, 5, 6, 7, 7};

const std::int32_t kCosineTable[64] = {
    90,  90,   90,   90,   90,   90,   90,   90,    //
    125, 106,  71,   24,   -24,  -71,  -106, -125,  //
    118, 48,   -48,  -118, -118, -48,  48,   118,   //
    106, -24,  -125, -71,  71,   125,  24,   -106,  //
    90,  -90,  -90,  90,   90,   -90,  -90,  90,    //
    71,  -125, 24,   106,  -106, -24,  125,  -71,   //
    48,  -118, 118,  -48,  -48,  118,  -118, 48,    //
    24,  -71,  106,  -125, 125,  -106, 71,   -24,   //
};

void inverseTransform(const std::int32_t* block, std::int32_t* pixels) {
  // The cosine column for sample y is K[8v + y], v = 0..7; gather it once per y.
  std::int32_t t[64];
  for (int y = 0; y < 8; ++y) {
    std::int32_t column[8];
    for (int v = 0; v < 8; ++v) column[v] = kCosineTable[8 * v + y];
    for (int u = 0; u < 8; ++u) t[u + 8 * y] = dot8(block + u, 8, column);
  }
  for (int x = 0; x < 8; ++x) {
    std::int32_t column[8];
    for (int u = 0; u < 8; ++u) column[u] = kCosineTable[8 * u + x];
    for (int y = 0; y < 8; ++y) pixels[8 * y + x] = dot8(t + 8 * y, 1, column);
  }
}

void forwardTransform(const std::int32_t* pixels, std::int32_t* coefficients) {
  std::int32_t t[64];
  for (int k = 0; k < 8; ++k) {
    for (int x = 0; x < 8; ++x) t[x + 8 * k] = dot8(pixels + x, 8, kCosineTable + 8 * k);
  }
  for (int kv = 0; kv < 8; ++kv) {
    for (int ku = 0; ku < 8; ++ku) coefficients[8 * kv + ku] = dot8(t + 8 * kv, 1, kCosineTable + 8 * ku);
  }
}

void inverseFirstPass(const std::int32_t* block, std::int32_t* t) {
  std::uint32_t sums[64] = {};
  for (int v = 0; v < 8; ++v) {
    const std::int32_t* cosines = kCosineTable + 8 * v;
    for (int u = 0; u < 8; ++u) {
      const std::uint32_t b = static_cast<std::uint32_t>(block[u + 8 * v]);
      if (b == 0) continue;
      for (int y = 0; y < 8; ++y) sums[u + 8 * y] += b * static_cast<std::uint32_t>(cosines[y]);
    }
  }
  for (int i = 0; i < 64; ++i) t[i] = static_cast<std::int32_t>(sums[i]) >> 8;
}

std::int32_t inverseAt(const std::int32_t* t, int y, int x) { return dot8(t + 8 * y, 1, kCosineTable + x, 8); }

std::int32_t forwardAt(const std::int32_t* pixels, int kv, int ku) {
  std::int32_t t[8];
  for (int x = 0; x < 8; ++x) t[x] = dot8(pixels + x, 8, kCosineTable + 8 * kv);
  return dot8(t, 1, kCosineTable + 8 * ku);
}

std::int32_t coarsen(std::int32_t v) {
  if (v >= -3 && v <= 3) return v;
  if (v >= -15 && v <= 15) return v & ~1;
  if (v >= -63 && v <= 63) return v & ~3;
  if (v >= -255 && v <= 255) return v & ~15;
  return v & ~255;
}

}  // namespace jpeg

void JpegEdgePredictor::dequantise(const JpegBlockView& view, std::uint32_t first, std::int32_t count,
                                   const std::int32_t* quant, std::int32_t* block) {
  for (int i = 0; i < 64; ++i) {
    const int natural = jpeg::kZigzagRow[i] * 8 + jpeg::kZigzagCol[i];
    block[natural] = i < count ? jpeg::wrapMul(jpeg::wrapMul(view.ringValue(first + static_cast<std::uint32_t>(i)), quant[i]), 256) : 0;
  }
}

std::int32_t JpegEdgePredictor::update(const JpegBlockView& view) {
  locateNextCoefficient(view);

  // The selector is a raw stream byte; reject it before it indexes the quantisation tables.
  const std::int32_t select = view.blockQuantSelect[compx];
  if (select * 64 + xx >= 256) return kQuantSelectCheck;
  const std::int32_t* quant = view.quantTables[select];

  // Only the edge rows and columns of the inverse transforms and one frequency of each forward
  // transform are read, so only those are computed. The neighbours' edges are the same for every
  // coefficient of a block: they are extrapolated once, at its DC coefficient.
  if (xx == 0) {
    extrapolateFromAbove(view, quant);
    extrapolateFromLeft(view, quant);
  }
  std::int32_t aboveMismatch[64];
  std::int32_t leftMismatch[64];
  mismatchOfCurrentBlock(view, quant, aboveMismatch, leftMismatch);

  const std::int32_t q = quant[xx & 63];  // xx < 64; the mask only proves the table bounds
  if (q <= 0) return kQuantValueCheck;
  predictFromMismatch(view, q, aboveMismatch, leftMismatch);
  return 0;
}

void JpegEdgePredictor::locateNextCoefficient(const JpegBlockView& view) {
  compx = view.mcupos >> 6;
  // Invariant kept by the tracker: within a block cpos - blockStart equals the zig-zag index of
  // the next coefficient, 0..63.
  xx = static_cast<std::int32_t>(view.cpos - view.blockStart);

  // Back to the nearest earlier block of the same component less than an MCU back (into the
  // previous MCU where needed); with none, to this block's place one MCU back.
  const std::int32_t n = view.mcusize >> 6;
  previousSameBlock = view.mcusize;
  for (std::int32_t j = 1; j < n; ++j) {
    if (view.blockComponent[(n + compx + j) % n] == view.blockComponent[compx]) {
      previousSameBlock = 64 * (n - j);
    }
  }
}

void JpegEdgePredictor::extrapolateFromAbove(const JpegBlockView& view, const std::int32_t* quant) {
  using jpeg::wrapAdd;
  using jpeg::wrapSub;
  // The block in the same place one MCU row up: width MCUs of mcusize coefficients back.
  const std::uint32_t rowBack = static_cast<std::uint32_t>(view.mcusize) * static_cast<std::uint32_t>(view.width);
  std::int32_t block[64];
  std::int32_t t[64];
  dequantise(view, view.blockStart - rowBack, 64, quant, block);
  jpeg::inverseFirstPass(block, t);
  for (int x = 0; x < 8; ++x) {
    const std::int32_t bottom = jpeg::inverseAt(t, 7, x);
    const std::int32_t edge = wrapAdd(bottom, wrapSub(bottom, jpeg::inverseAt(t, 6, x)) / 4);
    for (int y = 0; y < 8; ++y) aboveEdge[8 * y + x] = edge;
  }
}

void JpegEdgePredictor::extrapolateFromLeft(const JpegBlockView& view, const std::int32_t* quant) {
  using jpeg::wrapAdd;
  using jpeg::wrapSub;
  std::int32_t block[64];
  std::int32_t t[64];
  dequantise(view, view.blockStart - static_cast<std::uint32_t>(previousSameBlock), 64, quant, block);
  jpeg::inverseFirstPass(block, t);
  for (int y = 0; y < 8; ++y) {
    const std::int32_t right = jpeg::inverseAt(t, y, 7);
    const std::int32_t edge = wrapAdd(right, wrapSub(right, jpeg::inverseAt(t, y, 6)) / 4);
    for (int x = 0; x < 8; ++x) leftEdge[8 * y + x] = edge;
  }
}

void JpegEdgePredictor::mismatchOfCurrentBlock(const JpegBlockView& view, const std::int32_t* quant,
                                               std::int32_t* aboveMismatch, std::int32_t* leftMismatch) const {
  std::int32_t block[64];
  std::int32_t t[64];
  dequantise(view, view.blockStart, xx, quant, block);
  jpeg::inverseFirstPass(block, t);
  std::int32_t topRow[8];
  std::int32_t leftColumn[8];
  for (int k = 0; k < 8; ++k) {
    topRow[k] = jpeg::inverseAt(t, 0, k);
    leftColumn[k] = jpeg::inverseAt(t, k, 0);
  }
  for (int i = 0; i < 64; ++i) {
    aboveMismatch[i] = jpeg::wrapSub(aboveEdge[i], topRow[i & 7]);
    leftMismatch[i] = jpeg::wrapSub(leftEdge[i], leftColumn[i / 8]);
  }
}

void JpegEdgePredictor::predictFromMismatch(const JpegBlockView& view, std::int32_t q, const std::int32_t* aboveMismatch,
                                            const std::int32_t* leftMismatch) {
  using jpeg::wrapAdd;
  using jpeg::wrapSub;
  const std::int32_t zz = xx & 63;  // equal to xx; the mask only proves the table bounds
  std::int32_t fromAbove = jpeg::forwardAt(aboveMismatch, 0, jpeg::kZigzagCol[zz]) / q >> 8;
  std::int32_t fromLeft = jpeg::forwardAt(leftMismatch, jpeg::kZigzagRow[zz], 0) / q >> 8;
  if (xx == 0) {
    // A DC coefficient is coded as a difference from the earlier block of the same component.
    const std::int32_t earlierDc = view.ringValue(view.blockStart - static_cast<std::uint32_t>(previousSameBlock));
    fromAbove = wrapSub(fromAbove, earlierDc);
    fromLeft = wrapSub(fromLeft, earlierDc);
  }
  const std::int32_t mean = wrapAdd(fromAbove, fromLeft) / 2;
  edgePredictions[0] = jpeg::coarsen(fromAbove);
  edgePredictions[1] = jpeg::coarsen(fromLeft);
  edgePredictions[2] = jpeg::coarsen(mean);
}

}  // namespace tulvo
