// The level-0 body reader: the segment stream read back from the archive unchanged.
//
// Easy to get wrong: the body may be followed by a trailer, which must read as the archive's end,
// and any byte missing from the body is a truncation (there is no code window to read ahead).
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>

#include "common/byte_io.h"

namespace tulvo {

class RawDecoder {
 public:
  // Reads from archive (not owned), which stands at the start of the body. bodyLength (when not
  // negative) is where the body ends: what follows it is read as if the archive ended there.
  explicit RawDecoder(std::FILE* archive, std::int64_t bodyLength = -1)
      : archive_(archive), bodyLeft_(bodyLength < 0 ? INT64_MAX : bodyLength) {}

  // The next body byte 0..255, or -1 (counted) at the end of the body.
  std::int32_t decodeByte() {
    const int c = bodyLeft_ > 0 ? readByte(archive_) : -1;
    if (c < 0) {
      ++bytesReadPastEnd_;
    } else {
      --bodyLeft_;
    }
    return c;
  }

  // How many reads met the end of the body (each of them gave -1).
  std::int64_t bytesReadPastEnd() const { return bytesReadPastEnd_; }
  // True once a read met the end of the body: every byte of a raw body is a byte of a file.
  bool truncated() const { return bytesReadPastEnd_ > 0; }

 private:
  std::FILE* archive_;     // not owned
  std::int64_t bodyLeft_;  // body bytes not read yet
  std::int64_t bytesReadPastEnd_ = 0;
};

}  // namespace tulvo
