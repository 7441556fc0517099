// Byte vectors to and from temporary C streams, for suites that drive stream-based code
// (the segment writer, the executable transform, the coder) from bytes built in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace tulvo::stream_bytes {

using Bytes = std::vector<std::uint8_t>;

// A temporary stream holding the bytes, positioned at its start. Removed when closed.
inline std::FILE* streamOf(const Bytes& bytes) {
  std::FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

// Every byte of the stream from its start.
inline Bytes contents(std::FILE* f) {
  Bytes bytes;
  std::rewind(f);
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

// Byte source over a vector, in the form the segment reader and the x86 decoder draw from: the
// next byte, or -1 at its end. Counts its calls.
struct VectorSource {
  const Bytes* bytes;
  std::size_t position = 0;
  std::size_t calls = 0;
  int operator()() {
    ++calls;
    return position < bytes->size() ? (*bytes)[position++] : -1;
  }
};

}  // namespace tulvo::stream_bytes
