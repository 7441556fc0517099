// InputSpool: standard input copied whole into an unnamed temporary file, so that it can be read
// as a regular file of known size: a file to archive given as "-" (the header needs its size
// before the body starts) or an archive read from a pipe (its trailer is checked before any file
// is written, which takes reading it to its end first).
//
// Reads: standard input to its end. Gives: the spool as a stream positioned at its start, its
// size, and a path that opens it again (/proc/self/fd/N, valid while the spool lives).
//
// Easy to get wrong: the spool is unlinked as soon as it is made, so no run, however it ends
// (a signal, a kill), leaves it behind; it lives only through the open descriptor. A terminal on
// standard input is refused: nothing is piped in, and reading would wait for typing.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tulvo {

class InputSpool {
 public:
  // Spools standard input; what ("the data", "the archive") is what the message about a terminal
  // asks the user to pipe in. A terminal, a read or a spool that fails, or a signal ends the run.
  explicit InputSpool(const char* what);
  ~InputSpool();
  InputSpool(const InputSpool&) = delete;
  InputSpool& operator=(const InputSpool&) = delete;

  // The spool, at its start; owned by the spool unless release() hands it over.
  std::FILE* stream() const { return stream_; }
  // Gives the stream to the caller, who closes it.
  std::FILE* release();
  std::int64_t size() const { return size_; }
  const char* path() const { return path_; }

 private:
  std::FILE* stream_ = nullptr;
  std::int64_t size_ = 0;
  char path_[40] = "";
};

}  // namespace tulvo
