// PipedArchive: a counting, checksumming stream over standard output.
#include "frontend/piped_archive.h"

#include <unistd.h>

#include <cerrno>

#include "common/fatal_error.h"
#include "frontend/error_report.h"
#include "frontend/stream_buffer.h"

namespace tulvo {

namespace {

ssize_t writeSink(void* cookie, const char* bytes, std::size_t size) {
  auto* sink = static_cast<PipedArchive::Sink*>(cookie);
  std::size_t done = 0;
  // A pipe may take less than offered: if 4096 of 10000 bytes go out, the next pass offers the
  // other 5904; an interrupted call took none and is repeated.
  while (done < size) {
    const ssize_t wrote = ::write(STDOUT_FILENO, bytes + done, size - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // After a failure, done still holds what went out, so checksum and position cover just those
  // bytes.
  if (sink->summing) sink->body.update(reinterpret_cast<const std::uint8_t*>(bytes), done);
  sink->position += static_cast<std::int64_t>(done);
  return done == size ? static_cast<ssize_t>(done) : -1;
}

// Only the position can be asked for (ftello): a pipe has no other.
int seekSink(void* cookie, off64_t* offset, int whence) {
  auto* sink = static_cast<PipedArchive::Sink*>(cookie);
  // At position 100, SEEK_CUR by 0 and SEEK_SET to 100 both give 100; SEEK_SET to 0 fails.
  if ((whence == SEEK_CUR && *offset == 0) || (whence == SEEK_SET && *offset == sink->position)) {
    *offset = sink->position;
    return 0;
  }
  errno = ESPIPE;
  return -1;
}

}  // namespace

void PipedArchive::refuseTerminal() {
  if (::isatty(STDOUT_FILENO) == 0) return;
  std::fflush(stdout);
  std::fprintf(stderr, "-: standard output is a terminal; an archive is not written to it (redirect or pipe it)\n");
  fatalError();
}

PipedArchive::PipedArchive() {
  refuseTerminal();
  cookie_io_functions_t functions{};
  functions.write = writeSink;
  functions.seek = seekSink;
  stream_ = ::fopencookie(&sink_, "w", functions);
  if (stream_ == nullptr) {
    reportError(kName, errno);
    fatalError();
  }
  useLargeBuffer(stream_);
}

PipedArchive::~PipedArchive() {
  // Closing flushes through writeSink into sink_, which still exists because members are destroyed
  // after this body.
  if (stream_ != nullptr) std::fclose(stream_);
}

void PipedArchive::beginBody() {
  // Bytes buffered before the body must leave first, or they would enter its checksum.
  std::fflush(stream_);
  sink_.body.reset();
  sink_.summing = true;
}

std::uint64_t PipedArchive::endBody() {
  // The body's last buffered bytes must reach writeSink while summing is set, or the digest would
  // lack them.
  std::fflush(stream_);
  sink_.summing = false;
  return sink_.body.digest();
}

void PipedArchive::checkWritten() {
  // Nothing is flushed here, so bytes still buffered are not judged until finish().
  if (std::ferror(stream_) != 0) {
    reportError(kName, errno);
    fatalError();
  }
}

void PipedArchive::finish() {
  const bool flushed = std::fflush(stream_) == 0;
  // The error flag also catches an earlier failed write when this flush succeeds.
  if (!flushed || std::ferror(stream_) != 0) {
    reportError(kName, errno);
    fatalError();
  }
}

}  // namespace tulvo
