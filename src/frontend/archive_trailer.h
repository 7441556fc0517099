// ArchiveTrailer: the per-file checksums, permissions and modification times that follow the
// coded body of an archive whose first header line carries the trailer marker.
//
// Layout (version 1), all numbers big-endian, directly after the last body byte:
//
//   4      FF FF FF FF    read-ahead pad: a decoder that reads past the body sees the same bytes
//                         255 that it sees past the end of a file without a trailer
//   1      version        1
//   4      file count     the number of file lines of the header
//   25 x n per file, in header order:
//            8  checksum  XXH3-64 (seed 0) of the file's bytes as the body carries them
//            1  flags     bit 0: not archived (the file could not be read when its turn came; the
//                         body carries zeros for it and extraction skips it); other bits 0
//            4  mode      permission bits of the file (mode AND 07777)
//            8  mtime     modification time, whole seconds since 1970 (signed)
//            4  mtime ns  nanoseconds, 0..999999999
//   8      body length    bytes from the byte after the header's 0x1A up to the pad
//   8      header         XXH3-64 of the header, from its first byte through the 0x1A
//   8      body           XXH3-64 of the body
//   8      checksum       XXH3-64 of every trailer byte before this field, the pad included
//   4      length         bytes of the whole trailer, this field and the magic included
//   8      magic          "tulvoTRL"
//
// A reader that follows the plain format never reads the trailer: it takes the first eight
// characters of the first header line and ignores the marker after them, and at levels 1 to 9
// its decoder reads at most four bytes past the body, which the pad makes 255 as at the end of a
// file; at level 0 it reads exactly the body.
//
// The header checksum covers what the file checksums cannot: the names and sizes that say where
// each file's bytes go. The body checksum catches damage that decodes to the same files (a kind
// byte that the reader treats alike, the low bits of the flush byte), so that every damaged
// archive is reported as damaged.
//
// Easy to get wrong: the trailer is found from the end of the archive, so every field that says
// where things are (length, body length, count) is checked against the others and against the
// archive's size before anything is trusted.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "frontend/entry_list.h"

namespace tulvo {

// Follows the level digit on the first header line of an archive that carries a trailer.
inline constexpr char kTrailerMarker[] = " xxh3";

inline constexpr std::uint8_t kTrailerVersion = 1;
inline constexpr char kTrailerMagic[9] = "tulvoTRL";
inline constexpr std::int32_t kTrailerFileRecordBytes = 25;
// Pad, version and file count in front of the records; body length, header and body checksums,
// checksum, length and magic after them.
inline constexpr std::int32_t kTrailerHeadBytes = 9;
inline constexpr std::int32_t kTrailerTailBytes = 44;

// A header file's trailer record.
using FileRecord = EntryMetadata;

class ArchiveTrailer {
 public:
  ArchiveTrailer(ResourceMeter& meter, std::int32_t fileCount);

  std::int32_t fileCount() const { return records_.size(); }
  FileRecord& file(std::int32_t i) { return records_[static_cast<std::size_t>(i)]; }
  const FileRecord& file(std::int32_t i) const { return records_[static_cast<std::size_t>(i)]; }
  std::int64_t bodyLength() const { return bodyLength_; }
  std::uint64_t headerChecksum() const { return headerChecksum_; }
  std::uint64_t bodyChecksum() const { return bodyChecksum_; }

  // Bytes of the trailer of fileCount files.
  static std::int64_t lengthFor(std::int32_t fileCount);

  // Appends the trailer to the archive at its current position (the end of the body);
  // bodyLength is the body's size in bytes, headerChecksum and bodyChecksum the checksums of the
  // header's and the body's bytes. Write errors stay in the stream.
  void write(std::FILE* archive, std::int64_t bodyLength, std::uint64_t headerChecksum, std::uint64_t bodyChecksum) const;

  // The checksum of length bytes of the archive from offset start; false when they cannot all be
  // read. The stream position afterwards is unspecified.
  static bool checksumOf(std::FILE* archive, std::int64_t start, std::int64_t length, std::uint64_t& checksum);

  // True when the archive's last bytes are the trailer magic. An archive of ours whose marker was
  // damaged still ends so, and is then checked like one with the marker (its header checksum
  // cannot match).
  static bool endsWithMagic(std::FILE* archive, std::int64_t archiveLength);

  // Reads the trailer of an archive of archiveLength bytes whose header (up to and including the
  // 0x1A) is headerLength bytes, for the header's file count. False when it is missing, cut or
  // damaged in any field. The stream position afterwards is unspecified. The caller compares
  // headerChecksum() and bodyChecksum() with the header and body it read.
  bool read(std::FILE* archive, std::int64_t archiveLength, std::int64_t headerLength);

 private:
  TrackedArray<FileRecord> records_;
  std::int64_t bodyLength_ = 0;
  std::uint64_t headerChecksum_ = 0;
  std::uint64_t bodyChecksum_ = 0;
};

}  // namespace tulvo
