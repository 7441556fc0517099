// The executable address transform: the payload of every executable segment.
//
// x86 code calls one function from many places, each relative CALL (E8) or JMP (E9) with a
// different displacement. encode_exe rewrites every such displacement whose top byte is 00 or FF
// into the target's absolute position in the input file (kept to 25 signed bits), so repeated
// calls become repeated byte strings. ExecutableDecoder undoes it one byte at a time.
//
// Payload of a segment of n input bytes (stored in archives, fixed):
//   n     4 bytes, big-endian, the same as the segment header's length
//   base  4 bytes, big-endian, low 32 bits of the input position of the segment's first byte
//   data  n bytes, transformed in independent blocks of 65536 bytes (the last one shorter)
//
// Easy to get wrong: the encoder walks each block from its end backwards one byte at a time,
// re-examining bytes it has just rewritten, and the decoder walks forwards; each undo then sees
// exactly what the matching encoding step produced. Skipping the bytes of a rewritten
// displacement, or walking forwards, breaks every stored archive.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/big_endian.h"
#include "common/fatal_error.h"
#include "common/resource_meter.h"
#include "common/segment_kind.h"
#include "common/tracked_array.h"

namespace tulvo {

// Block length of the transform: no rewritten instruction spans two blocks. Format constant.
inline constexpr std::int32_t kExecutableBlockSize = 65536;

// The displacement after an opcode at i - 4 ends at i. Both sides rewrite it exactly when the
// opcode is E8 or E9 and its top byte (at i) is 00 or FF, a test no rewrite can change.
inline bool isExecutableCandidate(std::uint8_t opcode, std::uint8_t displacementTop) {
  return (opcode == 0xE8 || opcode == 0xE9) && (displacementTop == 0x00 || displacementTop == 0xFF);
}

// Sign-extends the low 25 bits of a, so that its top byte is 00 or FF again.
inline std::uint32_t signExtend25(std::uint32_t a) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(a << 7) >> 7);
}

// Rewrites one block of a payload in place: every candidate from size - 1 down to 4, each seeing
// the rewrites of the higher ones. blockPosition is offset + base + 1 modulo 2^32, where offset is
// the block's start in the segment: the position just past a displacement ending at i is then
// blockPosition + i. size is at most kExecutableBlockSize.
void encodeExecutableBlock(std::uint8_t* block, std::size_t size, std::uint32_t blockPosition);

// Writes the payload above for a segment of n bytes (n >= 0) whose first byte lies at input
// position base (only its low 32 bits are stored). fetch(offset, size, block) copies the size
// (at most kExecutableBlockSize) segment bytes from segment offset `offset` into block and returns
// false when they cannot be had; the run then ends with the fatal error "encode_exe read error".
// The one payload writer: the segment writer fetches from its window, encode_exe from a stream.
template <class Fetch>
void writeExecutablePayload(ResourceMeter& meter, std::FILE* output, std::int32_t n, std::uint32_t base, Fetch&& fetch) {
  writeBigEndian32(output, static_cast<std::uint32_t>(n));
  writeBigEndian32(output, base);
  TrackedArray<std::uint8_t> block(meter, kExecutableBlockSize);
  // 64-bit offset: offset + 65536 may pass 2^31 on the last block of a large segment.
  for (std::int64_t offset = 0; offset < n; offset += kExecutableBlockSize) {
    const std::int64_t left = n - offset;
    const std::size_t size = static_cast<std::size_t>(left < kExecutableBlockSize ? left : kExecutableBlockSize);
    if (!fetch(offset, size, block.data())) fatalError("encode_exe read error");
    encodeExecutableBlock(block.data(), size, static_cast<std::uint32_t>(offset) + base + 1u);
    std::fwrite(block.data(), 1, size, output);
  }
}

// Reads the next n bytes of input and writes the payload above to output. base is the input
// position at which the segment starts (its low 32 bits are stored). A short read ends the run
// with the fatal error "encode_exe read error".
void encode_exe(ResourceMeter& meter, std::FILE* input, std::FILE* output, std::int32_t n, std::int32_t base);

// Restores executable payloads one byte at a time. One decoder follows every executable segment
// of a segment stream; it keeps its state between calls and between segments.
class ExecutableDecoder {
 public:
  // The next input byte of the current executable segment. Called exactly once per byte of the
  // segment, after its header: the first call of a payload reads the payload header itself from
  // the same source. Source is a callable returning the next stream byte 0..255, or -1 at its end
  // (taken as 255, so a source at its end still makes progress).
  template <class Source>
  std::int32_t restoreExecutableByte(Source& source) {
    // Between payloads: read the next payload header. A size of 0 reads another header; a size
    // that is negative (never written) leaves the decoder passing bytes through below.
    while (consumed_ == size_ && queueLength_ == 0) {
      consumed_ = 0;
      size_ = static_cast<std::int32_t>(readBigEndian32(source));
      base_ = static_cast<std::int32_t>(readBigEndian32(source));
    }
    while (consumed_ < size_ && queueLength_ < 5) {
      for (int k = 4; k > 0; --k) queue_[k] = queue_[k - 1];
      queue_[0] = static_cast<std::uint8_t>(source());
      ++consumed_;
      ++queueLength_;
    }
    // Malformed stream only (negative payload size, or more calls than the payload holds): nothing
    // is held, so hand on the next stream byte unchanged instead of reading outside the queue.
    if (queueLength_ == 0) return source();
    // queue_[4] is the opcode, queue_[0] the displacement's top byte; consumed - 5 and consumed - 1
    // are their segment offsets, which must lie in one block.
    if (queueLength_ == 5 && isExecutableCandidate(queue_[4], queue_[0]) &&
        ((static_cast<std::uint32_t>(consumed_ - 1) ^ static_cast<std::uint32_t>(consumed_ - 5)) >> 16) == 0) {
      std::uint32_t a = static_cast<std::uint32_t>(queue_[3]) | static_cast<std::uint32_t>(queue_[2]) << 8 |
                        static_cast<std::uint32_t>(queue_[1]) << 16 | static_cast<std::uint32_t>(queue_[0]) << 24;
      a = signExtend25(a - static_cast<std::uint32_t>(consumed_) - static_cast<std::uint32_t>(base_));
      queue_[3] = static_cast<std::uint8_t>(a);
      queue_[2] = static_cast<std::uint8_t>(a >> 8);
      queue_[1] = static_cast<std::uint8_t>(a >> 16);
      queue_[0] = static_cast<std::uint8_t>(a >> 24);
    }
    --queueLength_;
    return queue_[queueLength_];
  }

  // True between payloads: the last payload is fully delivered (or none has begun).
  bool betweenPayloads() const { return consumed_ == size_ && queueLength_ == 0; }

 private:
  std::int32_t size_ = 0;      // n of the current payload
  std::int32_t base_ = 0;      // base of the current payload
  std::int32_t consumed_ = 0;  // transformed bytes of the current payload taken so far; <= size_ once positive
  std::uint8_t queue_[5] = {};  // [0] newest .. [4] oldest; the first queueLength_ places are held
  std::int32_t queueLength_ = 0;  // 0..5
};

}  // namespace tulvo
