// InputSpool: standard input into an unnamed temporary file.
#include "frontend/input_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fatal_error.h"
#include "frontend/signal_watch.h"
#include "frontend/stream_buffer.h"
#include "frontend/unnamed_temporary.h"

namespace tulvo {

namespace {

// An error of 0 is shown as EIO, so the message carries a reason even when errno was left unset.
[[noreturn]] void spoolFailed(const char* reason, int error) {
  std::fflush(stdout);
  std::fprintf(stderr, "standard input: %s (%s)\n", reason, std::strerror(error != 0 ? error : EIO));
  fatalError();
}

}  // namespace

InputSpool::InputSpool(const char* what) {
  if (::isatty(STDIN_FILENO) != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "-: standard input is a terminal; pipe %s in\n", what);
    fatalError();
  }
  stream_ = createUnnamedTemporary();
  if (stream_ == nullptr) spoolFailed("cannot create a temporary file to spool it in", errno);
  useLargeBuffer(stream_);
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
    // Checked before the result of the read is judged: a signal makes a blocked read return -1
    // with EINTR, and the retry below would otherwise wait for input again.
    endRunIfInterrupted("standard input");
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      spoolFailed("cannot read it", errno);
    }
    if (std::fwrite(block, 1, static_cast<std::size_t>(got), stream_) != static_cast<std::size_t>(got)) {
      spoolFailed("cannot spool it in the temporary directory", errno);
    }
    size_ += got;
  }
  // A full disk may show only here, when the last buffered bytes are written out. The flush also
  // matters to path_: a second open of the file sees only what has left this stream's buffer.
  if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) spoolFailed("cannot spool it in the temporary directory", errno);
  std::rewind(stream_);
  // Descriptor 5 gives "/proc/self/fd/5"; with ten digits the text takes 25 bytes, its end
  // included.
  std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", ::fileno(stream_));
}

InputSpool::~InputSpool() {
  if (stream_ != nullptr) std::fclose(stream_);
}

// Clearing stream_ keeps the destructor from closing what the caller now owns; path_ then works
// only until the caller closes it.
std::FILE* InputSpool::release() {
  std::FILE* stream = stream_;
  stream_ = nullptr;
  return stream;
}

}  // namespace tulvo
