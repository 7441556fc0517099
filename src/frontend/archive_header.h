// The archive header: the plain-text file list at the start of every archive.
//
//   "tulvo -" level-digit [trailer marker] CR LF
//   per file: size in decimal, TAB, stored name, CR, LF
//   0x1A
//
// The coded body starts at the byte after the 0x1A. Stored names use '/' and are relative to the
// parent of the command-line argument they came from; an extraction appends them to the output
// directory unless they are refused (absolute, drive-prefixed, empty or with a ".." component).
// A '\\' in a stored name is an ordinary character of a file or directory name when it is
// written, but counts as a separator when a name is checked, so that no name is accepted that
// would escape the output directory where '\\' does separate.
//
// Easy to get wrong: the reader counts lines by LF (readHeaderLine drops CR) but cuts the stored
// text by CR, and the text may hold anything, NUL bytes included. The parse walks a copy of the
// header followed by four zero bytes and stops at the first zero, so no input reads outside it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/tracked_array.h"
#include "common/tracked_string.h"

namespace tulvo {

inline constexpr char kArchiveMagic[] = "tulvo -";
inline constexpr char kArchiveExtension[] = "tulvo";

// One header line from the stream, CRs dropped. Returns the text (in buffer, overwritten by the
// next call with the same buffer), or null when the line ended at end of file or at 0x1A.
const char* readHeaderLine(std::FILE* stream, TrackedString& buffer);

// Writes "tulvo -%d" with the trailer marker and CR LF, the list text and the byte 0x1A; returns
// the checksum of those bytes, for the trailer.
std::uint64_t writeArchiveHeader(std::FILE* archive, std::int32_t level, const char* listText);

// What the header of an archive being read lists.
struct ArchiveContents {
  explicit ArchiveContents(ResourceMeter& runMeter) : meter(runMeter), headerText(runMeter), names(runMeter), sizes(runMeter) {}

  ResourceMeter& meter;
  std::int32_t level = 5;
  bool hasTrailer = false;           // the first line carries the trailer marker
  std::int32_t fileCount = 0;
  std::int64_t headerLength = 0;     // bytes up to and including the 0x1A
  std::uint64_t headerChecksum = 0;  // of those bytes, to compare with the trailer's
  TrackedString headerText;       // the header as read, cut into names in place, plus 4 zero bytes
  TrackedArray<char*> names;      // point into headerText
  TrackedArray<std::int64_t> sizes;
};

// Reads and parses the header of an archive opened at its start; the archive is then positioned at
// the first byte of the coded body. A file that is no archive, or a corrupted or cut header, is
// reported on stderr and ends the run (fatalError, no message). The header is read once, byte by
// byte, without seeking (a pipe or a device reads the same way as a file), and bounded: a line
// longer than PATH_MAX plus the size field, or a header longer than the rest of a regular file
// (64 MiB for anything else), is "header corrupted at N" where it passes the bound, so memory
// never exceeds what the bound allows. A signal recorded meanwhile (signal_watch.h) ends the run
// at the next byte, or at once when the read is waiting for one.
void readArchiveHeader(std::FILE* archive, const char* archiveName, ArchiveContents& contents);

// The directory that extracted names are appended to: the second argument when given (null when
// not), else the directory part of the archive name ("." when it has none), with '/' appended
// except after a bare drive ("C:") or the root.
void deriveOutputDirectory(TrackedString& directory, const char* archiveName, const char* secondArgument);

// True when a stored name must not be written: empty, starting with '/' or '\\', with ':' as its
// second character, or with a ".." component (components are separated by '/' or '\\').
bool storedNameRefused(const char* name);

}  // namespace tulvo
