// The kind byte that opens every segment of a segment stream. Stored in archives: the values are
// fixed. A reader treats any other value like kPlain.
#pragma once

#include <cstdint>

namespace tulvo {

enum SegmentKind : std::int32_t {
  kPlain = 0,       // payload: the segment's bytes unchanged
  kJpeg = 1,        // payload: the segment's bytes unchanged (a baseline JPEG image)
  kExecutable = 2,  // payload: the executable transform's 8-byte header and transformed bytes
};

}  // namespace tulvo
