// The level-0 body writer: the segment stream goes to the archive unchanged.
//
// Nothing is modelled and nothing ends the body: its last byte is the stream's last byte.
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/byte_io.h"

namespace tulvo {

class RawEncoder {
 public:
  // Writes to archive (not owned), which stands at the start of the body.
  explicit RawEncoder(std::FILE* archive) : archive_(archive) {}

  // Writes the low 8 bits of value.
  void encodeByte(int value) { writeByte(archive_, value); }
  // Writes count bytes at once: a verified segment stream goes to the archive in blocks.
  void encodeBlock(const void* bytes, std::size_t count) { std::fwrite(bytes, 1, count, archive_); }
  // A raw body has no end marker.
  void flush() {}

 private:
  std::FILE* archive_;  // not owned
};

}  // namespace tulvo
