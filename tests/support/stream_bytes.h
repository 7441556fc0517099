// Byte vectors to and from temporary C streams, for suites that drive stream-based code
// (the segment writer, the executable transform, the coder) from bytes built in memory.
#pragma once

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

}  // namespace tulvo::stream_bytes
