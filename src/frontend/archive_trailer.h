// ArchiveTrailer: what follows the coded body of an archive whose first header line carries the
// trailer marker: every entry's metadata, the entries that only the trailer carries (directories,
// symbolic links, hard links, copies), and the checksums of the header, the body and the files.
//
// Written as version 3; versions 1, 2 and 3 are read. All fixed-width numbers are big-endian; "var"
// is an unsigned LEB128 number (7 bits per byte, low group first, high bit set on every byte but
// the last, at most 10 bytes); "zvar" a signed number as var of its zigzag form (2v, or -2v-1).
// Header files are the n files of the header, in header order; other entries the m entries after
// them; "every entry" means the n + m entries in that order.
//
// Version 3, directly after the last body byte:
//   4        FF FF FF FF   read-ahead pad: a decoder that reads past the body sees the bytes 255
//                          that it sees past the end of a file without a trailer
//   1        version       3
//   var      n             header files (must equal the header's count)
//   var      m             other entries
//   4 x n    checksums     per header file, the low 32 bits of XXH3-64 (seed 0) of its bytes
//   1        ns coding     0: then 4 bytes per entry; 1: then runs (var) over every entry
//            nanoseconds   of every entry's modification time, 0..999999999; the writer takes
//                          the shorter coding (runs where whole seconds abound)
//   zvar x (n+m) seconds   every entry's modification time in seconds since 1970, as the
//                          difference from the entry before it (the first from 0)
//   runs     modes         over every entry: var run length (>= 1), var permission bits (<= 07777),
//                          until the runs cover n + m entries
//   runs     uids, gids    the same, of the owner's user id and then group id
//   names    users, groups each: var count k, then k times (var id, var length, that many bytes):
//                          the names of the ids above as they were on the machine that archived
//   runs     flags         over the header files: var run length, 1 byte (bit 0: not archived,
//                          zeros stand for it; bit 1: shrank; other bits 0)
//   var x s  real lengths  per header file with the shrank flag, in order: the bytes it still had
//   runs     kinds         over the other entries: var run length, 1 byte: 1 directory, 2 symbolic
//                          link, 3 hard link, 4 copy
//   per other entry, in order:
//            var shared, var rest, rest bytes: its stored name is the first `shared` bytes of the
//                          name of the entry before it (a header file's for the first) followed by
//                          these bytes; no NUL in a name, and no name empty
//            symbolic link: var length, bytes: the target text as the link held it (no NUL)
//            hard link, copy: var index of its original, a header file
//   8        body length   bytes from the byte after the header's 0x1A up to the pad
//   8        member length header, body and trailer: where this archive starts, counted back from
//                          its end, so that archives joined end to end can be walked from the last
//   8        header        XXH3-64 of the header, from its first byte through the 0x1A
//   8        body          XXH3-64 of the body
//   8        contents      XXH3-64 of all header files' bytes one after another, as decoded
//   8        checksum      XXH3-64 of every trailer byte before this field, the pad included
//   4        length        bytes of the whole trailer, this field and the magic included
//   8        magic         "tulvoTRL"
//
// Version 1 had, after the pad, the version 1 and a 4-byte n, per header file 25 bytes (8 checksum
// XXH3-64, 1 flags, 4 mode, 8 seconds, 4 nanoseconds), then body length, header and body
// checksums, its own checksum, length and magic; no other entries, owners nor contents checksum.
// Version 2 is version 1 with 33-byte records: the 25 bytes, then 8 bytes of real length (the
// bytes a file that shrank still had, flags bit 1; otherwise 0).
//
// A shrunk file's checksum is that of the bytes the body carries (its listed size, the zeros of
// its missing tail included): it checks the decoding, not the file system.
//
// A reader that follows the plain format never reads the trailer: it takes the first eight
// characters of the first header line and ignores the marker after them, and at levels 1 to 9
// its decoder reads at most four bytes past the body, which the pad makes 255 as at the end of a
// file; at level 0 it reads exactly the body.
//
// The header checksum covers what the file checksums cannot: the names and sizes that say where
// each file's bytes go. The body checksum catches damage that decodes to the same files. The
// 32-bit file checksums find the file that is wrong; the 64-bit contents checksum, checked once
// every file is decoded, keeps the detection of a wrong file at 64 bits.
//
// Easy to get wrong: the trailer is found from the end of the archive, so every field that says
// where things are (length, body length, member length, counts) is checked against the others and
// against the archive's size before anything is trusted, and every read of the table is bounded
// by the trailer's length.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "frontend/entry_list.h"

namespace tulvo {

// Follows the level digit on the first header line of an archive that carries a trailer.
inline constexpr char kTrailerMarker[] = " xxh3";

inline constexpr std::uint8_t kTrailerVersion = 3;
inline constexpr char kTrailerMagic[9] = "tulvoTRL";
// Bytes of version 3's fixed tail: body and member lengths, four checksums, length, magic.
inline constexpr std::int32_t kTrailerTailBytes = 60;

// A header file's trailer record.
using FileRecord = EntryMetadata;

// The sums an archive's trailer seals, apart from the entries.
struct TrailerSums {
  std::int64_t headerLength = 0;  // bytes of the header through its 0x1A
  std::int64_t bodyLength = 0;
  std::uint64_t headerChecksum = 0;
  std::uint64_t bodyChecksum = 0;
  std::uint64_t contentsChecksum = 0;
};

class ArchiveTrailer {
 public:
  std::int32_t version() const { return version_; }
  std::int64_t bodyLength() const { return sums_.bodyLength; }
  std::int64_t length() const { return length_; }
  std::uint64_t headerChecksum() const { return sums_.headerChecksum; }
  std::uint64_t bodyChecksum() const { return sums_.bodyChecksum; }
  // Only version 3 carries it.
  bool hasContentsChecksum() const { return version_ >= 3; }
  std::uint64_t contentsChecksum() const { return sums_.contentsChecksum; }

  // Appends the version 3 trailer of the entries to the archive at its current position (the end
  // of the body). Write errors stay in the stream; returns the trailer's length.
  static std::int64_t write(std::FILE* archive, const EntryList& entries, const TrailerSums& sums);

  // The checksum of length bytes of the archive from offset start; false when they cannot all be
  // read. The stream position afterwards is unspecified.
  static bool checksumOf(std::FILE* archive, std::int64_t start, std::int64_t length, std::uint64_t& checksum);

  // True when the bytes that end at offset end are the trailer magic. An archive of ours whose
  // marker was damaged still ends so, and is then checked like one with the marker (its header
  // checksum cannot match).
  static bool endsWithMagic(std::FILE* archive, std::int64_t end);

  // Reads the trailer that ends at offset memberEnd of an archive whose header starts at offset
  // memberStart and is headerLength bytes long (through its 0x1A); entries holds the header's
  // files. Fills their metadata and adds the other entries. False when the trailer is missing,
  // cut or damaged in any field (entries may then hold part of it). The stream position afterwards
  // is unspecified. The caller compares headerChecksum() and bodyChecksum() with the header and
  // body it read.
  bool read(std::FILE* archive, std::int64_t memberStart, std::int64_t memberEnd, std::int64_t headerLength, EntryList& entries);

  // The member length recorded by the version 3 trailer that ends at offset end, or -1 when none
  // is found there whole and intact (its own checksum matches).
  static std::int64_t memberLengthAt(std::FILE* archive, std::int64_t end, ResourceMeter& meter);

 private:
  bool readVersion1(const std::uint8_t* start, std::int64_t length, EntryList& entries);
  bool readVersion3(const std::uint8_t* start, std::int64_t length, EntryList& entries);

  std::int32_t version_ = 0;
  std::int64_t length_ = 0;
  std::int64_t memberLength_ = 0;
  TrailerSums sums_;
};

}  // namespace tulvo
