// The boundary scanner and the segment writer.
//
// The scanner reads each byte once and keeps a window of the last eight bytes. It recognises a
// baseline JPEG by its start of image (FF D8 FF Ex), an 8-bit baseline frame header (FF C0 len
// len 08) within 65535 bytes of it and a scan header (FF DA) within 4095 bytes of the frame, and
// ends the image at the first marker after the scan header other than a stuffed FF 00 or a
// restart marker. It recognises x86 code by calls and jumps (E8/E9 with a displacement whose top
// byte is 00 or FF) that reach a target, identified by the low byte of target minus scan offset,
// which another call reached more recently than this displacement was seen: four such hits in a
// row start code, 4096 bytes without one end it. Every threshold here decides where segments
// fall and so is part of the archive format.
#include "transforms/segment_writer.h"

#include "frontend/byte_io.h"
#include "frontend/tracked_array.h"
#include "transforms/executable_transform.h"

namespace tulvo {

namespace {

void seekTo(std::FILE* stream, std::int64_t position) { std::fseek(stream, static_cast<long>(position), SEEK_SET); }

void writeBigEndian(std::FILE* output, std::uint32_t v) {
  writeByte(output, static_cast<int>(v >> 24));
  writeByte(output, static_cast<int>(v >> 16));
  writeByte(output, static_cast<int>(v >> 8));
  writeByte(output, static_cast<int>(v));
}

}  // namespace

std::int32_t findSegmentBoundary(std::FILE* input, std::int32_t n, std::int32_t kind) {
  const std::int64_t scanStart = std::ftell(input);
  // Byte window: recent holds the bytes at i-3..i (i in bits 0..7), older those at i-7..i-4.
  std::uint32_t recent = 0;
  std::uint32_t older = 0;
  // JPEG marks: scan offsets of the start of image, frame and scan headers; 0 while unset (a mark
  // is never set at offset 0, since each ends at least three bytes into the scan).
  std::int32_t imageStart = 0;
  std::int32_t frameMark = 0;
  std::int32_t scanMark = 0;
  // Scan offset at which each displacement low byte, and each target low byte, was last seen.
  TrackedArray<std::int32_t> displacementTable(256);
  TrackedArray<std::int32_t> targetTable(256);
  std::int32_t* lastDisplacement = displacementTable.data();
  std::int32_t* lastTarget = targetTable.data();
  // The current run of hits: its length, the offset of its last hit (0 before the first), and the
  // earliest earlier call any hit of this scan referred to (0 while unset).
  std::int32_t hitCount = 0;
  std::int32_t lastHit = 0;
  std::int32_t earliestCall = 0;

  for (std::int32_t i = 0; i < n; ++i) {
    const int c = readByte(input);
    if (c < 0) return -1;
    older = (older << 8) | (recent >> 24);
    recent = (recent << 8) | static_cast<std::uint32_t>(c);

    if (i >= 3 && (recent & 0xFFFFFFF0u) == 0xFFD8FFE0u) imageStart = i;
    if (imageStart != 0 && i - imageStart <= 65535 && (older & 0xFFu) == 0xFFu &&
        (recent & 0xFF0000FFu) == 0xC0000008u) {
      frameMark = i;
    }
    if (imageStart != 0 && frameMark != 0 && frameMark > imageStart && i - imageStart <= 65535 &&
        i - frameMark <= 4095 && (recent & 0xFFFFu) == 0xFFDAu) {
      scanMark = i;
      // The image starts at its FF D8, three bytes before the end of its start-of-image mark.
      if (kind != kJpeg) {
        seekTo(input, scanStart + imageStart - 3);
        return kJpeg;
      }
    }
    if (kind == kJpeg && scanMark != 0 && i > scanMark && ((recent >> 8) & 0xFFu) == 0xFFu && c != 0x00 &&
        (c & 0xF8) != 0xD0) {
      return kPlain;  // the marker's two bytes end the image
    }

    if (isExecutableCandidate(static_cast<std::uint8_t>(older), static_cast<std::uint8_t>(c))) {
      const std::int32_t a = static_cast<std::int32_t>((recent >> 24) & 0xFFu);
      const std::int32_t t = (a + i) & 255;
      const std::int32_t targetSeen = lastTarget[t];
      if (i - targetSeen < i - lastDisplacement[a] && i - targetSeen <= 4095 && targetSeen > 5) {
        ++hitCount;
        lastHit = i;
        if (earliestCall == 0 || earliestCall > targetSeen) earliestCall = targetSeen;
      } else {
        hitCount = 0;
      }
      // Code starts 5 bytes before the earliest call the run referred to (its E8 at offset - 4
      // and one byte more).
      if (kind != kExecutable && hitCount > 3 && earliestCall > 5) {
        seekTo(input, scanStart + earliestCall - 5);
        return kExecutable;
      }
      lastDisplacement[a] = i;
      lastTarget[t] = i;
    }
    if (kind == kExecutable && i - lastHit > 4096) {
      seekTo(input, scanStart + lastHit);
      return kPlain;
    }
  }
  return kind;
}

void writeSegments(std::FILE* input, std::FILE* output, std::int32_t n) {
  std::int64_t start = std::ftell(input);
  std::int32_t kind = kPlain;
  std::int32_t left = n;
  while (left > 0) {
    const std::int32_t next = findSegmentBoundary(input, left, kind);
    // The input ended inside the scan: stop, leaving the input at its end. The unfinished segment
    // is not written, so the stream holds fewer than n bytes and cannot pass verification.
    if (next < 0) return;
    const std::int64_t end = std::ftell(input);
    seekTo(input, start);
    // 0 <= len <= left: every boundary lies between the scan's start and its last byte read.
    const std::int32_t len = static_cast<std::int32_t>(end - start);
    if (len > 0) {
      writeByte(output, kind);
      writeBigEndian(output, static_cast<std::uint32_t>(len));
      if (kind == kExecutable) {
        // The base keeps the low 32 bits of the position; the transform works modulo 2^32.
        encode_exe(input, output, len, static_cast<std::int32_t>(static_cast<std::uint32_t>(start)));
      } else {
        for (std::int32_t j = 0; j < len; ++j) writeByte(output, readByte(input));
      }
    }
    start = end;
    kind = next;
    left -= len;
  }
}

}  // namespace tulvo
