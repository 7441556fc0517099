// PipedArchive: a new archive written to standard output (the archive name "-"), which cannot be
// read back, seeked or renamed.
//
// Gives a stream that writes through to standard output and counts every byte (ftello works on
// it: the position is the count) and, from beginBody() on, checksums what it writes, so the body's
// checksum is known when the body ends without reading it back. Everything else about the
// archive is written as to a file.
//
// Easy to get wrong: a terminal on standard output is refused before anything is written, and
// the stream's own buffer must be flushed before bodyChecksum() is read, since only bytes that
// reached the write function are counted and checksummed.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/checksum.h"

namespace tulvo {

class PipedArchive {
 public:
  // The name the archive goes by in messages.
  static constexpr const char* kName = "standard output";

  // Ends the run when standard output is a terminal (called before anything is read, and by the
  // constructor).
  static void refuseTerminal();
  // Ends the run when standard output is a terminal or the stream cannot be made.
  PipedArchive();
  ~PipedArchive();
  PipedArchive(const PipedArchive&) = delete;
  PipedArchive& operator=(const PipedArchive&) = delete;

  std::FILE* stream() { return stream_; }
  // Bytes from the next one written on are the body's (flushes what the stream holds first).
  void beginBody();
  // The checksum of the body so far (flushes first) and ends it: later bytes are the trailer's.
  std::uint64_t endBody();
  // Ends the run when a write has failed.
  void checkWritten();
  // Flushes the stream; ends the run when anything did not reach standard output.
  void finish();

  // What the stream's functions reach (public for them only).
  struct Sink {
    std::int64_t position = 0;
    bool summing = false;
    Checksum64 body;
  };

 private:
  Sink sink_;
  std::FILE* stream_ = nullptr;
};

}  // namespace tulvo
