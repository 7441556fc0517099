// FileCompressor, FileExtractor and their per-file lines.
#include "frontend/file_flow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/byte_io.h"
#include "common/segment_kind.h"
#include "frontend/error_report.h"
#include "frontend/quoted_name.h"
#include "frontend/signal_watch.h"
#include "frontend/stream_buffer.h"
#include "frontend/unnamed_temporary.h"

namespace tulvo {

namespace {

// The byte source of the extraction reader over the level's body reader (RawDecoder or
// ArithmeticDecoder). Once the body has been read further past its end than a complete body
// needs, it yields -1, which the reader always turns into progress, so a damaged body cannot keep
// it reading headers forever.
template <class Decoder>
struct BodySource {
  Decoder& decoder;
  std::int32_t operator()() { return decoder.truncated() ? -1 : decoder.decodeByte(); }
};

// Bytes gathered for a checksum: updating it once per byte would cost more than the rest of
// level 0.
class ChecksumBuffer {
 public:
  // Bytes go to checksum and, when given, to a second one (the run's contents checksum).
  explicit ChecksumBuffer(Checksum64& checksum, Checksum64* also = nullptr) : checksum_(checksum), also_(also) {}
  ~ChecksumBuffer() { flush(); }
  ChecksumBuffer(const ChecksumBuffer&) = delete;
  ChecksumBuffer& operator=(const ChecksumBuffer&) = delete;

  void add(std::int32_t byte) {
    bytes_[count_++] = static_cast<std::uint8_t>(byte);
    if (count_ == sizeof bytes_) flush();
  }
  void flush() {
    checksum_.update(bytes_, count_);
    if (also_ != nullptr) also_->update(bytes_, count_);
    count_ = 0;
  }

 private:
  Checksum64& checksum_;
  Checksum64* also_;
  std::size_t count_ = 0;
  std::uint8_t bytes_[4096];
};

// Sequential reads of a stream through a block of its own: the verification compares every byte
// of a chunk, and the stream's own single-byte reads cost more than the comparison. Reads ahead
// of what it returns, so the stream's position is not the reader's.
class BlockReader {
 public:
  explicit BlockReader(std::FILE* stream) : stream_(stream) {}
  std::int32_t next() {
    if (position_ == length_) {
      length_ = std::fread(block_, 1, sizeof block_, stream_);
      position_ = 0;
      if (length_ == 0) return -1;
    }
    return block_[position_++];
  }

 private:
  std::FILE* stream_;
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  unsigned char block_[65536];
};

// The bytes of a file that extraction writes or compares: all it lists, or for a file that shrank
// while it was archived only those it had (the body carries zeros for the rest).
std::int64_t keptBytes(std::int64_t size, const FileRecord* record) {
  return record != nullptr && record->shrank() ? record->realLength : size;
}

// Level 0 codes every byte raw, so a verified segment stream goes to the archive in blocks: the
// same bytes and the same progress counters (offset is a multiple of 4096, so a counter can only
// fall on the first byte of each 4096-byte block). check() runs after every block.
template <class Check>
void codeVerifiedStream(ProgressDisplay& progress, std::FILE* segments, RawEncoder& encoder, std::int64_t offset, Check check) {
  static_assert(ProgressDisplay::kCounterStep == 4096, "one counter can fall in each block");
  char block[4096];
  std::int64_t j = 0;
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, segments)) > 0; j += static_cast<std::int64_t>(got)) {
    progress.update(offset + j);
    encoder.encodeBlock(block, got);
    check();
  }
}

// Levels 1 to 9 code a verified segment stream byte by byte, bit by bit, and check() runs every
// 4096 bytes.
template <class Encoder, class Check>
void codeVerifiedStream(ProgressDisplay& progress, std::FILE* segments, Encoder& encoder, std::int64_t offset, Check check) {
  std::int64_t j = 0;
  for (int b; (b = readByte(segments)) != EOF; ++j) {
    progress.update(offset + j);
    if ((j & 4095) == 4095) check();
    encoder.encodeByte(b);
  }
}

}  // namespace

std::int64_t chunkSizeForLevel(std::int32_t level) {
  const std::int64_t size = std::int64_t{1} << (22 + level);
  return size < kLargestChunk ? size : kLargestChunk;
}

// --- Compression -------------------------------------------------------------------------------

FileCompressor::FileCompressor(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, BodyEncoder& encoder,
                               std::FILE* archive, const char* archiveName, SegmentStreamWriter writer)
    : meter_(meter),
      status_(status),
      progress_(progress),
      encoder_(encoder),
      archive_(archive),
      archiveName_(archiveName),
      writer_(writer) {}

void FileCompressor::checkArchive() {
  if (interruptSignal() != 0) {
    progress_.endLine("failed");
    endRunIfInterrupted(archiveName_);
  }
  if (std::ferror(archive_) == 0) return;
  const int error = errno;  // of the write that failed: the archive's stream was written last
  progress_.endLine("failed");
  reportError(archiveName_, error);
  fatalError();
}

void FileCompressor::compressFile(const char* name, const char* storedName, std::int64_t size, FileRecord& record) {
  checksum_.reset();
  record = FileRecord{};
  const std::int64_t start = static_cast<std::int64_t>(ftello(archive_));
  progress_.beginLine("", storedName, size);
  std::FILE* input = std::fopen(name, "rb");
  struct stat info;
  if (input == nullptr || ::fstat(::fileno(input), &info) != 0) {
    // It was listed, so its size is in the header and its bytes must be in the body; extraction
    // knows from the trailer that they stand for nothing.
    const int error = errno;
    if (input != nullptr) std::fclose(input);
    codeMissingFile(size);
    checkArchive();
    endWithCodedSize(start);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s; not archived (its %" PRId64 " listed bytes are archived as zeros)\n", QuotedName(name).c_str(),
                 std::strerror(error != 0 ? error : EIO), size);
    record.checksum = checksum_.digest();
    record.flags = FileRecord::kNotArchived;
    status_.noteFailure();
    return;
  }
  record.mode = static_cast<std::uint32_t>(info.st_mode) & 07777u;
  record.uid = static_cast<std::uint32_t>(info.st_uid);
  record.gid = static_cast<std::uint32_t>(info.st_gid);
  record.mtimeSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  record.mtimeNanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  useLargeBuffer(input);

  // The file may have changed since it was listed. Chunks that lie within what is on disk now go
  // through the transforms; the rest is coded plain, with zeros for the missing bytes.
  std::int64_t present = -1;
  if (fseeko(input, 0, SEEK_END) == 0) present = static_cast<std::int64_t>(ftello(input));
  std::rewind(input);
  std::int64_t firstMissing = -1;  // file offset of the first byte coded as a zero for want of input

  const std::int64_t chunkSize = chunkSizeForLevel(encoder_.level());
  std::int64_t offset = 0;
  for (std::int64_t remaining = size; remaining > 0; remaining -= chunkSize, offset += chunkSize) {
    // 0 < n <= kLargestChunk < 2^31.
    const std::int32_t n = static_cast<std::int32_t>(remaining < chunkSize ? remaining : chunkSize);
    const std::int64_t pos = static_cast<std::int64_t>(ftello(input));
    const bool coded = pos >= 0 && pos + n <= present && codeTransformedChunk(input, n, offset, pos);
    if (coded) continue;
    const std::int64_t missing = codePlainChunk(input, n, offset, pos);
    if (firstMissing < 0) firstMissing = missing;
  }
  const bool padded = firstMissing >= 0;
  // Bytes missing from a chunk were archived as zeros: say how long the file is now, since it
  // may have shrunk while it was being read.
  if (padded && fseeko(input, 0, SEEK_END) == 0) present = static_cast<std::int64_t>(ftello(input));
  std::fclose(input);
  checkArchive();
  endWithCodedSize(start);
  record.checksum = checksum_.digest();
  // A file that ended early is archived with its listed size, but extraction writes only what it
  // had: the bytes before the first zero that stands for a missing one.
  if (padded && present >= 0 && present < size) {
    record.flags = FileRecord::kShrank;
    record.realLength = firstMissing;
  }
  reportSizeChange(name, size, present, padded);
}

void FileCompressor::endWithCodedSize(std::int64_t start) {
  // Every byte of the file reaches the archive, and the models' notes about it come out, before
  // its line ends.
  encoder_.drain();
  char codedSize[32];
  std::snprintf(codedSize, sizeof codedSize, "%" PRId64, static_cast<std::int64_t>(ftello(archive_)) - start);
  progress_.endLine(codedSize);
}

void FileCompressor::codeMissingFile(std::int64_t size) {
  const std::int64_t chunkSize = chunkSizeForLevel(encoder_.level());
  std::int64_t offset = 0;
  for (std::int64_t remaining = size; remaining > 0; remaining -= chunkSize, offset += chunkSize) {
    codePlainChunk(nullptr, static_cast<std::int32_t>(remaining < chunkSize ? remaining : chunkSize), offset, -1);
  }
}

void FileCompressor::reportTemporaryFailure(const char* directory, int error) {
  if (temporaryFailureReported_) return;
  temporaryFailureReported_ = true;
  char text[4 * PATH_MAX + 128];  // a quoted name may be four times as long
  std::snprintf(text, sizeof text, "%s: %s; the chunk is coded without its transforms", QuotedName(directory).c_str(),
                std::strerror(error != 0 ? error : EIO));
  progress_.aside(stderr, text);
}

bool FileCompressor::codeTransformedChunk(std::FILE* input, std::int32_t n, std::int64_t offset, std::int64_t pos) {
  // Without a temporary file the transforms cannot be checked; the chunk is then coded plain,
  // which costs compression only.
  const char* directory = temporaryDirectory();
  std::FILE* segments = createUnnamedTemporary(directory);
  if (segments == nullptr) {
    reportTemporaryFailure(directory, errno);
    return false;
  }
  useLargeBuffer(segments);
  errno = 0;
  writer_(meter_, input, segments, n);
  if (std::fflush(segments) != 0 || std::ferror(segments) != 0) {
    // A full or limited temporary directory: what was written cannot be checked.
    reportTemporaryFailure(directory, errno);
    std::fclose(segments);
    return false;
  }
  std::rewind(segments);
  fseeko(input, static_cast<off_t>(pos), SEEK_SET);
  const bool passed = verifyChunk(segments, input, n, offset);
  // The verification reads ahead; the next chunk starts right after this one.
  fseeko(input, static_cast<off_t>(pos + n), SEEK_SET);
  if (passed) {
    std::rewind(segments);
    codeSegmentStream(segments, offset);
  }
  std::fclose(segments);
  return passed;
}

bool FileCompressor::verifyChunk(std::FILE* segments, std::FILE* input, std::int32_t n, std::int64_t offset) {
  // The chunk's bytes join the checksum as they are compared; a chunk that fails is coded again
  // from the input, so the checksum goes back to where it was.
  chunkStart_ = checksum_;
  contentsChunkStart_ = contents_;
  ChecksumBuffer hashed(checksum_, &contents_);
  SegmentReader verifier;
  auto source = [segments]() -> std::int32_t { return readByte(segments); };
  BlockReader chunk(input);
  std::int32_t i = 0;
  std::int32_t c = 0;
  std::int32_t d = 0;
  // An input that ends early (it shrank or failed while being read) leaves both the writer and
  // the reader short, and both sides then read -1: a chunk whose input ran out never passes, or
  // its body would carry fewer bytes than listed.
  for (; i < n; ++i) {
    d = verifier.nextByte(source);
    c = chunk.next();
    if (d != c || c < 0) break;
    hashed.add(c);
  }
  const bool passed = i == n && readByte(segments) == EOF && std::ferror(segments) == 0;
  hashed.flush();
  if (!passed) {
    checksum_ = chunkStart_;
    contents_ = contentsChunkStart_;
    char failure[128];
    std::snprintf(failure, sizeof failure, "Transform fails at %" PRId64 ", input=%d decoded=%d, skipping...", offset + i, c, d);
    progress_.aside(stderr, failure);
  }
  return passed;
}

void FileCompressor::codeSegmentStream(std::FILE* segments, std::int64_t offset) {
  const auto check = [this] { checkArchive(); };
  encoder_.visit([&](auto& encoder) { codeVerifiedStream(progress_, segments, encoder, offset, check); });
}

std::int64_t FileCompressor::codePlainChunk(std::FILE* input, std::int32_t n, std::int64_t offset, std::int64_t pos) {
  std::uint8_t header[kSegmentHeaderBytes];
  encodeSegmentHeader(header, kPlain, n);
  if (input != nullptr && pos >= 0) fseeko(input, static_cast<off_t>(pos), SEEK_SET);
  ChecksumBuffer hashed(checksum_, &contents_);
  // The writer is chosen once for the chunk; the loop runs without asking.
  return encoder_.visit([&](auto& encoder) {
    for (const std::uint8_t b : header) encoder.encodeByte(b);
    std::int64_t firstMissing = -1;
    for (std::int32_t j = 0; j < n; ++j) {
      progress_.update(offset + j);
      if ((j & 4095) == 4095) checkArchive();
      int c = input != nullptr ? readByte(input) : -1;
      if (c < 0) {
        c = 0;
        if (firstMissing < 0) firstMissing = offset + j;
      }
      hashed.add(c);
      encoder.encodeByte(c);
    }
    return firstMissing;
  });
}

void FileCompressor::reportSizeChange(const char* name, std::int64_t size, std::int64_t present, bool padded) {
  if (present >= 0 && present < size) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: file shrank to %" PRId64 " bytes since it was listed with %" PRId64 "; the missing bytes are archived as zeros\n",
                 QuotedName(name).c_str(), present, size);
    status_.noteFailure();
  } else if (padded) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: file could not be read in full; the bytes not read are archived as zeros\n", QuotedName(name).c_str());
    status_.noteFailure();
  } else if (present > size) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: file grew to %" PRId64 " bytes since it was listed with %" PRId64 "; only the listed bytes are archived\n",
                 QuotedName(name).c_str(), present, size);
    status_.noteFailure();
  }
}

// --- Extraction and comparison -----------------------------------------------------------------

FileExtractor::FileExtractor(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, BodyDecoder& decoder,
                             OutputTree* tree)
    : meter_(meter), status_(status), progress_(progress), decoder_(decoder), tree_(tree) {}

void FileExtractor::endRun(const char* path, OpenOutput open, const char* reason) {
  if (open.stream != nullptr) std::fclose(open.stream);
  progress_.endLine("failed");
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", QuotedName(path).c_str(), reason);
  fatalError();
}

template <class Consume>
void FileExtractor::decodeFile(const char* path, std::int64_t size, const FileRecord* record, OpenOutput open,
                               Consume consume) {
  Checksum64 checksum;
  // The reader is chosen once for the file; the loop runs without asking.
  decoder_.visit([&](auto& decoder) {
    BodySource<std::remove_reference_t<decltype(decoder)>> source{decoder};
    ChecksumBuffer hashed(checksum, &contents_);
    for (std::int64_t i = 0; i < size; ++i) {
      progress_.update(i);
      if ((i & 4095) == 4095 && interruptSignal() != 0) {
        char reason[96];
        describeInterruption(interruptSignal(), reason, sizeof reason);
        endRun(path, open, reason);
      }
      const std::int32_t a = reader_.nextByte(source);
      if (decoder.truncated()) endRun(path, open, "archive truncated");
      hashed.add(a);
      consume(i, a);
    }
  });
  // Every file's data ends where its last segment ends; a reader left inside a segment means the
  // framing of the body is not the one that was written.
  if (size > 0 && !reader_.betweenSegments()) endRun(path, open, "archive damaged (its data does not end with the file)");
  if (record != nullptr && (checksum.digest() & record->checksumMask) != record->checksum) endRun(path, open, "checksum mismatch (archive damaged)");
}

bool FileExtractor::extractOrCompareFile(const char* storedName, const char* path, std::int64_t size, const FileRecord* record) {
  if (record != nullptr && (record->flags & FileRecord::kNotArchived) != 0) {
    dropFile(path, size, record, DropReason::kNotArchived);
    return false;
  }
  OutputTree::ResolvedPath resolved;
  OutputTree::Resolution resolution = tree_->resolveParent(storedName, false, resolved);
  bool missing = resolution == OutputTree::Resolution::kMissing;
  if (resolution == OutputTree::Resolution::kResolved) {
    // Only a regular file can be compared: a directory would read as empty (an empty file found
    // "identical") and a pipe would block. Such a path can be neither compared nor written, and
    // a link there is not followed. Replacing (--force), a link at the file's own name is
    // replaced by the file: the temporary is renamed over the link's directory entry, so nothing
    // is ever written through it; otherwise the file is skipped.
    struct stat info;
    if (::fstatat(resolved.parent.get(), resolved.leaf, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(info.st_mode) && !replaceExisting_) {
        reportLinkInPath(path);
        dropFile(path, size, record, DropReason::kNotWritten);
        return false;
      }
      if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: exists and is not a regular file\n", QuotedName(path).c_str());
        dropFile(path, size, record, DropReason::kNotWritten);
        return false;
      }
      // Replacing (--force), the file is written like a new one and renamed over the old one
      // once it is checked; otherwise it is compared.
      if (!replaceExisting_) {
        const int descriptor = ::openat(resolved.parent.get(), resolved.leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        std::FILE* existing = descriptor >= 0 ? ::fdopen(descriptor, "rb") : nullptr;
        if (existing != nullptr) {
          return compareFile(path, size, record, existing);
        }
        // Only a path that does not exist is extracted: a file that exists but cannot be read is
        // not overwritten.
        const int error = errno;
        if (descriptor >= 0) ::close(descriptor);
        if (error != ENOENT) {
          reportError(path, error);
          dropFile(path, size, record, DropReason::kNotWritten);
          return false;
        }
      }
    } else if (errno != ENOENT) {
      reportError(path, errno);
      dropFile(path, size, record, DropReason::kNotWritten);
      return false;
    }
  }
  if (missing) resolution = tree_->resolveParent(storedName, true, resolved);
  if (resolution == OutputTree::Resolution::kLinkInPath) {
    reportLinkInPath(path);
    dropFile(path, size, record, DropReason::kNotWritten);
    return false;
  }
  if (resolution != OutputTree::Resolution::kResolved) {
    reportError(path, resolved.error);
    dropFile(path, size, record, DropReason::kNotWritten);
    return false;
  }
  PendingFile output(meter_, static_cast<DirectoryHandle&&>(resolved.parent), resolved.leaf);
  if (const int error = output.create(); error != 0) {
    reportError(path, error);
    dropFile(path, size, record, DropReason::kNotWritten);
    return false;
  }
  return writeNewFile(path, size, record, output);
}

void FileExtractor::reportLinkInPath(const char* path) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: a symbolic link stands in its path, skipping\n", QuotedName(path).c_str());
}

bool FileExtractor::compareFile(const char* path, std::int64_t size, const FileRecord* record, std::FILE* existing) {
  useLargeBuffer(existing);
  progress_.beginLine("Comparing ", path, size);
  // The verdict waits for the checksum: a difference found in a damaged archive is the
  // archive's, not the file's.
  bool differ = false;
  std::int64_t differAt = 0;
  int fileByte = 0;
  std::int32_t archiveByte = 0;
  const std::int64_t kept = keptBytes(size, record);
  decodeFile(path, size, record, OpenOutput{existing}, [&](std::int64_t i, std::int32_t a) {
    if (differ || i >= kept) return;
    const int f = readByte(existing);
    if (f != a) {
      differ = true;
      differAt = i;
      fileByte = f;
      archiveByte = a;
    }
  });
  bool holds = false;
  if (differ) {
    char difference[96];
    std::snprintf(difference, sizeof difference, "differ at %" PRId64 ": file=%d archive=%d", differAt, fileByte, archiveByte);
    progress_.endLine(difference);
    status_.noteFailure();
  } else if (readByte(existing) == EOF) {
    progress_.endLine("identical");
    holds = record == nullptr || !record->shrank();
  } else {
    progress_.endLine("file is longer");
    status_.noteFailure();
  }
  std::fclose(existing);
  reportShrunk(path, size, record);
  return holds;
}

bool FileExtractor::writeNewFile(const char* path, std::int64_t size, const FileRecord* record, PendingFile& pending) {
  std::FILE* output = pending.stream();
  useLargeBuffer(output);
  progress_.beginLine("Extracting ", path, size);
  errno = 0;  // so that a failed write below leaves its own reason
  const std::int64_t kept = keptBytes(size, record);
  decodeFile(path, size, record, OpenOutput{}, [output, kept](std::int64_t i, std::int32_t a) {
    if (i < kept) writeByte(output, a);
  });
  int writeError = 0;
  if (std::fflush(output) != 0 || std::ferror(output) != 0) writeError = errno != 0 ? errno : EIO;
  if (writeError == 0 && record != nullptr) {
    // The file is complete and checked: it gets the archived permission bits (never set-id or
    // sticky bits) and modification time. Both through the open descriptor, so a path that
    // changed meanwhile is never touched; the time last, since writing the mode does not move it.
    // The owner first, as root only (ids as recorded; TreeRestorer-style name mapping is done
    // on the entries before decoding), since changing it may clear mode bits.
    const int descriptor = ::fileno(output);
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(record->mtimeSeconds), static_cast<long>(record->mtimeNanoseconds)}};
    if ((record->ownerKnown && ::geteuid() == 0 &&
         ::fchown(descriptor, static_cast<uid_t>(record->uid), static_cast<gid_t>(record->gid)) != 0) ||
        ::fchmod(descriptor, static_cast<mode_t>(record->mode & 0777u)) != 0 || ::futimens(descriptor, times) != 0) {
      writeError = errno != 0 ? errno : EIO;
    }
  }
  if (const int closeError = pending.close(); writeError == 0) writeError = closeError;
  // Only a complete, checked file takes its name, and never from something that appeared there
  // while it was being written.
  const int commitError = writeError == 0 ? pending.commit(replaceExisting_) : 0;
  if (writeError != 0 || commitError != 0) {
    pending.discard();
    progress_.endLine("failed");
    if (commitError == EEXIST) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: appeared while it was being extracted; left as it is\n", QuotedName(path).c_str());
    } else {
      reportError(path, writeError != 0 ? writeError : commitError);
    }
    status_.noteFailure();
    return false;
  }
  progress_.endLine(kept < size ? "shrank" : "done");
  reportShrunk(path, size, record);
  return kept == size;
}

void FileExtractor::dropFile(const char* path, std::int64_t size, const FileRecord* record, DropReason reason) {
  const bool notArchived = record != nullptr && (record->flags & FileRecord::kNotArchived) != 0;
  if (reason == DropReason::kNotSelected) {
    decodeFile(path, size, record, OpenOutput{}, [](std::int64_t, std::int32_t) {});
    progress_.countDone(size);
    return;
  }
  progress_.beginLine(reason == DropReason::kTest ? "Testing " : "Skipping ", path, size);
  decodeFile(path, size, record, OpenOutput{}, [](std::int64_t, std::int32_t) {});
  if (reason == DropReason::kTest && !notArchived) {
    if (record != nullptr && record->shrank()) {
      progress_.endLine("shrank");
      reportShrunk(path, size, record);
    } else {
      progress_.endLine("ok");
    }
    return;
  }
  progress_.endLine(reason == DropReason::kNotWritten ? "not extracted" : "not archived");
  if (reason == DropReason::kNotArchived) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: was not archived (it could not be read when the archive was made)\n", QuotedName(path).c_str());
  }
  status_.noteFailure();
}

void FileExtractor::reportShrunk(const char* path, std::int64_t size, const FileRecord* record) {
  if (record == nullptr || !record->shrank()) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: shrank from %" PRId64 " to %" PRId64 " bytes while it was archived\n", QuotedName(path).c_str(), size,
               record->realLength);
  status_.noteFailure();
}

}  // namespace tulvo

namespace tulvo {

void FileExtractor::writeFileTo(const char* name, std::int64_t size, const FileRecord* record, std::FILE* out,
                                const char* outName) {
  if (record != nullptr && (record->flags & FileRecord::kNotArchived) != 0) {
    dropFile(name, size, record, DropReason::kNotArchived);
    return;
  }
  // The file is decoded into a spool and written out only once it is checked: what reaches the
  // output is never a damaged file's beginning.
  std::FILE* spool = createUnnamedTemporary();
  if (spool == nullptr) {
    const int error = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: cannot create a temporary file to check it in (%s)\n", QuotedName(name).c_str(),
                 std::strerror(error));
    fatalError();
  }
  useLargeBuffer(spool);
  progress_.beginLine("Writing ", name, size);
  errno = 0;
  decodeFile(name, size, record, OpenOutput{spool}, [spool](std::int64_t, std::int32_t a) { writeByte(spool, a); });
  if (std::fflush(spool) != 0 || std::ferror(spool) != 0) {
    const int error = errno != 0 ? errno : EIO;
    std::fclose(spool);
    progress_.endLine("failed");
    std::fflush(stdout);
    std::fprintf(stderr, "%s: cannot spool it in the temporary directory (%s)\n", QuotedName(name).c_str(),
                 std::strerror(error));
    fatalError();
  }
  std::rewind(spool);
  char block[65536];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, spool)) > 0) {
    if (std::fwrite(block, 1, got, out) != got) break;
  }
  const bool written = std::ferror(spool) == 0 && std::fflush(out) == 0 && std::ferror(out) == 0;
  const int error = errno;
  std::fclose(spool);
  if (!written) {
    progress_.endLine("failed");
    reportError(outName, error);
    fatalError();
  }
  progress_.endLine("done");
}

}  // namespace tulvo
