// Reads a segment stream back into the input bytes, one byte per call.
//
// A segment is a kind byte, a 4-byte big-endian length (input bytes in the segment), then its
// payload: plain and JPEG payloads are the bytes themselves, an executable payload goes through
// the ExecutableDecoder. The file flow uses one reader per chunk to verify the writer's output and
// one reader for the whole of an extraction.
//
// Easy to get wrong: the reader trusts the stream but must never hang or read outside its state.
// A length with its top bit set counts as 1, a zero length is skipped, and a source at its end
// (-1, taken as 255 in a length) yields the length 0xFFFFFFFF, hence 1: every header read makes
// progress. A source that delivers zero-length headers forever (a dead archive decoding to
// zeros) must be cut off by the caller, which should then return -1.
#pragma once

#include <cstdint>

#include "common/big_endian.h"
#include "common/segment_kind.h"
#include "transforms/executable_transform.h"

namespace tulvo {

class SegmentReader {
 public:
  // The next input byte 0..255 (or -1 where a plain payload meets the source's end). Source is a
  // callable returning the next stream byte 0..255, or -1 at its end.
  template <class Source>
  std::int32_t nextByte(Source& source) {
    while (remaining_ == 0) {
      kind_ = source();
      const std::uint32_t length = readBigEndian32(source);
      remaining_ = static_cast<std::int32_t>(length) < 0 ? 1 : static_cast<std::int32_t>(length);
    }
    --remaining_;
    if (kind_ == kExecutable) return executable_.restoreExecutableByte(source);
    return source();
  }

  // True between segments: the last segment is fully delivered (or none has begun).
  bool betweenSegments() const { return remaining_ == 0; }
  // Kind byte of the current segment as read (-1 when the source ended there).
  std::int32_t kind() const { return kind_; }

 private:
  std::int32_t kind_ = kPlain;
  std::int32_t remaining_ = 0;  // input bytes still to deliver from the current segment, >= 0
  ExecutableDecoder executable_;
};

}  // namespace tulvo
