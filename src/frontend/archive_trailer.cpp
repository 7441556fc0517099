/*
 * Builds, finds and parses the binary table at the end of an archive: checksums, times, modes,
 * owners and flags of the header's files, and the directories, links and copies the text header
 * cannot list. Writing collects the whole table in memory, because its length and checksum are
 * part of it, and then appends it in one go. Reading starts from the end: the last 12 bytes give
 * length and magic, the version byte picks a parser, and the parsed lengths must add up to the
 * member's. Entries must already hold the header's files, since the table refers to them by
 * position and count. The version 3 writer and parser must go through the fields in the same
 * order.
 */
#include "frontend/archive_trailer.h"

#include <cstring>

#include "common/big_endian.h"
#include "common/checksum.h"

namespace tulvo {

namespace {

// The largest trailer a tracked block can hold.
constexpr std::int64_t kLongestTrailer = (std::int64_t{1} << 31) - 64;

// Versions 1 and 2: pad, version and count in front of 25-byte (version 2: 33-byte) records;
// body length, header and body checksums, checksum, length and magic after them.
constexpr std::int64_t kVersion1HeadBytes = 9;
// A record holds checksum (8), flags (1), mode (4), seconds (8) and nanoseconds (4), 25 bytes;
// version 2 adds the real length (8), which makes 33.
constexpr std::int64_t kVersion1RecordBytes = 25;
constexpr std::int64_t kVersion2RecordBytes = 33;
// Four 8-byte fields, the 4-byte length and the 8-byte magic. Length and magic end this tail as
// they end version 3's, so lengthFieldAt can read them before the version is known.
constexpr std::int64_t kVersion1TailBytes = 44;

// Offsets in version 3's tail.
constexpr std::int64_t kBodyLengthAt = 0;
constexpr std::int64_t kMemberLengthAt = 8;
constexpr std::int64_t kHeaderChecksumAt = 16;
constexpr std::int64_t kBodyChecksumAt = 24;
constexpr std::int64_t kContentsChecksumAt = 32;
constexpr std::int64_t kChecksumAt = 40;
constexpr std::int64_t kLengthAt = 48;
constexpr std::int64_t kMagicAt = 52;
static_assert(kChecksumAt + 8 == kLengthAt && kLengthAt + 4 == kMagicAt && kMagicAt + 8 == kTrailerTailBytes);

// Version 3 stores only the low 32 bits of a file's checksum; the reader notes this mask in the
// entry, so that it is known which bits were kept.
constexpr std::uint64_t kFileChecksumMask = 0xFFFFFFFFu;
constexpr std::uint8_t kKnownFlags = EntryMetadata::kNotArchived | EntryMetadata::kShrank;

// Bytes of v as var.
std::int64_t varLength(std::uint64_t v) {
  // Seven bits go into a byte: 127 takes one, 128 two, 999999999 five. Must agree with
  // TrailerWriter::var, as write picks the shorter nanosecond coding by these lengths.
  std::int64_t length = 1;
  for (; v >= 0x80u; v >>= 7) ++length;
  return length;
}

// The trailer being built, byte by byte.
class TrailerWriter {
 public:
  explicit TrailerWriter(ResourceMeter& meter) : bytes_(meter) {}

  void byte(std::uint32_t b) { bytes_.push(static_cast<std::uint8_t>(b)); }
  // Low seven bits first, with the high bit set on every byte but the last: 300 becomes 0xAC 0x02.
  void var(std::uint64_t v) {
    for (; v >= 0x80u; v >>= 7) byte(static_cast<std::uint32_t>(v & 0x7Fu) | 0x80u);
    byte(static_cast<std::uint32_t>(v));
  }
  // Moves the sign into the lowest bit, so that small differences of either sign stay short: 0,
  // -1, 1, -2 become 0, 1, 2, 3. The shift is done unsigned because the top bit may fall out.
  void zvar(std::int64_t v) {
    const std::uint64_t u = static_cast<std::uint64_t>(v);
    var(v < 0 ? ~(u << 1) : u << 1);
  }
  // Most significant byte first, the order the big-endian loads of the reader expect.
  void fixed(std::uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) byte(static_cast<std::uint32_t>(v >> (8 * k)) & 0xFFu);
  }
  void text(const char* t, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k) byte(static_cast<unsigned char>(t[k]));
  }
  // Runs of equal values over count items, value(i) giving each; valueBytes 0 codes values as var.
  template <class Value>
  void runs(std::int32_t count, Value value, int valueBytes) {
    // The values 5, 5, 9 coded as var give the bytes 2, 5, 1, 9; no items give no bytes. value is
    // called more than once for an index and must return the same each time.
    for (std::int32_t i = 0; i < count;) {
      const std::uint64_t v = value(i);
      std::int32_t j = i + 1;
      while (j < count && value(j) == v) ++j;
      var(static_cast<std::uint64_t>(j - i));
      if (valueBytes == 0) {
        var(v);
      } else {
        fixed(v, valueBytes);
      }
      i = j;
    }
  }
  std::int64_t size() const { return bytes_.size(); }
  // The block may move when a byte is appended, so take this pointer again after any further
  // write.
  std::uint8_t* data() { return bytes_.data(); }

 private:
  TrackedArray<std::uint8_t> bytes_;
};

// Bounded reads of a trailer's table: every read past the end sets failed and gives zeros, so a
// damaged table is found at the end of the parse, never read outside.
class TrailerReader {
 public:
  // The bytes are not copied: they must outlive the reader and the pointers that text returns.
  TrailerReader(const std::uint8_t* data, std::int64_t length) : data_(data), length_(length) {}

  bool failed() const { return failed_; }
  // Never negative: at_ moves only over bytes that were checked to be there.
  std::int64_t left() const { return length_ - at_; }
  const std::uint8_t* here() const { return data_ + at_; }

  std::uint32_t byte() {
    if (at_ >= length_) {
      failed_ = true;
      return 0;
    }
    return data_[at_++];
  }
  // Ten bytes at most, for shifts 0 to 63; a tenth byte that still announces another one fails.
  // Past the end byte() gives 0, whose clear high bit ends the loop.
  std::uint64_t var() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint32_t b = byte();
      v |= static_cast<std::uint64_t>(b & 0x7Fu) << shift;
      if ((b & 0x80u) == 0) return v;
    }
    failed_ = true;
    return 0;
  }
  // Undoes TrailerWriter::zvar: 3 has its low bit set and gives ~1, which is -2.
  std::int64_t zvar() {
    const std::uint64_t u = var();
    return (u & 1u) != 0 ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
  }
  std::uint64_t fixed(int bytes) {
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | byte();
    return v;
  }
  // A count of items that each take at least perItem bytes of what is left: bounds every loop.
  std::int64_t count(std::int64_t perItem) {
    // The count's own bytes are read before left() is taken. With 10 bytes left and 3 per item, 3
    // is accepted and 4 fails.
    const std::uint64_t v = var();
    if (v > static_cast<std::uint64_t>(left() / perItem)) {
      failed_ = true;
      return 0;
    }
    return static_cast<std::int64_t>(v);
  }
  // Reads runs over count items, calling set(i, value) for each; valueBytes 0 reads var values.
  template <class Set>
  void runs(std::int32_t count, Set set, int valueBytes) {
    for (std::int32_t i = 0; i < count && !failed_;) {
      const std::uint64_t run = var();
      const std::uint64_t v = valueBytes == 0 ? var() : fixed(valueBytes);
      // A run of 0 would never advance i, and one longer than the remaining items would make set
      // index past the caller's entries. After a failed read var gives 0, so this also ends the
      // loop.
      if (run == 0 || run > static_cast<std::uint64_t>(count - i)) {
        failed_ = true;
        return;
      }
      for (std::uint64_t k = 0; k < run; ++k, ++i) set(i, v);
    }
  }
  // length bytes of text, which must hold no NUL; null when they are not there.
  const char* text(std::uint64_t length) {
    // Compared unsigned and before any cast, so a huge length cannot turn negative and pass.
    if (length > static_cast<std::uint64_t>(left())) {
      failed_ = true;
      return nullptr;
    }
    const char* t = reinterpret_cast<const char*>(here());
    // A NUL sets failed but still returns the pointer, so callers test failed() and not only for
    // null. The text has no NUL behind it; its length must be carried along.
    if (std::memchr(t, '\0', static_cast<std::size_t>(length)) != nullptr) failed_ = true;
    at_ += static_cast<std::int64_t>(length);
    return t;
  }

 private:
  const std::uint8_t* data_;
  std::int64_t length_;
  std::int64_t at_ = 0;
  // Stays set once set, so a caller may do several reads and test once before using their values.
  bool failed_ = false;
};

// Distinct (id, name) pairs of the entries' owners, for one of users and groups, by ascending
// id so that a reader finds each entry's name by bisection.
template <class Id, class NameAt>
void writeOwnerNames(TrailerWriter& out, const EntryList& entries, Id id, NameAt nameAt) {
  const std::int32_t total = entries.size();
  // One entry per distinct named id, kept sorted by insertion; the ids on a tree are few.
  TrackedArray<std::int32_t> firsts(entries.meter());
  for (std::int32_t i = 0; i < total; ++i) {
    // A negative position means that the entry has no name for this owner.
    if (nameAt(entries[i]) < 0) continue;
    std::int32_t k = 0;
    while (k < firsts.size() && id(entries[firsts[k]]) < id(entries[i])) ++k;
    // The first entry with an id supplies the name for all entries with that id.
    if (k < firsts.size() && id(entries[firsts[k]]) == id(entries[i])) continue;
    // The push only makes room; the larger ids then move up by one and i goes to its place. With
    // ids 0 and 1000 held, 100 finds k = 1 and the order becomes 0, 100, 1000.
    firsts.push(i);
    for (std::int32_t j = firsts.size() - 1; j > k; --j) firsts[j] = firsts[j - 1];
    firsts[k] = i;
  }
  // No named owners still write a count of 0, because the reader expects both tables.
  out.var(static_cast<std::uint64_t>(firsts.size()));
  for (std::int32_t k = 0; k < firsts.size(); ++k) {
    const ArchiveEntry& e = entries[firsts[k]];
    const char* name = entries.text(nameAt(e));
    out.var(id(e));
    out.var(std::strlen(name));
    out.text(name, std::strlen(name));
  }
}

}  // namespace

// entries holds the n files of the header first and the m other entries after them; several fields
// cover only one of the two groups. Returns the trailer's length in bytes.
std::int64_t ArchiveTrailer::write(std::FILE* archive, const EntryList& entries, const TrailerSums& sums) {
  const std::int32_t n = entries.headerFileCount();
  const std::int32_t total = entries.size();
  const std::int32_t m = total - n;
  TrailerWriter out(entries.meter());
  // These four bytes and the version byte open a trailer of any version, and read tests them
  // before it chooses a parser.
  out.fixed(0xFFFFFFFFu, 4);
  out.byte(kTrailerVersion);
  out.var(static_cast<std::uint64_t>(n));
  out.var(static_cast<std::uint64_t>(m));
  for (std::int32_t i = 0; i < n; ++i) out.fixed(entries[i].metadata.checksum & kFileChecksumMask, 4);
  // Nanoseconds: 4 bytes each, or as runs where that is shorter (a tree unpacked from packages
  // has whole seconds throughout).
  std::int64_t runBytes = 0;
  for (std::int32_t i = 0; i < total;) {
    std::int32_t j = i + 1;
    while (j < total && entries[j].metadata.mtimeNanoseconds == entries[i].metadata.mtimeNanoseconds) ++j;
    runBytes += varLength(static_cast<std::uint64_t>(j - i)) + varLength(entries[i].metadata.mtimeNanoseconds);
    i = j;
  }
  // With 1000 entries that all have 0 nanoseconds the one run takes 3 bytes instead of 4000. The
  // byte 1 or 0 in front tells the reader which coding follows.
  if (runBytes < std::int64_t{4} * total) {
    out.byte(1);
    out.runs(total, [&](std::int32_t i) -> std::uint64_t { return entries[i].metadata.mtimeNanoseconds; }, 0);
  } else {
    out.byte(0);
    for (std::int32_t i = 0; i < total; ++i) out.fixed(entries[i].metadata.mtimeNanoseconds, 4);
  }
  // Times are stored as differences from the entry before, the first from 0: 1000, 1003, 1001
  // become 1000, 3, -2, so times close together take few bytes.
  std::int64_t seconds = 0;
  for (std::int32_t i = 0; i < total; ++i) {
    // Wrapping difference: any two 64-bit times differ by a value the reader adds back exactly.
    const std::uint64_t delta = static_cast<std::uint64_t>(entries[i].metadata.mtimeSeconds) - static_cast<std::uint64_t>(seconds);
    out.zvar(static_cast<std::int64_t>(delta));
    seconds = entries[i].metadata.mtimeSeconds;
  }
  // Only the permission bits are kept; the reader refuses a mode above 07777.
  out.runs(total, [&](std::int32_t i) -> std::uint64_t { return entries[i].metadata.mode & 07777u; }, 0);
  out.runs(total, [&](std::int32_t i) -> std::uint64_t { return entries[i].metadata.uid; }, 0);
  out.runs(total, [&](std::int32_t i) -> std::uint64_t { return entries[i].metadata.gid; }, 0);
  // Users first, then groups: the reader tells the two tables apart by their order alone.
  writeOwnerNames(out, entries, [](const ArchiveEntry& e) -> std::uint64_t { return e.metadata.uid; },
                  [](const ArchiveEntry& e) { return e.userAt; });
  writeOwnerNames(out, entries, [](const ArchiveEntry& e) -> std::uint64_t { return e.metadata.gid; },
                  [](const ArchiveEntry& e) { return e.groupAt; });
  out.runs(n, [&](std::int32_t i) -> std::uint64_t { return entries[i].metadata.flags & kKnownFlags; }, 1);
  // Only shrunk files have a real length here. The reader learns which they are from the flags, so
  // the flags must come first.
  for (std::int32_t i = 0; i < n; ++i) {
    if ((entries[i].metadata.flags & EntryMetadata::kShrank) != 0) out.var(static_cast<std::uint64_t>(entries[i].metadata.realLength));
  }
  // Kinds come before the names because the kind decides whether a link target, an index or
  // nothing follows a name.
  out.runs(m, [&](std::int32_t i) -> std::uint64_t { return static_cast<std::uint64_t>(entries[n + i].kind); }, 1);
  for (std::int32_t i = n; i < total; ++i) {
    const char* name = entries.name(i);
    // The first of the other entries is compared with the last header file. After "a/b/cat", the
    // name "a/b/c.txt" is stored as 5 shared characters and the 4 of ".txt".
    const char* previous = i > 0 ? entries.name(i - 1) : "";
    std::size_t shared = 0;
    while (name[shared] != '\0' && name[shared] == previous[shared]) ++shared;
    const std::size_t rest = std::strlen(name + shared);
    out.var(shared);
    out.var(rest);
    out.text(name + shared, rest);
    const ArchiveEntry& e = entries[i];
    if (e.kind == EntryKind::kSymbolicLink) {
      const char* target = entries.text(e.targetAt);
      out.var(std::strlen(target));
      out.text(target, std::strlen(target));
    } else if (e.kind == EntryKind::kHardLink || e.kind == EntryKind::kCopy) {
      // An index into the entries, which the reader accepts only below n, that is, for a file of
      // the header.
      out.var(static_cast<std::uint64_t>(e.original));
    }
  }
  // The tail has a fixed size, so the full length is known before the tail is appended; the member
  // length and the length field below both need it.
  const std::int64_t length = out.size() + kTrailerTailBytes;
  if (length > kLongestTrailer) fatalError("Too many files for one archive");
  out.fixed(static_cast<std::uint64_t>(sums.bodyLength), 8);
  out.fixed(static_cast<std::uint64_t>(sums.headerLength + sums.bodyLength + length), 8);
  out.fixed(sums.headerChecksum, 8);
  out.fixed(sums.bodyChecksum, 8);
  out.fixed(sums.contentsChecksum, 8);
  // Covers everything appended so far, the table and the first 40 bytes of the tail. Length and
  // magic follow it and are not covered; a field added to the tail must go before this line to be
  // checked.
  out.fixed(Checksum64::of(out.data(), static_cast<std::size_t>(out.size())), 8);
  out.fixed(static_cast<std::uint64_t>(length), 4);
  out.text(kTrailerMagic, 8);
  std::fwrite(out.data(), 1, static_cast<std::size_t>(length), archive);
  return length;
}

// end is the offset just past the trailer. The call moves the archive's position.
bool ArchiveTrailer::endsWithMagic(std::FILE* archive, std::int64_t end) {
  char magic[8];
  return end >= 8 && fseeko(archive, static_cast<off_t>(end - 8), SEEK_SET) == 0 && std::fread(magic, 1, 8, archive) == 8 &&
         std::memcmp(magic, kTrailerMagic, 8) == 0;
}

namespace {

// The length field of the trailer that ends at end, after its magic; 0 when there is none.
std::int64_t lengthFieldAt(std::FILE* archive, std::int64_t end) {
  std::uint8_t last[12];
  if (end < 12 || fseeko(archive, static_cast<off_t>(end - 12), SEEK_SET) != 0 || std::fread(last, 1, 12, archive) != 12 ||
      std::memcmp(last + 4, kTrailerMagic, 8) != 0) {
    return 0;
  }
  return loadBigEndian32(last);
}

// Reads the length bytes that end at end into bytes; false when they cannot all be read.
bool readEnding(std::FILE* archive, std::int64_t end, std::int64_t length, TrackedArray<std::uint8_t>& bytes) {
  // Both callers have checked length against kLongestTrailer, so it fits 32 bits.
  bytes.resize(static_cast<std::int32_t>(length));
  return fseeko(archive, static_cast<off_t>(end - length), SEEK_SET) == 0 &&
         std::fread(bytes.data(), 1, static_cast<std::size_t>(length), archive) == static_cast<std::size_t>(length);
}

}  // namespace

// The member that ends at end starts at end minus the result. Gives -1 for versions 1 and 2, whose
// tails hold no member length, and for a trailer that does not check out.
std::int64_t ArchiveTrailer::memberLengthAt(std::FILE* archive, std::int64_t end, ResourceMeter& meter) {
  const std::int64_t length = lengthFieldAt(archive, end);
  // The 7 are the four 0xFF bytes, the version and at least one byte for each of the two counts.
  // This also keeps bytes[4] and the tail inside what is read.
  if (length < kTrailerTailBytes + 7 || length > end || length > kLongestTrailer) return -1;
  TrackedArray<std::uint8_t> bytes(meter);
  if (!readEnding(archive, end, length, bytes)) return -1;
  const std::uint8_t* tail = bytes.data() + length - kTrailerTailBytes;
  if (bytes[4] != kTrailerVersion || loadBigEndian64(tail + kChecksumAt) != Checksum64::of(bytes.data(), static_cast<std::size_t>(tail + kChecksumAt - bytes.data()))) {
    return -1;
  }
  const std::uint64_t member = loadBigEndian64(tail + kMemberLengthAt);
  // Compared unsigned, so a value with the top bit set is refused too. Within these limits the
  // member's start is never below offset 0.
  return member >= static_cast<std::uint64_t>(length) && member <= static_cast<std::uint64_t>(end) ? static_cast<std::int64_t>(member) : -1;
}

// Offsets are those of one member: header, body, trailer. When it returns false, entries may
// already be partly filled or have grown, so they must not be used as if read.
bool ArchiveTrailer::read(std::FILE* archive, std::int64_t memberStart, std::int64_t memberEnd, std::int64_t headerLength,
                          EntryList& entries) {
  // The length field and the magic first: the rest is read only when it fits the archive.
  const std::int64_t length = lengthFieldAt(archive, memberEnd);
  // The trailer must fit behind the header; with the first two tests this also bounds the memory
  // taken for it.
  if (length < 12 || length > kLongestTrailer || memberEnd - memberStart - headerLength < length) return false;
  TrackedArray<std::uint8_t> bytes(entries.meter());
  if (!readEnding(archive, memberEnd, length, bytes)) return false;
  const std::uint8_t* const start = bytes.data();
  if (length < 5 || start[0] != 0xFF || start[1] != 0xFF || start[2] != 0xFF || start[3] != 0xFF) return false;
  length_ = length;
  version_ = start[4];
  bool ok = false;
  if (version_ == 1 || version_ == 2) {
    ok = readVersion1(start, length, entries);
  } else if (version_ == 3) {
    ok = readVersion3(start, length, entries);
    ok = ok && memberLength_ == memberEnd - memberStart;
  }
  // What is left between header and trailer must be the body: a member of 1000 bytes with a header
  // of 100 and a trailer of 150 must state 750.
  return ok && sums_.bodyLength == memberEnd - memberStart - length - headerLength;
}

// Records have a fixed size, so the length must match the file count exactly: two files take 9 +
// 50 + 44 = 103 bytes in version 1 and 9 + 66 + 44 = 119 in version 2.
bool ArchiveTrailer::readVersion1(const std::uint8_t* start, std::int64_t length, EntryList& entries) {
  const std::int32_t count = entries.headerFileCount();
  const std::int64_t recordBytes = version_ == 2 ? kVersion2RecordBytes : kVersion1RecordBytes;
  // Version 1 has no field for a real length, so the flag for a shrunk file is refused there.
  const std::uint8_t knownFlags = version_ == 2 ? kKnownFlags : EntryMetadata::kNotArchived;
  if (length != kVersion1HeadBytes + recordBytes * count + kVersion1TailBytes) return false;
  const std::uint8_t* const tail = start + kVersion1HeadBytes + recordBytes * count;
  if (loadBigEndian64(tail + 24) != Checksum64::of(start, static_cast<std::size_t>(tail + 24 - start))) return false;
  if (loadBigEndian32(start + 5) != static_cast<std::uint32_t>(count)) return false;
  const std::uint8_t* p = start + kVersion1HeadBytes;
  for (std::int32_t i = 0; i < count; ++i, p += recordBytes) {
    EntryMetadata& r = entries[i].metadata;
    r.checksum = loadBigEndian64(p);
    r.flags = p[8];
    r.mode = loadBigEndian32(p + 9);
    r.mtimeSeconds = static_cast<std::int64_t>(loadBigEndian64(p + 13));
    r.mtimeNanoseconds = loadBigEndian32(p + 21);
    r.realLength = version_ == 2 ? static_cast<std::int64_t>(loadBigEndian64(p + 25)) : 0;
    if (r.mode > 07777u || r.mtimeNanoseconds > 999999999u || (r.flags & ~knownFlags) != 0) return false;
    // A shrunk file had fewer bytes than listed and was read; any other has no real length.
    if (r.shrank() ? (r.flags & EntryMetadata::kNotArchived) != 0 || r.realLength < 0 || r.realLength >= entries[i].size
                   : r.realLength != 0) {
      return false;
    }
  }
  // These versions carry neither a member length nor a contents checksum; those two fields are
  // left as they were.
  sums_.bodyLength = static_cast<std::int64_t>(loadBigEndian64(tail));
  sums_.headerChecksum = loadBigEndian64(tail + 8);
  sums_.bodyChecksum = loadBigEndian64(tail + 16);
  return true;
}

// Reads the fields in the order write produced them. Values out of range found inside a run only
// clear valid, since the callbacks cannot return from here; it is tested before kinds and names
// are used.
bool ArchiveTrailer::readVersion3(const std::uint8_t* start, std::int64_t length, EntryList& entries) {
  if (length < 5 + 2 + kTrailerTailBytes) return false;
  const std::uint8_t* const tail = start + length - kTrailerTailBytes;
  if (loadBigEndian64(tail + kChecksumAt) != Checksum64::of(start, static_cast<std::size_t>(tail + kChecksumAt - start))) return false;
  sums_.bodyLength = static_cast<std::int64_t>(loadBigEndian64(tail + kBodyLengthAt));
  memberLength_ = static_cast<std::int64_t>(loadBigEndian64(tail + kMemberLengthAt));
  sums_.headerChecksum = loadBigEndian64(tail + kHeaderChecksumAt);
  sums_.bodyChecksum = loadBigEndian64(tail + kBodyChecksumAt);
  sums_.contentsChecksum = loadBigEndian64(tail + kContentsChecksumAt);

  // Ends where the tail begins, so the table must fill this stretch exactly; the last line tests
  // that nothing is left over.
  TrailerReader in(start + 5, tail - (start + 5));
  const std::int32_t n = entries.headerFileCount();
  if (in.var() != static_cast<std::uint64_t>(n)) return false;
  // Every other entry takes at least its seconds and its name's two counts.
  const std::int64_t m = in.count(3);
  // Each file still needs its 4 checksum bytes. Together with the limit on m this keeps the total
  // within 32 bits and stops a wrong count before entries are added.
  if (in.failed() || static_cast<std::int64_t>(n) * 4 > in.left()) return false;
  const std::int32_t total = n + static_cast<std::int32_t>(m);
  for (std::int32_t i = 0; i < n; ++i) {
    entries[i].metadata.checksum = in.fixed(4);
    entries[i].metadata.checksumMask = kFileChecksumMask;
  }
  // The other entries, in place before their fields are read; names and kinds come later.
  for (std::int32_t i = n; i < total; ++i) {
    ArchiveEntry other;
    // Only a placeholder: the runs below set fields by index over all entries, so these must exist
    // first.
    other.kind = EntryKind::kDirectory;
    entries.add(other);
  }
  std::int64_t seconds = 0;
  bool valid = true;
  const std::uint32_t nanosecondCoding = in.byte();
  if (nanosecondCoding == 0) {
    for (std::int32_t i = 0; i < total; ++i) entries[i].metadata.mtimeNanoseconds = static_cast<std::uint32_t>(in.fixed(4));
  } else if (nanosecondCoding == 1) {
    in.runs(total, [&](std::int32_t i, std::uint64_t v) {
      valid = valid && v <= 999999999u;
      // The remainder keeps the stored value in range; a value that was out of range has already
      // cleared valid.
      entries[i].metadata.mtimeNanoseconds = static_cast<std::uint32_t>(v % 1000000000u);
    }, 0);
  } else {
    return false;
  }
  for (std::int32_t i = 0; i < total; ++i) {
    if (entries[i].metadata.mtimeNanoseconds > 999999999u) return false;
  }
  for (std::int32_t i = 0; i < total; ++i) {
    // Added unsigned so that it wraps as the writer's difference did; signed overflow would be
    // undefined.
    seconds = static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) + static_cast<std::uint64_t>(in.zvar()));
    entries[i].metadata.mtimeSeconds = seconds;
  }
  in.runs(total, [&](std::int32_t i, std::uint64_t v) {
    valid = valid && v <= 07777u;
    entries[i].metadata.mode = static_cast<std::uint32_t>(v & 07777u);
  }, 0);
  in.runs(total, [&](std::int32_t i, std::uint64_t v) {
    valid = valid && v <= 0xFFFFFFFFu;
    entries[i].metadata.uid = static_cast<std::uint32_t>(v);
    entries[i].metadata.ownerKnown = true;
  }, 0);
  in.runs(total, [&](std::int32_t i, std::uint64_t v) {
    valid = valid && v <= 0xFFFFFFFFu;
    entries[i].metadata.gid = static_cast<std::uint32_t>(v);
  }, 0);
  // Owner names: ids strictly ascending, each entry's name found by bisection.
  for (int table = 0; table < 2 && !in.failed(); ++table) {
    // A name takes at least 3 bytes: its id, its length and one character.
    const std::int64_t names = in.count(3);
    TrackedArray<std::uint64_t> ids(entries.meter(), static_cast<std::int32_t>(names));
    TrackedArray<std::int32_t> nameAts(entries.meter(), static_cast<std::int32_t>(names));
    for (std::int64_t k = 0; k < names && !in.failed(); ++k) {
      ids[static_cast<std::size_t>(k)] = in.var();
      const std::uint64_t nameLength = in.var();
      const char* name = in.text(nameLength);
      // Equal or falling ids would break the bisection below, and an empty name is refused.
      if (in.failed() || nameLength == 0 || (k > 0 && ids[static_cast<std::size_t>(k)] <= ids[static_cast<std::size_t>(k - 1)])) return false;
      nameAts[static_cast<std::size_t>(k)] = entries.addText(name, static_cast<std::int32_t>(nameLength));
    }
    for (std::int32_t i = 0; i < total; ++i) {
      ArchiveEntry& e = entries[i];
      const std::uint64_t id = table == 0 ? e.metadata.uid : e.metadata.gid;
      std::int32_t low = 0;
      std::int32_t high = ids.size();
      // Finds the first id not below the wanted one. For 100 in 0, 100, 1000: middle 1 sets high
      // to 1, middle 0 sets low to 1, and the search ends at 1.
      while (low < high) {
        const std::int32_t middle = low + (high - low) / 2;
        if (ids[static_cast<std::size_t>(middle)] < id) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      // An id without a name is no error; the entry keeps its number only.
      if (low == ids.size() || ids[static_cast<std::size_t>(low)] != id) continue;
      (table == 0 ? e.userAt : e.groupAt) = nameAts[static_cast<std::size_t>(low)];
    }
  }
  in.runs(n, [&](std::int32_t i, std::uint64_t v) {
    // A file cannot be both left out of the archive and shrunk while read, so both flags together
    // are refused.
    valid = valid && (v & ~static_cast<std::uint64_t>(kKnownFlags)) == 0 && v != kKnownFlags;
    entries[i].metadata.flags = static_cast<std::uint8_t>(v);
  }, 1);
  for (std::int32_t i = 0; i < n && !in.failed(); ++i) {
    EntryMetadata& r = entries[i].metadata;
    if ((r.flags & EntryMetadata::kShrank) == 0) continue;
    const std::uint64_t real = in.var();
    // A shrunk file gave fewer bytes than the header lists, so an equal or larger length is
    // invalid.
    valid = valid && real < static_cast<std::uint64_t>(entries[i].size);
    r.realLength = static_cast<std::int64_t>(real);
  }
  in.runs(static_cast<std::int32_t>(m), [&](std::int32_t i, std::uint64_t v) {
    valid = valid && v >= 1 && v <= kLastEntryKind;
    entries[n + i].kind = static_cast<EntryKind>(v);
  }, 1);
  if (in.failed() || !valid) return false;
  TrackedArray<char> name(entries.meter());
  for (std::int32_t i = n; i < total && !in.failed(); ++i) {
    const char* previous = i > 0 ? entries.name(i - 1) : "";
    const std::uint64_t shared = in.var();
    const std::uint64_t rest = in.var();
    const char* restText = in.text(rest);
    // The shared part must lie within the previous name, or the copy below would read past it.
    // rest is already bounded by text, so the sum does not wrap.
    if (in.failed() || shared > std::strlen(previous) || shared + rest == 0) return false;
    name.resize(static_cast<std::int32_t>(shared + rest));
    std::memcpy(name.data(), previous, static_cast<std::size_t>(shared));
    std::memcpy(name.data() + shared, restText, static_cast<std::size_t>(rest));
    entries[i].nameAt = entries.addText(name.data(), static_cast<std::int32_t>(shared + rest));
    ArchiveEntry& e = entries[i];
    if (e.kind == EntryKind::kSymbolicLink) {
      const std::uint64_t targetLength = in.var();
      const char* target = in.text(targetLength);
      if (in.failed() || targetLength == 0) return false;
      e.targetAt = entries.addText(target, static_cast<std::int32_t>(targetLength));
    } else if (e.kind == EntryKind::kHardLink || e.kind == EntryKind::kCopy) {
      const std::uint64_t original = in.var();
      // Limits the index to header files, whose sizes are known before this parse, so the size can
      // be taken over at once.
      if (original >= static_cast<std::uint64_t>(n)) return false;
      e.original = static_cast<std::int32_t>(original);
      e.size = entries[e.original].size;
    }
  }
  return !in.failed() && in.left() == 0;
}

// Leaves checksum unchanged when it returns false, and moves the archive's position either way. A
// length of 0 gives the checksum of no bytes.
bool ArchiveTrailer::checksumOf(std::FILE* archive, std::int64_t start, std::int64_t length, std::uint64_t& checksum) {
  if (fseeko(archive, static_cast<off_t>(start), SEEK_SET) != 0) return false;
  Checksum64 sum;
  std::uint8_t block[65536];
  while (length > 0) {
    // Reads in blocks of 64 KiB, so memory does not grow with the length: 100000 bytes are read as
    // 65536 and 34464. A short read means the range is not all there and fails.
    const std::size_t want = length < static_cast<std::int64_t>(sizeof block) ? static_cast<std::size_t>(length) : sizeof block;
    if (std::fread(block, 1, want, archive) != want) return false;
    sum.update(block, want);
    length -= static_cast<std::int64_t>(want);
  }
  checksum = sum.digest();
  return true;
}

}  // namespace tulvo
