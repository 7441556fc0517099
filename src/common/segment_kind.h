// The segment stream's fixed facts: the kind byte that opens every segment, the size of a segment
// header and of the executable payload header. Stored in archives: the values are fixed. A reader
// treats any kind value other than these like kPlain.
#pragma once

#include <cstdint>

#include "common/big_endian.h"

namespace tulvo {

enum SegmentKind : std::int32_t {
  kPlain = 0,       // payload: the segment's bytes unchanged
  kJpeg = 1,        // payload: the segment's bytes unchanged (a baseline JPEG image)
  kExecutable = 2,  // payload: the executable transform's 8-byte header and transformed bytes
};

// Kind byte and 4-byte big-endian length of the input bytes the segment stands for.
inline constexpr std::int32_t kSegmentHeaderBytes = 5;
// The executable payload opens with its length and base (4 bytes each, big-endian) in front of
// the segment's transformed bytes.
inline constexpr std::int32_t kExecutablePayloadHeaderBytes = 8;

// The header of a segment of `length` input bytes (length > 0 as written): the kind byte, then
// the length big-endian.
inline void encodeSegmentHeader(std::uint8_t (&header)[kSegmentHeaderBytes], std::int32_t kind, std::int32_t length) {
  header[0] = static_cast<std::uint8_t>(kind);
  storeBigEndian32(header + 1, static_cast<std::uint32_t>(length));
}

}  // namespace tulvo
