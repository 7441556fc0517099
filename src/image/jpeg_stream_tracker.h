// JpegStreamTracker: follows baseline JPEG images in the coded byte stream and decodes their
// Huffman codes one coded bit at a time.
//
// It reads only the modelling state (the history ring, bytePosition, bitPosition, codedBit) and runs one
// step per coded bit, always one bit behind the predictor: a step consumes the bit just coded and
// leaves the fields describing the bit about to be predicted. The JPEG model reads those fields
// (zig-zag position, code prefix, recent symbols, the coefficient rings) to build its contexts,
// and the tracker's JpegEdgePredictor recomputes the neighbour predictions after every completed
// coefficient.
//
// Easy to get wrong: the tracker works the same way while compressing and while extracting, so
// every decision may depend only on bytes already coded. Hostile bytes must never push an index
// out of a table: every index derived from stream bytes is bounded here (Huffman symbol lookup,
// ring positions, the quantisation selector before the transforms use it). Positions and the
// ring counter wrap modulo 2^32 by explicit unsigned arithmetic.
#pragma once

#include <cstdint>

#include "common/tracked_array.h"
#include "image/jpeg_edge_predictor.h"
#include "modelling/modelling_session.h"

namespace tulvo {

// One Huffman code-length record: codes of one length L of one table n.
struct HuffmanCodeRange {
  std::uint32_t min;  // first code of this length
  std::uint32_t max;  // one past the last code of this length
  std::uint32_t val;  // index in symbolValues of the symbol of code min
};
static_assert(sizeof(HuffmanCodeRange) == 12, "128 records of 12 bytes are counted by the meter");

class JpegStreamTracker {
 public:
  enum Stage : std::int32_t { kNoImage = 0, kHeader = 1, kScan = 2 };

  static constexpr std::uint32_t kRingSize = 131072;  // power of two: ring indices are masks
  static constexpr std::uint32_t kRingMask = kRingSize - 1;

  // Follows the session's coded bytes; its tables are created on the first step.
  explicit JpegStreamTracker(ModellingSession& session);

  // One step per coded bit, before anything else of the JPEG model's call. Returns whether the
  // JPEG prediction runs for the bit about to be coded (the tracker is in kScan).
  bool followBit();

  // Ring entry at an unreduced (wrapping) coefficient counter value.
  std::int32_t ringValue(std::uint32_t at) const { return coefficientRing[at & kRingMask]; }
  std::uint8_t ringCode(std::uint32_t at) const { return coefficientCodes[at & kRingMask]; }

  // The coefficient ring and MCU layout, as the edge predictor reads them.
  JpegBlockView blockView() const;
  // After a completed coefficient: a block that filled all 64 places without an end-of-block
  // symbol is over, and the next coefficient starts a new one. Applied before the edge predictor
  // runs, so that the predictor sees cpos - blockStart below 64.
  void startBlockAfterLastPlace() {
    if (cpos - blockStart == 64u) blockStart = cpos;
  }

  // --- State read by the JPEG model -------------------------------------------------------------
  std::int32_t stage = kNoImage;
  std::int32_t modeAtByteStart = 0;  // 1 if stage was kScan at the last byte boundary
  std::int32_t skipRemaining = 0;    // bytes of an application/comment segment still to pass
  std::int32_t frameHeaderAt = 0;    // stream position of FF of the last FF C0; 0 = none
  std::int32_t scanHeaderAt = 0;     // stream position of FF of FF DA; 0 = none
  std::int32_t entropyStart = 0;     // first entropy-coded byte; 0 until a scan header is accepted
  TrackedArray<std::int32_t> tableSegmentAt;  // 8 positions of FF C4 markers
  std::int32_t htsize = 0;                    // entries of tableSegmentAt in use, 0..8
  std::uint32_t huffcode = 0;                 // bits of the current coefficient, first bit highest
  std::int32_t huffbits = 0;                  // bits in huffcode, 0..31
  std::int32_t codeLength = 0;                // code length once rs is known
  std::int32_t rs = -1;                       // run/size symbol; -1 while the code is incomplete
  // Next coefficient in the MCU: block * 64 + zig-zag index. Invariant: 0 <= mcupos < 640, and
  // mcupos < mcusize after every completed coefficient (a layout rebuilt in mid-MCU, possible
  // only at the 2^32 wrap of the position, can leave it beyond mcusize until then).
  std::int32_t mcupos = 0;
  // Blocks per MCU while the layout is built, then 64 times that (at most 640); 0 = no layout.
  std::int32_t mcusize = 0;
  TrackedArray<HuffmanCodeRange> codeRanges;  // 128 records: 16 * table + (length - 1)
  TrackedArray<std::uint8_t> symbolValues;    // 2048 run/size symbols, 256 per table
  std::int32_t hufsel[2][10] = {};            // per block: DC (row 0) and AC (row 1) selectors 0..3
  TrackedArray<std::int32_t> blockComponent;  // 10 entries: scan component index 0..3 per block
  std::int32_t blockQuantSelect[10] = {};     // per block: a history byte 0..255, valid only if <= 3
  std::int32_t quantTables[4][64] = {};       // zig-zag order, values 0..255, never cleared
  std::int32_t dqtCursor = -1;                // next byte inside a DQT segment; -1 outside one
  std::int32_t dqtEnd = 0;                    // stream position where that segment's data ends
  std::int32_t qnum = 0;                      // precision-and-number byte of the table being read
  TrackedArray<std::int32_t> dcPredictors;    // 4 running DC values (wrap modulo 2^32)
  std::int32_t lastDcValue = 0;               // the absolute DC value decoded last
  std::int32_t width = 0;                     // MCUs per row, >= 1 once a layout exists
  std::int32_t mcuColumn = 0;                 // 0..width-1
  TrackedArray<std::int32_t> coefficientRing;   // kRingSize decoded values, index cpos mod size
  TrackedArray<std::uint8_t> coefficientCodes;  // kRingSize one-byte codes, same index
  std::uint32_t cpos = 0;        // entries written to the rings; counts modulo 2^32
  std::uint32_t blockStart = 0;  // cpos of the first coefficient of the current block
  std::int32_t recentSymbols[3] = {};
  std::int32_t sizeTotals[4] = {};

  // Per-coefficient neighbour predictions (recomputed at every completed coefficient).
  JpegEdgePredictor edges;

 private:
  std::int32_t historyByte(std::int32_t q) const { return state_.historyAt(static_cast<std::uint32_t>(q)); }
  std::int32_t back(std::int32_t k) const { return state_.byteBack(k); }
  void createTables();
  bool fail(std::int32_t line, const char* text);  // prints the check message, abandons the image
  bool runMarkerSteps();                           // false when the call ends
  // Once per image, at the first bit of its entropy-coded data: the Huffman tables, then the
  // block layout and MCU geometry of a baseline frame. False when the call ends (no layout, or a
  // failed check).
  bool runTableSteps();
  // Loads every table of the recorded table segments into codeRanges and symbolValues; false
  // after a failed check.
  bool buildHuffmanTables();
  // Loads table n (4 * class + id) defined at *at (its class/id byte): the 256 bytes after the 16
  // code counts as its symbols and per code length its canonical code range. Advances *at past
  // the symbols the counts define.
  bool loadHuffmanTable(std::int32_t n, std::int32_t* at);
  // Sets hufsel, blockComponent, blockQuantSelect and mcusize (in blocks) from the frame and scan
  // headers, and *hmax to the largest horizontal sampling factor, 1..10.
  bool buildBlockLayout(std::int32_t* hmax);
  // Prints the frame's size and sets width (MCUs per row), mcusize (in coefficients) and mcuColumn.
  void setMcuGeometry(std::int32_t hmax);
  bool decodeBit();
  bool completeCoefficient();
  void store(std::int32_t value, std::int32_t code);
  void resetCode() {
    codeLength = 0;
    huffbits = 0;
    huffcode = 0;
    rs = -1;
  }

  const ModelState& state_;
  ResourceMeter& meter_;
  ModelNotes& notes_;
  bool created_ = false;
};

}  // namespace tulvo
