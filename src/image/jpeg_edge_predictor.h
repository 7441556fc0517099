// JpegEdgePredictor: predicts the next coefficient of a JPEG block from its neighbours.
//
// After every completed coefficient it dequantises the block above (same place one MCU row up),
// the earlier block of the same component to the left, and the part of the current block decoded
// so far, runs them through an integer 8x8 inverse DCT, extrapolates the neighbours' pixels one
// step across the shared edge, and turns the mismatch along the top row and the left column back
// into a coefficient with a forward DCT. The results are three coarsened predictions (from above,
// from the left, their mean) that the JPEG model hashes into its contexts.
//
// Easy to get wrong: everything is signed 32-bit arithmetic that wraps; hostile coefficient
// values overflow, so the products and sums are formed in unsigned arithmetic and reinterpreted
// before each arithmetic right shift. The block's quantisation selector comes from a stream byte
// and is checked before any table is indexed with it.
#pragma once

#include <cstdint>

namespace tulvo {

// What the edge predictor reads of the stream tracker after a completed coefficient: the
// coefficient ring and the MCU layout. The tracker fills it; the predictor never changes it.
struct JpegBlockView {
  const std::int32_t* coefficientRing;  // ringMask + 1 decoded values, index cpos mod size
  std::uint32_t ringMask;
  std::uint32_t cpos;        // entries written to the ring (modulo 2^32)
  std::uint32_t blockStart;  // cpos of the first coefficient of the current block; cpos - blockStart < 64
  std::int32_t mcupos;       // next coefficient in the MCU: block * 64 + zig-zag index, < 640
  std::int32_t mcusize;      // 64 times the blocks per MCU, 64..640
  std::int32_t width;        // MCUs per row, >= 1
  const std::int32_t* blockComponent;    // 10 entries: scan component index per block
  const std::int32_t* blockQuantSelect;  // 10 entries: a history byte 0..255, valid only if <= 3
  const std::int32_t (*quantTables)[64];  // 4 tables in zig-zag order

  std::int32_t ringValue(std::uint32_t at) const { return coefficientRing[at & ringMask]; }
};

namespace jpeg {

// Zig-zag index -> horizontal (col) and vertical (row) frequency.
extern const std::uint8_t kZigzagCol[64];
extern const std::uint8_t kZigzagRow[64];
// K[8k + n] = 128 c(k) cos((2n + 1) k pi / 16), truncated; format-affecting.
extern const std::int32_t kCosineTable[64];

// Signed 32-bit operations that wrap modulo 2^32 instead of overflowing.
inline std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapSub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapMul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// X = IDCT(B): pixel values (less 128) times 256 when B holds dequantised coefficients * 256.
void inverseTransform(const std::int32_t* block, std::int32_t* pixels);
// F = FDCT(D); F[ku] is horizontal frequency ku at vertical 0, F[8kv] vertical kv at horizontal 0.
void forwardTransform(const std::int32_t* pixels, std::int32_t* coefficients);
// The parts of the two transforms that the predictions read, with results equal to the
// corresponding entries of inverseTransform and forwardTransform.
// First pass of the inverse transform, T[u + 8y]; zero coefficients are skipped (most are zero).
void inverseFirstPass(const std::int32_t* block, std::int32_t* t);
// X[8y + x] from the first pass.
std::int32_t inverseAt(const std::int32_t* t, int y, int x);
// F[8kv + ku] of the forward transform of the pixels.
std::int32_t forwardAt(const std::int32_t* pixels, int kv, int ku);
// Keeps small predictions exact and rounds larger ones toward minus infinity in coarser steps.
std::int32_t coarsen(std::int32_t v);

}  // namespace jpeg

class JpegEdgePredictor {
 public:
  // Check numbers that update() can fail with (0 = none).
  static constexpr std::int32_t kQuantSelectCheck = 2529;
  static constexpr std::int32_t kQuantValueCheck = 2531;

  // Recomputes every value below from the tracker's view after a completed coefficient (the
  // tracker has already started a new block where the last one filled all 64 places). Returns 0,
  // or the number of the failed check; on failure the predictions keep their previous values.
  std::int32_t update(const JpegBlockView& view);

  std::int32_t compx = 0;              // block of the MCU the next coefficient belongs to
  std::int32_t xx = 0;                 // coefficients of the current block decoded, 0..63
  std::int32_t previousSameBlock = 0;  // coefficients back to the earlier block of this component
  std::int32_t aboveEdge[64] = {};     // pixels extrapolated below the block above, per column
  std::int32_t leftEdge[64] = {};      // pixels extrapolated right of the left block, per row
  std::int32_t edgePredictions[3] = {};  // from above, from the left, their mean; coarsened

 private:
  // The steps of update(), in order.
  // Sets compx, xx and previousSameBlock for the next coefficient.
  void locateNextCoefficient(const JpegBlockView& view);
  // Sets aboveEdge: the bottom row of the block above, extrapolated one pixel down, per column.
  void extrapolateFromAbove(const JpegBlockView& view, const std::int32_t* quant);
  // Sets leftEdge: the right column of the earlier block of the same component, extrapolated one
  // pixel right, per row.
  void extrapolateFromLeft(const JpegBlockView& view, const std::int32_t* quant);
  // The current block from its xx decoded coefficients (the rest zero): how far the neighbours'
  // edges lie from its top row (aboveMismatch) and its left column (leftMismatch).
  void mismatchOfCurrentBlock(const JpegBlockView& view, const std::int32_t* quant, std::int32_t* aboveMismatch,
                              std::int32_t* leftMismatch) const;
  // Sets edgePredictions: each mismatch's share of the next coefficient's frequency, divided by
  // its quantiser q > 0 (less the earlier DC for a DC coefficient), and their mean; coarsened.
  void predictFromMismatch(const JpegBlockView& view, std::int32_t q, const std::int32_t* aboveMismatch,
                           const std::int32_t* leftMismatch);

  // B[natural(i)] <- ring[first + i] * q(i) * 256 for i < count, 0 beyond.
  static void dequantise(const JpegBlockView& view, std::uint32_t first, std::int32_t count,
                         const std::int32_t* quant, std::int32_t* block);
};

}  // namespace tulvo
