// Header writing, reading and parsing, output directory and stored-name checks.
#include "frontend/archive_header.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "common/byte_io.h"
#include "common/checksum.h"
#include "frontend/archive_trailer.h"
#include "frontend/error_report.h"
#include "frontend/quoted_name.h"
#include "frontend/signal_watch.h"

namespace tulvo {

namespace {

// A header is never near this long; the text and its four zero bytes must fit a TrackedString.
constexpr std::int64_t kLongestHeader = (std::int64_t{1} << 31) - 64;
// The longest header read from an archive that is not a regular file (a pipe, a device), whose
// length cannot be known before it is read: 64 MiB, the header of about a million files with
// names of 60 bytes. A regular file's header is bounded by the file's length instead.
constexpr std::int64_t kLongestStreamedHeader = std::int64_t{64} << 20;
// Characters of one line kept by readHeaderLine; the rest of a longer line is read and dropped.
constexpr std::int32_t kLongestHeaderLine = std::int32_t{1} << 30;

[[noreturn]] void headerCorrupted(const char* archiveName, std::int64_t offset) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: header corrupted at %" PRId64 "\n", QuotedName(archiveName).c_str(), offset);
  fatalError();
}

// Digits of the largest size a header can hold (INT64_MAX has 19).
constexpr std::int32_t kLongestSize = 19;

// The size at the start of a file line: 1 to 19 decimal digits, directly followed by the TAB, of
// a value that fits 63 bits. That is all a writer of the format writes ("%ld"); anything else
// (blanks, a sign, no digits, more digits, other characters) cannot have been written and makes
// the line corrupted (returns -1). Reads stop at the first non-digit, so never past a zero byte.
std::int64_t parseSize(const char* text) {
  std::int64_t value = 0;
  std::int32_t digits = 0;
  for (; text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const std::int64_t digit = text[digits] - '0';
    if (digits == kLongestSize || value > (INT64_MAX - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  return digits > 0 && text[digits] == '\t' ? value : -1;
}

// The longest line of a header that a writer can produce: a stored name is part of a path the
// system could open, so shorter than PATH_MAX, after the size (up to 19 digits) and its TAB and
// before the CR; 64 bytes more leave room for CRs a writer might repeat. A longer line is
// corrupted as soon as it passes this length, so no line costs more memory than this.
constexpr std::int64_t kLongestLine = PATH_MAX + kLongestSize + 64;

// How much a header read from archive may hold: a regular file's length (the header cannot be
// longer than the file), else kLongestStreamedHeader; never more than kLongestHeader.
std::int64_t longestHeaderOf(std::FILE* archive) {
  struct stat info;
  const int descriptor = ::fileno(archive);
  std::int64_t longest = kLongestStreamedHeader;
  if (descriptor >= 0 && ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
    // What is left of the file from where the header starts.
    const off_t position = ftello(archive);
    longest = static_cast<std::int64_t>(info.st_size) - (position > 0 ? static_cast<std::int64_t>(position) : 0);
    if (longest < 0) longest = 0;
  }
  return longest < kLongestHeader ? longest : kLongestHeader;
}

[[noreturn]] void notAnArchive(const char* archiveName) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: not a %s file\n", QuotedName(archiveName).c_str(), kArchiveExtension);
  fatalError();
}

// Checks the first line (text[0..length), its LF excluded) and takes the level and the trailer
// marker from it. CRs are dropped as readHeaderLine drops them; a NUL ends the line's text.
void checkFirstLine(const char* archiveName, const char* text, std::int64_t length, ArchiveContents& contents) {
  // Only the first 8 + marker characters matter; the line is no longer than kLongestLine.
  char line[kLongestLine + 1];
  std::int64_t k = 0;
  for (std::int64_t i = 0; i < length; ++i) {
    if (text[i] != '\r') line[k++] = text[i];
  }
  line[k] = '\0';
  if (std::strncmp(line, kArchiveMagic, 7) != 0) notAnArchive(archiveName);
  // line[7] exists: the line holds at least the seven magic characters and its NUL.
  const std::uint32_t digit = static_cast<std::uint32_t>(static_cast<unsigned char>(line[7])) - '0';
  contents.level = digit <= 9 ? static_cast<std::int32_t>(digit) : 5;
  // Only the exact marker after the level digit promises a trailer; anything else there is text
  // a reader of the plain format skips, and so do we.
  contents.hasTrailer = line[7] != '\0' && std::strcmp(line + 8, kTrailerMarker) == 0;
}

}  // namespace

const char* readHeaderLine(std::FILE* stream, TrackedString& buffer) {
  std::int32_t k = 0;
  int c;
  for (;;) {
    c = readByte(stream);
    if (c == EOF || c == '\n' || c == 0x1A) break;
    // The buffer grows before every character is handled, a dropped CR included: its size is
    // counted by the memory meter, whose peak the summary line prints.
    if (k < kLongestHeaderLine && k >= buffer.size()) buffer.resize(2 * k + 1);
    if (c == '\r' || k >= kLongestHeaderLine) continue;
    buffer.data()[k++] = static_cast<char>(c);
  }
  if (k >= buffer.size()) buffer.resize(k + 1);
  buffer.data()[k] = '\0';
  return c == '\n' ? buffer.c_str() : nullptr;
}

std::uint64_t writeArchiveHeader(std::FILE* archive, std::int32_t level, const char* listText) {
  char firstLine[32];
  std::snprintf(firstLine, sizeof firstLine, "%s%d%s\r\n", kArchiveMagic, level, kTrailerMarker);
  const char end = 0x1A;
  std::fputs(firstLine, archive);
  std::fputs(listText, archive);
  writeByte(archive, end);
  Checksum64 checksum;
  checksum.update(firstLine, std::strlen(firstLine));
  checksum.update(listText, std::strlen(listText));
  checksum.update(&end, 1);
  return checksum.digest();
}

void readArchiveHeader(std::FILE* archive, const char* archiveName, ArchiveContents& contents) {
  // One pass, byte by byte, into headerText: a pipe or a device cannot be read twice, and no
  // more is read than the header may hold.
  const std::int64_t longest = longestHeaderOf(archive);
  TrackedString& header = contents.headerText;
  std::int64_t length = 0;     // bytes read and kept
  std::int64_t lineStart = 0;  // offset of the first byte of the current line
  std::int64_t fileLines = 0;  // LFs after the first line's
  bool firstLineRead = false;
  bool ended = false;          // the 0x1A was read
  for (;;) {
    // A volatile load per byte: a header that arrives slowly (a pipe) still ends at a signal.
    endRunIfInterrupted(archiveName);
    const int c = readByte(archive);
    if (c == EOF) break;
    if (length == longest) headerCorrupted(archiveName, length);
    // Room for the byte and the four zero bytes behind the text; never more than the bound.
    if (length + 5 > header.size()) {
      const std::int64_t grown = header.size() < 2048 ? 4096 : 2 * static_cast<std::int64_t>(header.size());
      header.resize(static_cast<std::int32_t>(grown < longest + 4 ? grown : longest + 4));
    }
    header.data()[length++] = static_cast<char>(c);
    if (c == 0x1A) {
      ended = true;
      break;
    }
    if (c == '\n') {
      if (firstLineRead) {
        ++fileLines;
      } else {
        checkFirstLine(archiveName, header.data(), length - 1, contents);
        firstLineRead = true;
      }
      lineStart = length;
    } else if (length - lineStart > kLongestLine) {
      headerCorrupted(archiveName, length);
    }
  }
  if (!ended) {
    endRunIfInterrupted(archiveName);
    if (std::ferror(archive) != 0) {
      reportError(archiveName, errno);
      fatalError();
    }
  }
  if (!firstLineRead) notAnArchive(archiveName);
  // A header ends with 0x1A; one that ends with the file was cut short, and nothing of it can be
  // trusted (a cut name would be written under its stump). The shortest file line ("0", TAB, CR,
  // LF) has four bytes: more lines than that allows cannot be parsed, and their tables are not
  // made.
  if (!ended || fileLines > length / 4) headerCorrupted(archiveName, length);
  contents.fileCount = static_cast<std::int32_t>(fileLines);
  contents.headerLength = length;
  header.resize(static_cast<std::int32_t>(length + 4));
  char* text = header.data();
  std::memset(text + length, 0, 4);
  contents.headerChecksum = Checksum64::of(text, static_cast<std::size_t>(length));

  contents.names.resize(contents.fileCount);
  contents.sizes.resize(contents.fileCount);
  // Invariant of the walk: p never passes the first zero byte at or after text[length - 1] + 1,
  // so with four zero bytes behind the text every read stays inside the block.
  char* p = text;
  while (*p != '\0' && *p != '\r') ++p;
  ++p;  // onto the LF that ends the first line (or the zero after the text)
  for (std::int32_t i = 0; i < contents.fileCount; ++i) {
    const std::int64_t size = *p == '\0' ? 0 : parseSize(p + 1);
    while (*p != '\0' && *p != '\t') ++p;
    contents.names[i] = *p == '\0' ? p : p + 1;
    while (*p != '\0' && *p != '\r') ++p;
    if (*p == '\0' || size < 0) headerCorrupted(archiveName, p - text);
    contents.sizes[i] = size;
    *p = '\0';
    ++p;
  }
}

void deriveOutputDirectory(TrackedString& directory, const char* archiveName, const char* secondArgument) {
  if (secondArgument != nullptr) {
    directory.assign(secondArgument);
  } else {
    directory.assign(archiveName);
    char* text = directory.data();
    bool cut = false;
    for (std::int32_t i = directory.length() - 1; i >= 0; --i) {
      if (text[i] == '/' || text[i] == '\\') {
        // An archive in the root directory extracts into the root, not the working directory.
        text[i == 0 ? 1 : i] = '\0';
        cut = true;
        break;
      }
      if (i == 1 && text[i] == ':') {
        text[2] = '\0';
        cut = true;
        break;
      }
    }
    if (cut) {
      directory.assign(directory.c_str());
    } else {
      directory.assign(".");
    }
  }
  const char* text = directory.c_str();
  const std::int32_t length = directory.length();
  const bool bareDrive = length == 2 && text[1] == ':';
  const bool root = length == 1 && (text[0] == '/' || text[0] == '\\');
  if (length > 0 && !bareDrive && !root) directory.append("/");
}

bool storedNameRefused(const char* name) {
  if (name[0] == '\0' || name[0] == '/' || name[0] == '\\' || name[1] == ':') return true;
  const char* component = name;
  for (const char* p = name;; ++p) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (p - component == 2 && component[0] == '.' && component[1] == '.') return true;
      if (*p == '\0') return false;
      component = p + 1;
    }
  }
}

}  // namespace tulvo
