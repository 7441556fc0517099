// JPEG stream tracking: markers, tables, MCU layout and bit-by-bit Huffman decoding.
// See jpeg_stream_tracker.h for what the tracker reads and gives.
#include "image/jpeg_stream_tracker.h"

namespace tulvo {

namespace {

// Stream positions are bytePosition values; offsets from them wrap modulo 2^32.
inline std::int32_t offsetPosition(std::int32_t position, std::int32_t offset) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(position) + static_cast<std::uint32_t>(offset));
}

}  // namespace

JpegStreamTracker::JpegStreamTracker(ModellingSession& session)
    : state_(session.state), meter_(session.meter), notes_(session.notes) {}

JpegBlockView JpegStreamTracker::blockView() const {
  return JpegBlockView{coefficientRing.data(), kRingMask, cpos,          blockStart,        mcupos,
                       mcusize,                width,     blockComponent.data(), blockQuantSelect, quantTables};
}

void JpegStreamTracker::createTables() {
  tableSegmentAt.create(meter_, 8);
  codeRanges.create(meter_, 128);
  symbolValues.create(meter_, 2048);
  blockComponent.create(meter_, 10);
  dcPredictors.create(meter_, 4);
  coefficientRing.create(meter_, static_cast<std::int32_t>(kRingSize));
  coefficientCodes.create(meter_, static_cast<std::int32_t>(kRingSize));
  created_ = true;
}

bool JpegStreamTracker::fail(std::int32_t line, const char* text) {
  notes_.checkFailed("JPEG error at %d, line %d: %s", state_.bytePosition, line, text);
  stage = kNoImage;
  return false;
}

bool JpegStreamTracker::followBit() {
  if (!created_) createTables();
  const std::int32_t bitPosition = state_.bitPosition;

  if (bitPosition == 0) {
    modeAtByteStart = stage == kScan ? 1 : 0;
  } else if (stage == kNoImage) {
    return false;
  }
  if (bitPosition == 0 && skipRemaining > 0) --skipRemaining;
  if (skipRemaining > 0) return false;
  if (bitPosition == 0 && !runMarkerSteps()) return false;
  // The tables are built once per image, right after the first bit of the entropy-coded data.
  // Format-affecting: the test is on the position alone, whatever the stage. entropyStart is 0
  // before a scan header, so when the position wraps to 0 (after 2^32 bytes) inside a header the
  // steps run there too; every index they derive stays bounded, so that is safe.
  if (bitPosition == 1 && state_.bytePosition == entropyStart && !runTableSteps()) return false;
  if (mcusize != 0 && !decodeBit()) return false;
  return stage == kScan;
}

bool JpegStreamTracker::runMarkerSteps() {
  const std::int32_t b1 = back(1), b2 = back(2), b3 = back(3), b4 = back(4);
  const std::int32_t position = state_.bytePosition;

  // Start of image: FF D8 directly followed by an APPn marker.
  if (stage == kNoImage && b4 == 0xFF && b3 == 0xD8 && b2 == 0xFF && (b1 >> 4) == 0xE) {
    stage = kHeader;
    mcusize = entropyStart = htsize = frameHeaderAt = scanHeaderAt = skipRemaining = 0;
    cpos = 0;
    mcupos = 0;
    resetCode();
    for (int i = 0; i < 128; ++i) codeRanges[static_cast<std::size_t>(i)] = HuffmanCodeRange{0, 0, 0};
    for (int i = 0; i < 4; ++i) dcPredictors[static_cast<std::size_t>(i)] = 0;
  }
  if (stage == kNoImage) return false;

  // After the scan header only stuffed zeros, restart markers and the end of image may follow.
  if (entropyStart != 0 && b2 == 0xFF && b1 != 0 && (b1 & 0xF8) != 0xD0) {
    if (b1 == 0xD9) {
      stage = kNoImage;
      return false;
    }
    return fail(2261, "buf(1)==EOI");
  }

  // Application and comment segments, embedded thumbnails included, pass unparsed.
  if (entropyStart == 0 && skipRemaining == 0 && b4 == 0xFF && ((b3 >> 4) == 0xE || b3 == 0xFE)) {
    skipRemaining = b2 * 256 + b1 + 2;
  }

  // Scan header: FF DA, length, component count; the length must match the count.
  if (back(5) == 0xFF && b4 == 0xDA) {
    const std::int32_t length = b3 * 256 + b2;
    const std::int32_t ns = b1;
    if (length == 2 * ns + 6 && ns >= 1 && ns <= 4) {
      scanHeaderAt = offsetPosition(position, -5);
      entropyStart = offsetPosition(scanHeaderAt, length + 2);
      stage = kScan;
    }
  }

  if (b4 == 0xFF && b3 == 0xC4 && htsize < 8) {
    tableSegmentAt[static_cast<std::size_t>(htsize)] = offsetPosition(position, -4);
    ++htsize;
  }

  if (b4 == 0xFF && b3 == 0xC0) frameHeaderAt = offsetPosition(position, -4);

  // Quantisation tables: 65 bytes each (number byte, 64 values), several per segment.
  if (b4 == 0xFF && b3 == 0xDB) {
    dqtCursor = 0;
    dqtEnd = offsetPosition(position, b2 * 256 + b1 - 1);
  } else if (dqtCursor >= 0) {
    if (position >= dqtEnd) {
      dqtCursor = -1;
    } else {
      const std::int32_t r = dqtCursor % 65;
      if (r == 0) {
        qnum = b1;
      } else {
        if (qnum > 3) return fail(2293, "qnum>=0 && qnum<4");
        quantTables[qnum][r - 1] = b1;
      }
      ++dqtCursor;
    }
  }

  // Restart marker: a new MCU sequence with fresh DC predictors; the rings continue.
  if (b2 == 0xFF && (b1 & 0xF8) == 0xD0) {
    mcupos = 0;
    resetCode();
    for (int i = 0; i < 4; ++i) dcPredictors[static_cast<std::size_t>(i)] = 0;
  }
  return true;
}

bool JpegStreamTracker::runTableSteps() {
  if (!buildHuffmanTables()) return false;
  resetCode();
  // A frame type other than baseline: the scan is predicted without a layout.
  if (frameHeaderAt == 0) return false;
  std::int32_t hmax = 0;
  if (!buildBlockLayout(&hmax)) return false;
  setMcuGeometry(hmax);
  return true;
}

bool JpegStreamTracker::buildHuffmanTables() {
  if (htsize == 0) return fail(2311, "htsize>0");
  const std::int32_t position = state_.bytePosition;

  for (std::int32_t i = 0; i < htsize; ++i) {
    const std::int32_t t = tableSegmentAt[static_cast<std::size_t>(i)];
    std::int32_t p = offsetPosition(t, 4);
    const std::int32_t end = offsetPosition(t, 2 + historyByte(offsetPosition(t, 2)) * 256 + historyByte(offsetPosition(t, 3)));
    std::int32_t tablesRead = 0;
    while (p < end && end < position && end < offsetPosition(p, 2100) && tablesRead < 9) {
      const std::int32_t b = historyByte(p);
      const std::int32_t tc = b >> 4;
      const std::int32_t th = b & 15;
      if (tc > 1 || th > 3) break;
      if (!loadHuffmanTable(th + 4 * tc, &p)) return false;
      ++tablesRead;
    }
    if (p != end) return fail(2337, "p==end");
  }
  return true;
}

bool JpegStreamTracker::loadHuffmanTable(std::int32_t n, std::int32_t* at) {
  const std::int32_t p = *at;
  for (std::int32_t k = 0; k < 256; ++k) {
    symbolValues[static_cast<std::size_t>(256 * n + k)] = static_cast<std::uint8_t>(historyByte(offsetPosition(p, 17 + k)));
  }
  // Canonical codes: each length's codes follow the last code of the length before, doubled.
  std::uint32_t code = 0;
  std::int32_t hval = 256 * n;
  std::int32_t q = offsetPosition(p, 17);
  for (std::int32_t length = 1; length <= 16; ++length) {
    const std::int32_t c = historyByte(offsetPosition(p, length));
    HuffmanCodeRange& record = codeRanges[static_cast<std::size_t>(16 * n + length - 1)];
    record.min = code;
    record.val = static_cast<std::uint32_t>(hval);
    record.max = code + static_cast<std::uint32_t>(c);
    code = (code + static_cast<std::uint32_t>(c)) * 2u;
    hval += c;
    q = offsetPosition(q, c);
  }
  if (hval > 2047) return fail(2335, "hval>=0 && hval<2048");
  *at = q;
  return true;
}

bool JpegStreamTracker::buildBlockLayout(std::int32_t* hmax) {
  const std::int32_t f = frameHeaderAt;
  const std::int32_t s = scanHeaderAt;
  const std::int32_t nf = historyByte(offsetPosition(f, 9));
  const std::int32_t ns = historyByte(offsetPosition(s, 4));
  if (ns > 4 || nf > 4) return fail(2346, "ns<=4 && nf<=4");

  // Scan components in scan order; each contributes its horizontal x vertical sampling factors'
  // worth of blocks, all with the component's table selectors.
  mcusize = 0;
  for (std::int32_t i = 0; i < ns; ++i) {
    for (std::int32_t j = 0; j < nf; ++j) {
      if (historyByte(offsetPosition(f, 10 + 3 * j)) != historyByte(offsetPosition(s, 5 + 2 * i))) continue;
      const std::int32_t hv = historyByte(offsetPosition(f, 11 + 3 * j));
      if ((hv >> 4) > *hmax) *hmax = hv >> 4;
      const std::int32_t blocks = (hv >> 4) * (hv & 15);
      if (blocks == 0 || blocks + mcusize > 10) return fail(2355, "hv>=1 && hv+mcusize<=10");
      const std::int32_t selectors = historyByte(offsetPosition(s, 6 + 2 * i));
      for (std::int32_t k = 0; k < blocks; ++k) {
        hufsel[0][mcusize] = selectors >> 4;
        hufsel[1][mcusize] = selectors & 15;
        if (hufsel[0][mcusize] > 3 || hufsel[1][mcusize] > 3) {
          return fail(2360, "hufsel[0][mcusize]<4 && hufsel[1][mcusize]<4");
        }
        blockComponent[static_cast<std::size_t>(mcusize)] = i;
        const std::int32_t tq = historyByte(offsetPosition(f, 12 + 3 * j));
        if (tq > 3) return fail(2363, "tq>=0 && tq<4");
        // Format-affecting: the selector is the history byte at absolute stream position tq, not
        // tq itself. It is a raw byte (0..255) and is range-checked before use (check 2529).
        blockQuantSelect[mcusize] = historyByte(tq);
        ++mcusize;
      }
    }
  }
  if (*hmax < 1 || *hmax > 10) return fail(2371, "hmax>=1 && hmax<=10");
  return true;
}

void JpegStreamTracker::setMcuGeometry(std::int32_t hmax) {
  const std::int32_t f = frameHeaderAt;
  const std::int32_t frameWidth = historyByte(offsetPosition(f, 7)) * 256 + historyByte(offsetPosition(f, 8));
  const std::int32_t frameHeight = historyByte(offsetPosition(f, 5)) * 256 + historyByte(offsetPosition(f, 6));
  notes_.found("JPEG %dx%d", frameWidth, frameHeight);
  // An MCU is 8 * hmax pixels wide; a partial MCU at the right edge counts as a whole one.
  width = (frameWidth - 1) / (8 * hmax) + 1;
  mcusize *= 64;
  mcuColumn = 0;
}

bool JpegStreamTracker::decodeBit() {
  // The bits of the zero after a data FF and of a marker's code byte are not entropy data.
  const std::int32_t before = state_.bitPosition == 0 ? back(2) : back(1);
  if (before == 0xFF) return true;

  ++huffbits;
  huffcode = huffcode * 2u + static_cast<std::uint32_t>(state_.codedBit);

  if (rs < 0) {
    if (huffbits == 17) return fail(2390, "huffbits>=1 && huffbits<=16");
    const std::int32_t ac = (mcupos & 63) == 0 ? 0 : 1;
    const std::int32_t n = hufsel[ac][mcupos >> 6] + 4 * ac;
    const HuffmanCodeRange& record = codeRanges[static_cast<std::size_t>(16 * n + huffbits - 1)];
    // Canonical decoding keeps huffcode >= min once every shorter length failed; the lower bound
    // is tested anyway so that no table, however malformed, indexes below its symbols, and the
    // mask keeps the index inside symbolValues (a no-op for tables that pass check 2335).
    if (huffcode < record.max && huffcode >= record.min) {
      rs = symbolValues[(record.val + huffcode - record.min) & 2047u];
      codeLength = huffbits;
    }
  }
  if (rs >= 0 && codeLength + (rs & 15) == huffbits) return completeCoefficient();
  return true;
}

void JpegStreamTracker::store(std::int32_t value, std::int32_t code) {
  coefficientRing[cpos & kRingMask] = value;
  coefficientCodes[cpos & kRingMask] = static_cast<std::uint8_t>(code & 255);
  ++cpos;
}

bool JpegStreamTracker::completeCoefficient() {
  const std::int32_t s = rs & 15;
  const std::int32_t r = rs >> 4;
  std::int32_t v = static_cast<std::int32_t>(huffcode & ((1u << s) - 1u));
  if (s > 0 && v < (1 << (s - 1))) v = v - (1 << s) + 1;

  recentSymbols[2] = recentSymbols[1];
  recentSymbols[1] = recentSymbols[0];
  recentSymbols[0] = rs;

  if ((mcupos & 63) == 0) {
    if (rs >= 12) return fail(2449, "rs<12");
    ++mcupos;
    const std::int32_t comp = blockComponent[static_cast<std::size_t>(mcupos >> 6)];
    lastDcValue = jpeg::wrapAdd(dcPredictors[static_cast<std::size_t>(comp)], v);
    dcPredictors[static_cast<std::size_t>(comp)] = lastDcValue;
    if ((cpos & 63) != 0) return fail(2457, "(cpos&63)==0");
    blockStart = cpos;
    store(lastDcValue, jpeg::wrapAdd(lastDcValue, 1023) >> 3);
    sizeTotals[3] = sizeTotals[2];
    sizeTotals[2] = sizeTotals[1];
    sizeTotals[1] = sizeTotals[0];
    sizeTotals[0] = rs;
  } else if (rs == 0) {
    mcupos = (mcupos + 63) & ~63;
    while ((cpos & 63) != 0) store(0, 0);
    blockStart = cpos;
  } else {
    if (s > 10) return fail(2431, "(rs&15)<=10");
    if (((mcupos + r) >> 6) != (mcupos >> 6)) return fail(2434, "mcupos>>6==mcupos+r>>6");
    mcupos += r + 1;
    for (std::int32_t k = r; k >= 1; --k) store(0, 16 * k + s);
    store(v, 16 * s + static_cast<std::int32_t>(((huffcode * 4u) >> s) & 3u) + 12);
    sizeTotals[0] += s;
  }

  if (mcupos >= mcusize) {
    mcupos = 0;
    ++mcuColumn;
    if (mcuColumn == width) mcuColumn = 0;
  }
  resetCode();

  startBlockAfterLastPlace();
  switch (edges.update(blockView())) {
    case JpegEdgePredictor::kQuantSelectCheck:
      return fail(2529, "qq<256");
    case JpegEdgePredictor::kQuantValueCheck:
      return fail(2531, "qq>0");
    default:
      return true;
  }
}

}  // namespace tulvo
