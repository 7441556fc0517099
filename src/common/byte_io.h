// Single-byte reads and writes on buffered C streams, the form every byte of the program takes
// between the file system, the segment framing and the coder.
//
// The unlocked forms are used where the C library has them: the program is single-threaded, and
// the locked getc/putc would cost more than the rest of level 0 together.
#pragma once

#include <cstdio>

namespace tulvo {

// The next byte of the stream, 0..255, or -1 (EOF) at its end or on a read error.
inline int readByte(std::FILE* stream) {
#if defined(__GLIBC__)
  return getc_unlocked(stream);
#else
  return std::getc(stream);
#endif
}

// Writes the low 8 bits of value. Errors are sticky in the stream (checked with std::ferror).
inline void writeByte(std::FILE* stream, int value) {
#if defined(__GLIBC__)
  putc_unlocked(value & 255, stream);
#else
  std::putc(value & 255, stream);
#endif
}

}  // namespace tulvo
