// EntryList: the entries of one archive (stored name, source path, size, kind, metadata), the one
// structure that creation builds the header and trailer from and that reading, listing and
// partial extraction walk.
//
// Reads: on creation, what the input list adds; on reading, the parsed header (one kFile entry
// per file line, in order) and then the trailer (the files' metadata and the entries that only the
// trailer carries). Gives: the header's file lines, each entry's texts and metadata.
//
// Once ordered (orderHeaderFilesFirst, which reading needs not: the header and trailer give that
// order) the first headerFileCount() entries are the header's files, in header order, and only
// they are coded in the body; every later entry (directories, symbolic links, hard links and copies of a
// header file) lives in the trailer only. A hard link or copy names its original by index, and
// the original is always a header file.
//
// Easy to get wrong: the texts live in one pool and entries hold offsets into it, so a pointer
// from name() or sourcePath() is valid only until the next entry is added.
#pragma once

#include <cstdint>

#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "common/tracked_string.h"

namespace tulvo {

enum class EntryKind : std::uint8_t {
  kFile = 0,          // a header file: its bytes are in the body
  kDirectory = 1,     // mode, time and owner only
  kSymbolicLink = 2,  // target text, never followed
  kHardLink = 3,      // the same inode as its original, met again
  kCopy = 4,          // the same size and bytes as its original, another inode
};
inline constexpr std::uint8_t kLastEntryKind = 4;

// Metadata of one entry. For a header file the checksum is of its bytes as the body carries them.
struct EntryMetadata {
  static constexpr std::uint8_t kNotArchived = 1;  // unreadable when its turn came: zeros in the body
  static constexpr std::uint8_t kShrank = 2;       // shorter than listed: only realLength bytes are its own

  std::uint64_t checksum = 0;
  std::uint64_t checksumMask = ~std::uint64_t{0};  // the bits of XXH3-64 the checksum keeps
  std::uint8_t flags = 0;
  std::uint32_t mode = 0;  // permission bits, 07777 at most
  std::int64_t mtimeSeconds = 0;
  std::uint32_t mtimeNanoseconds = 0;  // 0..999999999
  std::int64_t realLength = 0;         // with kShrank: 0 <= realLength < the listed size; else 0
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool ownerKnown = false;  // uid and gid were recorded (version 3), to restore as root

  bool shrank() const { return (flags & kShrank) != 0; }
};

struct ArchiveEntry {
  EntryKind kind = EntryKind::kFile;
  std::int32_t nameAt = 0;        // stored name, offset in the text pool
  std::int32_t sourceAt = -1;     // path it is read from on creation; -1 on reading
  std::int32_t targetAt = -1;     // symbolic link target text; -1 for other kinds
  std::int32_t userAt = -1;       // owner's user name, -1 when unknown
  std::int32_t groupAt = -1;      // owner's group name, -1 when unknown
  std::int32_t original = -1;     // kHardLink, kCopy: index of the header file it repeats
  std::int64_t size = 0;          // bytes; for kHardLink and kCopy the original's
  EntryMetadata metadata;
};

class EntryList {
 public:
  explicit EntryList(ResourceMeter& meter) : meter_(meter), entries_(meter), pool_(meter) {}

  ResourceMeter& meter() const { return meter_; }
  std::int32_t size() const { return entries_.size(); }
  std::int32_t headerFileCount() const { return headerFiles_; }
  ArchiveEntry& operator[](std::int32_t i) { return entries_[static_cast<std::size_t>(i)]; }
  const ArchiveEntry& operator[](std::int32_t i) const { return entries_[static_cast<std::size_t>(i)]; }

  // Adds an entry and returns its index.
  std::int32_t add(const ArchiveEntry& entry);
  // Makes entry i of another kind (a header file found to be a copy, say).
  void setKind(std::int32_t i, EntryKind kind);
  // Moves the header files in front of the other entries, the header files keeping their order
  // and the others sorted by stored name, and renumbers the originals of hard links and copies.
  void orderHeaderFilesFirst();
  // Copies text into the pool; its offset for a field of ArchiveEntry.
  std::int32_t addText(const char* text);
  // Copies length bytes (no NUL among them) into the pool as one text.
  std::int32_t addText(const char* text, std::int32_t length);
  const char* text(std::int32_t at) const { return at < 0 ? nullptr : pool_.data() + at; }

  const char* name(std::int32_t i) const { return text((*this)[i].nameAt); }
  const char* sourcePath(std::int32_t i) const { return text((*this)[i].sourceAt); }

  // The bytes of all header files together.
  std::int64_t headerBytes() const;

  // The header's file lines, one per header file: size, TAB, stored name, CR, LF.
  void appendHeaderLines(TrackedString& text) const;

 private:
  ResourceMeter& meter_;
  TrackedArray<ArchiveEntry> entries_;
  TrackedArray<char> pool_;  // NUL-terminated texts one after another
  std::int32_t headerFiles_ = 0;
};

}  // namespace tulvo
