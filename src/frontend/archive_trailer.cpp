#include "frontend/archive_trailer.h"

#include <cstring>

#include "common/big_endian.h"
#include "common/checksum.h"

namespace tulvo {

namespace {

// Offsets of the fields after the file records, from the end of the records.
constexpr std::int64_t kBodyLengthAt = 0;
constexpr std::int64_t kHeaderChecksumAt = 8;
constexpr std::int64_t kBodyChecksumAt = 16;
constexpr std::int64_t kChecksumAt = 24;
constexpr std::int64_t kLengthAt = 32;
constexpr std::int64_t kMagicAt = 36;
static_assert(kMagicAt + 8 == kTrailerTailBytes);

// The largest trailer a tracked block can hold.
constexpr std::int64_t kLongestTrailer = (std::int64_t{1} << 31) - 1;

}  // namespace

ArchiveTrailer::ArchiveTrailer(ResourceMeter& meter, std::int32_t fileCount) : records_(meter, fileCount) {}

std::int64_t ArchiveTrailer::lengthFor(std::int32_t fileCount, std::uint8_t version) {
  const std::int64_t recordBytes = version == kTrailerShrankVersion ? kTrailerShrankFileRecordBytes : kTrailerFileRecordBytes;
  return kTrailerHeadBytes + recordBytes * fileCount + kTrailerTailBytes;
}

std::uint8_t ArchiveTrailer::version() const {
  for (std::int32_t i = 0; i < records_.size(); ++i) {
    if (records_.data()[i].shrank()) return kTrailerShrankVersion;
  }
  return kTrailerVersion;
}

bool ArchiveTrailer::fitsSizes(const std::int64_t* sizes) const {
  for (std::int32_t i = 0; i < records_.size(); ++i) {
    const FileRecord& r = records_.data()[i];
    if (r.shrank() && r.realLength >= sizes[i]) return false;
  }
  return true;
}

void ArchiveTrailer::write(std::FILE* archive, std::int64_t bodyLength, std::uint64_t headerChecksum,
                           std::uint64_t bodyChecksum) const {
  const std::int32_t count = records_.size();
  const std::uint8_t version = this->version();
  const std::int64_t recordBytes = version == kTrailerShrankVersion ? kTrailerShrankFileRecordBytes : kTrailerFileRecordBytes;
  const std::int64_t length = lengthFor(count, version);
  if (length > kLongestTrailer) fatalError("Too many files for one archive");
  TrackedArray<std::uint8_t> bytes(*records_.meter(), static_cast<std::int32_t>(length));
  std::uint8_t* const start = bytes.data();
  std::memset(start, 0xFF, 4);
  start[4] = version;
  storeBigEndian32(start + 5, static_cast<std::uint32_t>(count));
  std::uint8_t* p = start + kTrailerHeadBytes;
  for (std::int32_t i = 0; i < count; ++i, p += recordBytes) {
    const FileRecord& r = records_.data()[i];
    storeBigEndian64(p, r.checksum);
    p[8] = r.flags;
    storeBigEndian32(p + 9, r.mode & 07777u);
    storeBigEndian64(p + 13, static_cast<std::uint64_t>(r.mtimeSeconds));
    storeBigEndian32(p + 21, r.mtimeNanoseconds);
    if (version == kTrailerShrankVersion) storeBigEndian64(p + 25, static_cast<std::uint64_t>(r.shrank() ? r.realLength : 0));
  }
  storeBigEndian64(p + kBodyLengthAt, static_cast<std::uint64_t>(bodyLength));
  storeBigEndian64(p + kHeaderChecksumAt, headerChecksum);
  storeBigEndian64(p + kBodyChecksumAt, bodyChecksum);
  storeBigEndian64(p + kChecksumAt, Checksum64::of(start, static_cast<std::size_t>(p + kChecksumAt - start)));
  storeBigEndian32(p + kLengthAt, static_cast<std::uint32_t>(length));
  std::memcpy(p + kMagicAt, kTrailerMagic, 8);
  std::fwrite(start, 1, static_cast<std::size_t>(length), archive);
}

bool ArchiveTrailer::endsWithMagic(std::FILE* archive, std::int64_t archiveLength) {
  char magic[8];
  return archiveLength >= 8 && fseeko(archive, static_cast<off_t>(archiveLength - 8), SEEK_SET) == 0 &&
         std::fread(magic, 1, 8, archive) == 8 && std::memcmp(magic, kTrailerMagic, 8) == 0;
}

bool ArchiveTrailer::read(std::FILE* archive, std::int64_t archiveLength, std::int64_t headerLength) {
  const std::int32_t count = records_.size();
  // The length field and the magic first: a trailer of neither version's length for this count
  // is not this archive's.
  std::uint8_t end[12];
  if (archiveLength < 12 || fseeko(archive, static_cast<off_t>(archiveLength - 12), SEEK_SET) != 0 ||
      std::fread(end, 1, 12, archive) != 12) {
    return false;
  }
  if (std::memcmp(end + 4, kTrailerMagic, 8) != 0) return false;
  const std::uint8_t version =
      loadBigEndian32(end) == static_cast<std::uint64_t>(lengthFor(count, kTrailerVersion)) ? kTrailerVersion : kTrailerShrankVersion;
  const std::int64_t length = lengthFor(count, version);
  if (loadBigEndian32(end) != static_cast<std::uint64_t>(length)) return false;
  if (length > kLongestTrailer || archiveLength - headerLength < length) return false;
  const std::int64_t recordBytes = version == kTrailerShrankVersion ? kTrailerShrankFileRecordBytes : kTrailerFileRecordBytes;
  const std::uint8_t knownFlags = version == kTrailerShrankVersion ? FileRecord::kNotArchived | FileRecord::kShrank : FileRecord::kNotArchived;

  TrackedArray<std::uint8_t> bytes(*records_.meter(), static_cast<std::int32_t>(length));
  const std::uint8_t* const start = bytes.data();
  if (fseeko(archive, static_cast<off_t>(archiveLength - length), SEEK_SET) != 0 ||
      std::fread(bytes.data(), 1, static_cast<std::size_t>(length), archive) != static_cast<std::size_t>(length)) {
    return false;
  }
  const std::uint8_t* const tail = start + kTrailerHeadBytes + recordBytes * count;
  if (loadBigEndian64(tail + kChecksumAt) != Checksum64::of(start, static_cast<std::size_t>(tail + kChecksumAt - start))) return false;
  if (start[0] != 0xFF || start[1] != 0xFF || start[2] != 0xFF || start[3] != 0xFF || start[4] != version) return false;
  if (loadBigEndian32(start + 5) != static_cast<std::uint32_t>(count)) return false;
  const std::int64_t bodyLength = static_cast<std::int64_t>(loadBigEndian64(tail + kBodyLengthAt));
  if (bodyLength != archiveLength - length - headerLength) return false;

  const std::uint8_t* p = start + kTrailerHeadBytes;
  for (std::int32_t i = 0; i < count; ++i, p += recordBytes) {
    FileRecord& r = records_.data()[i];
    r.checksum = loadBigEndian64(p);
    r.flags = p[8];
    r.mode = loadBigEndian32(p + 9);
    r.mtimeSeconds = static_cast<std::int64_t>(loadBigEndian64(p + 13));
    r.mtimeNanoseconds = loadBigEndian32(p + 21);
    r.realLength = version == kTrailerShrankVersion ? static_cast<std::int64_t>(loadBigEndian64(p + 25)) : 0;
    if (r.mode > 07777u || r.mtimeNanoseconds > 999999999u || (r.flags & ~knownFlags) != 0) return false;
    if (r.shrank() ? (r.flags & FileRecord::kNotArchived) != 0 || r.realLength < 0 : r.realLength != 0) return false;
  }
  bodyLength_ = bodyLength;
  headerChecksum_ = loadBigEndian64(tail + kHeaderChecksumAt);
  bodyChecksum_ = loadBigEndian64(tail + kBodyChecksumAt);
  return true;
}

bool ArchiveTrailer::checksumOf(std::FILE* archive, std::int64_t start, std::int64_t length, std::uint64_t& checksum) {
  if (fseeko(archive, static_cast<off_t>(start), SEEK_SET) != 0) return false;
  Checksum64 sum;
  std::uint8_t block[65536];
  while (length > 0) {
    const std::size_t want = length < static_cast<std::int64_t>(sizeof block) ? static_cast<std::size_t>(length) : sizeof block;
    if (std::fread(block, 1, want, archive) != want) return false;
    sum.update(block, want);
    length -= static_cast<std::int64_t>(want);
  }
  checksum = sum.digest();
  return true;
}

}  // namespace tulvo
