// The boundary scanner and the segment writer.
//
// The scanner keeps a window of the last eight bytes. It recognises a baseline JPEG by its start
// of image (FF D8 FF Ex), an 8-bit baseline frame header (FF C0 len len 08) within 65535 bytes of
// it and a scan header (FF DA) within 4095 bytes of the frame, and ends the image at the first
// marker after the scan header other than a stuffed FF 00 or a restart marker. It recognises x86
// code by calls and jumps (E8/E9 with a displacement whose top byte is 00 or FF) that reach a
// target, identified by the low byte of target minus scan offset, which another call reached more
// recently than this displacement was seen: four such hits in a row start code, 4096 bytes
// without one end it. Every threshold here decides where segments fall and so is part of the
// archive format.
//
// Speed: the chunk is read in large blocks into a ChunkWindow and scanned from memory. Most bytes
// cannot make any check fire, so the scanner skips ahead to the next byte that can (an opcode E8
// or E9, a D8, and in some states FF, 08 or DA, or the position where code ends) and runs the
// complete check, unchanged and in its order, at every position that could fire. The window
// words of a check are rebuilt from memory, with zeros before the scan's first byte, exactly as
// the byte-at-a-time shift register holds them. The copy and the transform of a segment then
// take its bytes from the window where it still holds them.
#include "transforms/segment_writer.h"

#include <cstring>

#include "common/byte_io.h"
#include "common/tracked_array.h"
#include "transforms/executable_transform.h"

namespace tulvo {

namespace {

// Largest window of the writer: a whole level-0 chunk, so at level 0 every chunk is read from the
// file once. Bytes up to a quarter of it before the scan position survive a slide of the window,
// which covers the rescan after a JPEG start (at most 65538 bytes) and most code starts.
constexpr std::int32_t kWriterWindow = std::int32_t{1} << 22;
// Window of a lone findSegmentBoundary call.
constexpr std::int32_t kScanWindow = std::int32_t{1} << 20;
// The window is never smaller than this (or the chunk): an executable block is loaded whole.
constexpr std::int32_t kSmallestWindow = kExecutableBlockSize;

void seekTo(std::FILE* stream, std::int64_t position) { std::fseek(stream, static_cast<long>(position), SEEK_SET); }

// The bytes of a chunk at chunk offsets [first, end), read from the input in large blocks.
// Invariants: 0 <= first <= end <= chunkLength, end - first <= capacity; the stream stands at
// chunkStart + streamOffset. inputEnd is the chunk offset at which the input was
// seen to end (chunkLength while it has not).
class ChunkWindow {
 public:
  ChunkWindow(ResourceMeter& meter, std::FILE* input, std::int64_t chunkStart, std::int32_t chunkLength, std::int32_t capacity)
      : input_(input), chunkStart_(chunkStart), chunkLength_(chunkLength), inputEnd_(chunkLength) {
    if (capacity < kSmallestWindow) capacity = kSmallestWindow;
    if (capacity > chunkLength) capacity = chunkLength;
    buffer_.create(meter, capacity);
  }
  ResourceMeter& meter() const { return *buffer_.meter(); }

  std::int64_t chunkStart() const { return chunkStart_; }
  std::int64_t first() const { return first_; }
  std::int64_t end() const { return end_; }
  std::int32_t capacity() const { return buffer_.size(); }
  // The chunk offset where the input ended, or the chunk length.
  std::int64_t inputEnd() const { return inputEnd_; }
  // The byte at chunk offset k, first <= k < end.
  std::uint8_t at(std::int64_t k) const { return buffer_[static_cast<std::size_t>(k - first_)]; }
  const std::uint8_t* pointer(std::int64_t k) const { return buffer_.data() + (k - first_); }

  // Makes the byte at offset resident, reading more of the chunk. When offset lies in or just
  // past the window, the bytes from keepFrom (first <= keepFrom <= offset) on are kept as far as
  // they fit in a quarter of the window; otherwise the window restarts at offset. False when the
  // chunk or the input ends before offset.
  bool reach(std::int64_t offset, std::int64_t keepFrom) {
    if (offset >= first_ && offset < end_) return true;
    if (offset >= inputEnd_) return false;
    if (offset >= first_ && offset == end_) {
      const std::int64_t keepLimit = offset - capacity() / 4;
      if (keepFrom < keepLimit) keepFrom = keepLimit;
      if (keepFrom < first_) keepFrom = first_;
      const std::int64_t kept = end_ - keepFrom;
      if (kept > 0 && keepFrom > first_) {
        std::memmove(buffer_.data(), pointer(keepFrom), static_cast<std::size_t>(kept));
      }
      first_ = keepFrom;
      return fill();
    }
    first_ = end_ = offset;
    return fill();
  }

  // Makes [from, from + count) resident, count <= capacity: the window moves to start at from,
  // keeping what it holds from there. False when the input ends first.
  bool hold(std::int64_t from, std::int64_t count) {
    if (from >= first_ && from + count <= end_) return true;
    if (from + count > inputEnd_) return false;
    if (from >= first_ && from <= end_) {
      if (from > first_ && end_ > from) std::memmove(buffer_.data(), pointer(from), static_cast<std::size_t>(end_ - from));
      first_ = from;
    } else {
      first_ = end_ = from;
    }
    fill();
    return from + count <= end_;
  }

  // Leaves the input at chunk offset k.
  void seekInput(std::int64_t k) {
    if (streamOffset_ != k) seekTo(input_, chunkStart_ + k);
    streamOffset_ = k;
  }
  // Leaves the input at its end.
  void seekInputEnd() { std::fseek(input_, 0, SEEK_END); }

 private:
  // Reads after end until the window or the chunk is full; false when nothing could be read.
  bool fill() {
    const std::int64_t room = first_ + capacity() - end_;
    const std::int64_t chunkLeft = chunkLength_ - end_;
    const std::int64_t want = room < chunkLeft ? room : chunkLeft;
    if (want <= 0) return false;
    if (streamOffset_ != end_) seekTo(input_, chunkStart_ + end_);
    const std::size_t got = std::fread(buffer_.data() + (end_ - first_), 1, static_cast<std::size_t>(want), input_);
    end_ += static_cast<std::int64_t>(got);
    streamOffset_ = end_;
    // A short read: the input ended (or failed) there. Nothing after it is used, as if every
    // further read failed.
    if (static_cast<std::int64_t>(got) < want && end_ < inputEnd_) inputEnd_ = end_;
    return got > 0;
  }

  std::FILE* input_;
  std::int64_t chunkStart_;
  std::int64_t chunkLength_;
  std::int64_t inputEnd_;
  std::int64_t first_ = 0;
  std::int64_t end_ = 0;
  std::int64_t streamOffset_ = 0;  // the stream stands at chunkStart_ at construction
  TrackedArray<std::uint8_t> buffer_;
};

// Interest of a byte to the scanner: the checks it can make fire at its own position or up to four
// positions later. kAlways: E8/E9 (a call candidate 4 later) and D8 (a start of image 2 later);
// kInJpeg: FF (an end of image 1 later, once a scan header was seen in a JPEG segment); kNearImage:
// 08 and DA (a frame or scan header here, within 65535 bytes of a start of image).
enum Interest : std::uint8_t { kAlways = 1, kInJpeg = 2, kNearImage = 4 };

struct InterestTable {
  std::uint8_t byKind[256] = {};
  constexpr InterestTable() {
    byKind[0xE8] = byKind[0xE9] = byKind[0xD8] = kAlways;
    byKind[0xFF] = kInJpeg;
    byKind[0x08] = byKind[0xDA] = kNearImage;
  }
};
constexpr InterestTable kInterest;

// True when some byte of the eight at p is of interest under mask: one exact zero-byte test per
// byte value (nonzero exactly when some byte of v is 0), eight bytes at a time.
inline bool holdsInterest(const std::uint8_t* p, std::uint8_t mask) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const auto zeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  // E8 and E9 differ only in bit 0.
  std::uint64_t found = zeroByte((x | kOnes) ^ (kOnes * 0xE9u)) | zeroByte(x ^ (kOnes * 0xD8u));
  if ((mask & kInJpeg) != 0) found |= zeroByte(~x);
  if ((mask & kNearImage) != 0) found |= zeroByte(x ^ (kOnes * 0x08u)) | zeroByte(x ^ (kOnes * 0xDAu));
  return found != 0;
}

// The furthest position after an interesting byte whose check it can make fire.
constexpr std::int64_t kInterestReach = 4;

// One call of the scan: the exact per-byte checks over a ChunkWindow.
class BoundaryScan {
 public:
  BoundaryScan(ChunkWindow& window, std::int64_t scanStart, std::int32_t n, std::int32_t kind)
      : window_(window),
        scanStart_(scanStart),
        n_(n),
        kind_(kind),
        displacementTable_(window.meter(), 256),
        targetTable_(window.meter(), 256) {}

  // Runs the scan. Returns the next kind and sets boundary to the chunk offset where the current
  // segment ends, or returns -1 (boundary unset) when the input ends first.
  //
  // Invariant at the top of the loop: every position below i has had its complete check, or no
  // check could fire there (no byte at the 4 positions before it or at itself is of interest in
  // the scan's state, and it is not where code ends).
  std::int32_t run(std::int64_t& boundary) {
    std::int64_t i = 0;
    while (i < n_) {
      // Byte i must be resident, and the seven before it for the window words; keeping the bytes
      // from the scan start lets the writer copy the segment from memory.
      if (!window_.reach(scanStart_ + i, scanStart_)) return -1;
      // bytes[k + delta] is the byte at scan offset k, for the resident offsets.
      const std::uint8_t* bytes = window_.pointer(window_.first());
      const std::int64_t delta = scanStart_ - window_.first();
      const std::int64_t residentEnd = window_.end() - scanStart_;
      const std::int64_t stop = residentEnd < n_ ? residentEnd : n_;

      // Skip the positions where no check can fire. The state the mask reflects changes only in
      // a complete check; a start of image more than 65535 bytes back stays that far.
      std::uint8_t mask = kAlways;
      if (kind_ == kJpeg && scanMark_ != 0) mask |= kInJpeg;
      if (imageStart_ != 0 && i - imageStart_ <= 65535) mask |= kNearImage;
      std::int64_t skipStop = stop;
      // The end of code fires without a byte of interest: first at lastHit + 4097, the first
      // position more than 4096 past the last hit, which moves only in a complete check.
      if (kind_ == kExecutable && lastHit_ + std::int64_t{4097} < skipStop) skipStop = lastHit_ + std::int64_t{4097};
      // Bytes up to kInterestReach before i can still make i fire.
      std::int64_t j = i - kInterestReach < 0 ? 0 : i - kInterestReach;
      while (j + 8 <= skipStop && !holdsInterest(bytes + (j + delta), mask)) j += 8;
      while (j < skipStop && (kInterest.byKind[bytes[j + delta]] & mask) == 0) ++j;
      if (j > i) i = j;
      if (i >= stop) continue;

      // Complete checks from i through the reach of every byte of interest met on the way (of
      // interest in any state: a check may change the state).
      std::int64_t checkEnd = i + kInterestReach;
      for (; i <= checkEnd && i < stop; ++i) {
        if (kInterest.byKind[bytes[i + delta]] != 0 && i + kInterestReach > checkEnd) checkEnd = i + kInterestReach;
        const std::int32_t next = check(static_cast<std::int32_t>(i), bytes + (i + delta), boundary);
        if (next != kNoBoundary) return next;
      }
    }
    boundary = scanStart_ + n_;
    return kind_;
  }

 private:
  static constexpr std::int32_t kNoBoundary = -2;

  // The byte at scan offset k, 0 before the scan's first byte.
  std::uint32_t byteAt(std::int64_t k) const { return k < 0 ? 0u : window_.at(scanStart_ + k); }

  // The checks of one byte, in their order; current points at the byte at i, and the seven
  // before it are resident too. Returns the next kind and sets boundary when a
  // boundary is found, else kNoBoundary.
  std::int32_t check(std::int32_t i, const std::uint8_t* current, std::int64_t& boundary) {
    // recent holds the bytes at i-3..i (i in bits 0..7), older those at i-7..i-4.
    std::uint32_t recent;
    std::uint32_t older;
    if (i >= 7) {
      std::uint64_t window = 0;
      for (int k = 7; k >= 0; --k) window = window << 8 | current[-k];
      recent = static_cast<std::uint32_t>(window);
      older = static_cast<std::uint32_t>(window >> 32);
    } else {
      recent = byteAt(i - 3) << 24 | byteAt(i - 2) << 16 | byteAt(i - 1) << 8 | byteAt(i);
      older = byteAt(i - 7) << 24 | byteAt(i - 6) << 16 | byteAt(i - 5) << 8 | byteAt(i - 4);
    }
    const int c = static_cast<int>(recent & 0xFFu);
    std::int32_t* lastDisplacement = displacementTable_.data();
    std::int32_t* lastTarget = targetTable_.data();

    if (i >= 3 && (recent & 0xFFFFFFF0u) == 0xFFD8FFE0u) imageStart_ = i;
    if (imageStart_ != 0 && i - imageStart_ <= 65535 && (older & 0xFFu) == 0xFFu &&
        (recent & 0xFF0000FFu) == 0xC0000008u) {
      frameMark_ = i;
    }
    if (imageStart_ != 0 && frameMark_ != 0 && frameMark_ > imageStart_ && i - imageStart_ <= 65535 &&
        i - frameMark_ <= 4095 && (recent & 0xFFFFu) == 0xFFDAu) {
      scanMark_ = i;
      // The image starts at its FF D8, three bytes before the end of its start-of-image mark.
      if (kind_ != kJpeg) {
        boundary = scanStart_ + imageStart_ - 3;
        return kJpeg;
      }
    }
    if (kind_ == kJpeg && scanMark_ != 0 && i > scanMark_ && ((recent >> 8) & 0xFFu) == 0xFFu && c != 0x00 &&
        (c & 0xF8) != 0xD0) {
      boundary = scanStart_ + i + 1;  // the marker's two bytes end the image
      return kPlain;
    }

    if (isExecutableCandidate(static_cast<std::uint8_t>(older), static_cast<std::uint8_t>(c))) {
      const std::int32_t a = static_cast<std::int32_t>((recent >> 24) & 0xFFu);
      const std::int32_t t = (a + i) & 255;
      const std::int32_t targetSeen = lastTarget[t];
      if (i - targetSeen < i - lastDisplacement[a] && i - targetSeen <= 4095 && targetSeen > 5) {
        ++hitCount_;
        lastHit_ = i;
        if (earliestCall_ == 0 || earliestCall_ > targetSeen) earliestCall_ = targetSeen;
      } else {
        hitCount_ = 0;
      }
      // Code starts 5 bytes before the earliest call the run referred to (its E8 at offset - 4
      // and one byte more).
      if (kind_ != kExecutable && hitCount_ > 3 && earliestCall_ > 5) {
        boundary = scanStart_ + earliestCall_ - 5;
        return kExecutable;
      }
      lastDisplacement[a] = i;
      lastTarget[t] = i;
    }
    if (kind_ == kExecutable && i - lastHit_ > 4096) {
      boundary = scanStart_ + lastHit_;
      return kPlain;
    }
    return kNoBoundary;
  }

  ChunkWindow& window_;
  const std::int64_t scanStart_;  // chunk offset of scan offset 0
  const std::int32_t n_;          // bytes the scan may read
  const std::int32_t kind_;       // kind of the segment that begins at the scan start
  // JPEG marks: scan offsets of the start of image, frame and scan headers; 0 while unset (a mark
  // is never set at offset 0, since each ends at least three bytes into the scan).
  std::int32_t imageStart_ = 0;
  std::int32_t frameMark_ = 0;
  std::int32_t scanMark_ = 0;
  // Scan offset at which each displacement low byte, and each target low byte, was last seen.
  TrackedArray<std::int32_t> displacementTable_;
  TrackedArray<std::int32_t> targetTable_;
  // The current run of hits: its length, the offset of its last hit (0 before the first), and the
  // earliest earlier call any hit of this scan referred to (0 while unset).
  std::int32_t hitCount_ = 0;
  std::int32_t lastHit_ = 0;
  std::int32_t earliestCall_ = 0;
};

}  // namespace

std::int32_t findSegmentBoundary(ResourceMeter& meter, std::FILE* input, std::int32_t n, std::int32_t kind) {
  if (n <= 0) return kind;
  ChunkWindow window(meter, input, std::ftell(input), n, kScanWindow);
  std::int64_t boundary = 0;
  const std::int32_t next = BoundaryScan(window, 0, n, kind).run(boundary);
  if (next < 0) {
    window.seekInputEnd();
  } else {
    window.seekInput(boundary);
  }
  return next;
}

void writeSegments(ResourceMeter& meter, std::FILE* input, std::FILE* output, std::int32_t n) {
  writeSegments(meter, input, output, n, kWriterWindow);
}

void writeSegments(ResourceMeter& meter, std::FILE* input, std::FILE* output, std::int32_t n, std::int32_t windowBytes) {
  if (n <= 0) return;
  ChunkWindow window(meter, input, std::ftell(input), n, windowBytes);
  std::int64_t start = 0;
  std::int32_t kind = kPlain;
  std::int32_t left = n;
  while (left > 0) {
    std::int64_t end = 0;
    const std::int32_t next = BoundaryScan(window, start, left, kind).run(end);
    // The input ended inside the scan: stop, leaving the input at its end. The unfinished segment
    // is not written, so the stream holds fewer than n bytes and cannot pass verification.
    if (next < 0) {
      window.seekInputEnd();
      return;
    }
    // 0 <= len <= left: every boundary lies between the scan's start and its last byte read.
    const std::int32_t len = static_cast<std::int32_t>(end - start);
    if (len > 0) {
      std::uint8_t header[kSegmentHeaderBytes];
      encodeSegmentHeader(header, kind, len);
      std::fwrite(header, 1, sizeof header, output);
      if (kind == kExecutable) {
        // The payload from the window's bytes. The base keeps the low 32 bits of the position;
        // the transform works modulo 2^32. Only a file that shrank since the scan read these
        // bytes fails to fetch.
        const std::uint32_t base = static_cast<std::uint32_t>(window.chunkStart() + start);
        writeExecutablePayload(window.meter(), output, len, base,
                               [&window, start](std::int64_t offset, std::size_t size, std::uint8_t* block) {
                                 if (!window.hold(start + offset, static_cast<std::int64_t>(size))) return false;
                                 std::memcpy(block, window.pointer(start + offset), size);
                                 return true;
                               });
      } else {
        for (std::int64_t p = start; p < end;) {
          // Only a file that shrank since the scan read these bytes fails here; the stream then
          // stops short, as at the end of input.
          if (!window.reach(p, p)) {
            window.seekInputEnd();
            return;
          }
          const std::int64_t count = (end < window.end() ? end : window.end()) - p;
          std::fwrite(window.pointer(p), 1, static_cast<std::size_t>(count), output);
          p += count;
        }
      }
    }
    start = end;
    kind = next;
    left -= len;
  }
  window.seekInput(n);
}

}  // namespace tulvo
