// compressFile, extractOrCompareFile, skipFile and their progress output.
#include "frontend/file_flow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "common/byte_io.h"
#include "frontend/run_status.h"
#include "common/tracked_array.h"
#include "common/segment_kind.h"
#include "transforms/segment_writer.h"

namespace tulvo {

namespace {

// Streams that carry whole files get large buffers: at level 0 the cost per byte is otherwise
// dominated by system calls on 4 KiB blocks.
constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;

void useLargeBuffer(std::FILE* stream) { std::setvbuf(stream, nullptr, _IOFBF, kStreamBuffer); }

void reportError(const char* name, int error) {
  std::fprintf(stderr, "%s: %s\n", name, std::strerror(error != 0 ? error : EIO));
}

// The byte source of the extraction reader. Once the body has been read further past its end
// than a complete body needs, it yields -1, which the reader always turns into progress, so a
// damaged body cannot keep it reading headers forever.
struct BodySource {
  ArithmeticCoder& coder;
  std::int32_t operator()() { return coder.truncated() ? -1 : coder.decompressByte(); }
};

// The file's listed bytes ran past the end of the body: nothing after this point can be decoded.
[[noreturn]] void endTruncated(const char* path) {
  std::printf("failed\n");
  std::fflush(stdout);
  std::fprintf(stderr, "%s: archive truncated\n", path);
  fatalError();
}

// Every file's data ends where its last segment ends; a reader left inside a segment means the
// framing of the body is not the one that was written.
void checkFileBoundary(const char* path) {
  if (extractionReader().betweenSegments()) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: archive damaged (its data does not end with the file)\n", path);
  fatalError();
}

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

// Creates path for writing, failing when anything already stands there, a link included (even
// one that leads nowhere): an extraction never writes through a link into another place.
std::FILE* createNewFile(const char* path) {
  const int descriptor = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (descriptor < 0) return nullptr;
  std::FILE* stream = ::fdopen(descriptor, "wb");
  if (stream == nullptr) ::close(descriptor);
  return stream;
}

// Level 0 codes every byte raw, so a verified segment stream goes to the archive in blocks: the
// same bytes and the same progress counters (offset is a multiple of 4096, so a counter can only
// fall on the first byte of each 4096-byte block).
void copySegmentStream(std::FILE* segments, std::FILE* archive, std::int64_t offset) {
  char block[4096];
  std::int64_t j = 0;
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, segments)) > 0; j += static_cast<std::int64_t>(got)) {
    showProgress(offset + j);
    std::fwrite(block, 1, got, archive);
  }
}

}  // namespace

std::int64_t chunkSizeForLevel(std::int32_t level) {
  const std::int64_t size = std::int64_t{1} << (22 + level);
  return size < kLargestChunk ? size : kLargestChunk;
}

SegmentReader& extractionReader() {
  static SegmentReader reader;
  return reader;
}

void resetExtractionReader() { extractionReader() = SegmentReader(); }

void showProgress(std::int64_t count) {
  if (count > 0 && (count & 4095) == 0) {
    std::printf("%12" PRId64 "\b\b\b\b\b\b\b\b\b\b\b\b", count);
    std::fflush(stdout);
  }
}

bool makeDirectory(const char* path) { return ::mkdir(path, 0777) == 0; }

void compressFile(const char* name, std::int64_t size, ArithmeticCoder& coder, std::FILE* archive,
                  SegmentStreamWriter writer) {
  std::FILE* input = std::fopen(name, "rb");
  if (input == nullptr) {
    std::fflush(stdout);
    reportError(name, errno);
    fatalError();
  }
  useLargeBuffer(input);
  const std::int64_t start = static_cast<std::int64_t>(ftello(archive));
  std::printf("%s %" PRId64 " -> ", name, size);

  // The file may have changed since it was listed. Chunks that lie within what is on disk now go
  // through the transforms; the rest is coded plain, with zeros for the missing bytes.
  std::int64_t present = -1;
  if (fseeko(input, 0, SEEK_END) == 0) present = static_cast<std::int64_t>(ftello(input));
  std::rewind(input);
  bool padded = false;

  const std::int64_t chunkSize = chunkSizeForLevel(modelState.level);
  std::int64_t offset = 0;
  for (std::int64_t remaining = size; remaining > 0; remaining -= chunkSize, offset += chunkSize) {
    // 0 < n <= kLargestChunk < 2^31.
    const std::int32_t n = static_cast<std::int32_t>(remaining < chunkSize ? remaining : chunkSize);
    const std::int64_t pos = static_cast<std::int64_t>(ftello(input));
    bool passed = false;
    if (pos >= 0 && pos + n <= present) {
      std::FILE* segments = std::tmpfile();
      if (segments == nullptr) {
        std::fflush(stdout);
        reportError("tmpfile", errno);
        fatalError();
      }
      useLargeBuffer(segments);
      writer(input, segments, n);
      std::rewind(segments);
      coder.setAlternateInput(segments);
      fseeko(input, static_cast<off_t>(pos), SEEK_SET);

      SegmentReader verifier;
      auto source = [&coder]() -> std::int32_t { return coder.decompressByte(); };
      BlockReader chunk(input);
      std::int32_t i = 0;
      std::int32_t c = 0;
      std::int32_t d = 0;
      // An input that ends early (it shrank or failed while being read) leaves both the writer
      // and the reader short, and both sides then read -1: a chunk whose input ran out never
      // passes, or its body would carry fewer bytes than listed.
      for (; i < n; ++i) {
        d = verifier.nextByte(source);
        c = chunk.next();
        if (d != c || c < 0) break;
      }
      passed = i == n && readByte(segments) == EOF && std::ferror(segments) == 0;
      // The block reader reads ahead; the next chunk starts right after this one.
      fseeko(input, static_cast<off_t>(pos + n), SEEK_SET);
      if (passed) {
        std::rewind(segments);
        if (modelState.level == 0) {
          copySegmentStream(segments, archive, offset);
        } else {
          std::int64_t j = 0;
          for (int b; (b = readByte(segments)) != EOF; ++j) {
            showProgress(offset + j);
            coder.compressByte(b);
          }
        }
      } else {
        std::printf("Transform fails at %" PRId64 ", input=%d decoded=%d, skipping...\n", offset + i, c, d);
      }
      coder.setAlternateInput(nullptr);
      std::fclose(segments);
    }
    if (!passed) {
      // One plain segment: kind 0, the length big-endian, the chunk's bytes.
      coder.compressByte(kPlain);
      coder.compressByte(n >> 24);
      coder.compressByte(n >> 16);
      coder.compressByte(n >> 8);
      coder.compressByte(n);
      if (pos >= 0) fseeko(input, static_cast<off_t>(pos), SEEK_SET);
      for (std::int32_t j = 0; j < n; ++j) {
        showProgress(offset + j);
        int c = readByte(input);
        if (c < 0) {
          c = 0;
          padded = true;
        }
        coder.compressByte(c);
      }
    }
  }
  // Bytes missing from a chunk were archived as zeros: say how long the file is now, since it
  // may have shrunk while it was being read.
  if (padded && fseeko(input, 0, SEEK_END) == 0) present = static_cast<std::int64_t>(ftello(input));
  std::fclose(input);
  std::printf("%-12" PRId64 "\n", static_cast<std::int64_t>(ftello(archive)) - start);
  if (present >= 0 && present < size) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: file shrank to %" PRId64 " bytes since it was listed with %" PRId64 "; the missing bytes are archived as zeros\n",
                 name, present, size);
    runStatus.noteFailure();
  } else if (padded) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: file could not be read in full; the bytes not read are archived as zeros\n", name);
    runStatus.noteFailure();
  } else if (present > size) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: file grew to %" PRId64 " bytes since it was listed with %" PRId64 "; only the listed bytes are archived\n",
                 name, present, size);
  }
}

void extractOrCompareFile(const char* path, std::int64_t size, ArithmeticCoder& coder) {
  SegmentReader& reader = extractionReader();
  BodySource source{coder};
  // Only a regular file can be compared: a directory would read as empty (an empty file found
  // "identical") and a pipe would block. Such a path can be neither compared nor written.
  struct stat info;
  if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: exists and is not a regular file\n", path);
    skipFile(path, size, coder);
    return;
  }
  std::FILE* existing = std::fopen(path, "rb");
  if (existing != nullptr) {
    useLargeBuffer(existing);
    std::printf("Comparing %s %" PRId64 " -> ", path, size);
    bool differ = false;
    for (std::int64_t i = 0; i < size; ++i) {
      showProgress(i);
      int f = -1;
      if (!differ) f = readByte(existing);
      const std::int32_t a = reader.nextByte(source);
      if (coder.truncated()) {
        std::fclose(existing);
        endTruncated(path);
      }
      if (f != a && !differ) {
        std::printf("differ at %" PRId64 ": file=%d archive=%d\n", i, f, a);
        differ = true;
      }
    }
    if (!differ) {
      if (readByte(existing) == EOF) {
        std::printf("identical   \n");
      } else {
        std::printf("file is longer\n");
        runStatus.noteFailure();
      }
    } else {
      runStatus.noteFailure();
    }
    std::fclose(existing);
    if (size > 0) checkFileBoundary(path);
    return;
  }

  // Only a path that does not exist is extracted: a file that exists but cannot be read is not
  // overwritten.
  if (errno != ENOENT && errno != ENOTDIR) {
    std::fflush(stdout);
    reportError(path, errno);
    skipFile(path, size, coder);
    return;
  }
  std::FILE* output = createNewFile(path);
  if (output == nullptr && errno != EEXIST) {
    TrackedString prefix(path);
    char* text = prefix.data();
    for (std::int32_t k = 0; text[k] != '\0'; ++k) {
      if (text[k] != '/' && text[k] != '\\') continue;
      const char separator = text[k];
      text[k] = '\0';
      if (makeDirectory(text)) std::printf("Created directory %s\n", text);
      text[k] = separator;
    }
    output = createNewFile(path);
  }
  if (output == nullptr) {
    std::fflush(stdout);
    reportError(path, errno);
    skipFile(path, size, coder);
    return;
  }
  useLargeBuffer(output);
  std::printf("Extracting %s %" PRId64 " -> ", path, size);
  errno = 0;  // so that a failed write below leaves its own reason
  for (std::int64_t i = 0; i < size; ++i) {
    showProgress(i);
    const std::int32_t a = reader.nextByte(source);
    if (coder.truncated()) {
      std::fclose(output);
      endTruncated(path);
    }
    writeByte(output, a);
  }
  int writeError = 0;
  if (std::ferror(output) != 0) writeError = errno != 0 ? errno : EIO;
  if (std::fclose(output) != 0 && writeError == 0) writeError = errno != 0 ? errno : EIO;
  if (writeError != 0) {
    // A partly written file would pass for the archived one in a later run; it goes.
    std::remove(path);
    std::printf("failed\n");
    std::fflush(stdout);
    reportError(path, writeError);
    runStatus.noteFailure();
  } else {
    std::printf("done        \n");
  }
  if (size > 0) checkFileBoundary(path);
}

void skipFile(const char* path, std::int64_t size, ArithmeticCoder& coder) {
  SegmentReader& reader = extractionReader();
  BodySource source{coder};
  std::printf("Skipping %s %" PRId64 " -> ", path, size);
  for (std::int64_t i = 0; i < size; ++i) {
    showProgress(i);
    reader.nextByte(source);
    if (coder.truncated()) endTruncated(path);
  }
  std::printf("not extracted\n");
  runStatus.noteFailure();
  if (size > 0) checkFileBoundary(path);
}

}  // namespace tulvo
