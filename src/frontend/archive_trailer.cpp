#include "frontend/archive_trailer.h"

#include <cstring>

#include "common/big_endian.h"
#include "common/checksum.h"

namespace tulvo {

namespace {

// The serialised trailer, built in a tracked block.
class TrailerBytes {
 public:
  TrailerBytes(ResourceMeter& meter, std::int64_t length) : bytes_(meter, static_cast<std::int32_t>(length)) {}
  std::uint8_t* at(std::int64_t offset) { return bytes_.data() + offset; }
  std::int64_t size() const { return bytes_.size(); }

 private:
  TrackedArray<std::uint8_t> bytes_;
};

}  // namespace

ArchiveTrailer::ArchiveTrailer(ResourceMeter& meter, std::int32_t fileCount) : records_(meter, fileCount) {}

std::int64_t ArchiveTrailer::lengthFor(std::int32_t fileCount) {
  return kTrailerHeadBytes + static_cast<std::int64_t>(kTrailerFileRecordBytes) * fileCount + kTrailerTailBytes;
}

void ArchiveTrailer::write(std::FILE* archive, std::int64_t bodyLength) const {
  const std::int32_t count = records_.size();
  TrailerBytes bytes(*records_.meter(), lengthFor(count));
  std::uint8_t* p = bytes.at(0);
  std::memset(p, 0xFF, 4);
  p[4] = kTrailerVersion;
  storeBigEndian32(p + 5, static_cast<std::uint32_t>(count));
  p += kTrailerHeadBytes;
  for (std::int32_t i = 0; i < count; ++i, p += kTrailerFileRecordBytes) {
    const FileRecord& r = records_[static_cast<std::size_t>(i)];
    storeBigEndian64(p, r.checksum);
    p[8] = r.flags;
    storeBigEndian32(p + 9, r.mode);
    storeBigEndian64(p + 13, static_cast<std::uint64_t>(r.mtimeSeconds));
    storeBigEndian32(p + 21, r.mtimeNanoseconds);
  }
  storeBigEndian64(p, static_cast<std::uint64_t>(bodyLength));
  p += 8;
  storeBigEndian64(p, Checksum64::of(bytes.at(0), static_cast<std::size_t>(p - bytes.at(0))));
  storeBigEndian32(p + 8, static_cast<std::uint32_t>(bytes.size()));
  std::memcpy(p + 12, kTrailerMagic, 8);
  std::fwrite(bytes.at(0), 1, static_cast<std::size_t>(bytes.size()), archive);
}

bool ArchiveTrailer::read(std::FILE* archive, std::int64_t archiveLength, std::int64_t headerLength) {
  const std::int32_t count = records_.size();
  const std::int64_t length = lengthFor(count);
  if (archiveLength - headerLength < length) return false;
  // The length field and the magic first: a trailer of another length is not this archive's.
  std::uint8_t end[12];
  if (fseeko(archive, static_cast<off_t>(archiveLength - 12), SEEK_SET) != 0 || std::fread(end, 1, 12, archive) != 12) return false;
  if (std::memcmp(end + 4, kTrailerMagic, 8) != 0 || loadBigEndian32(end) != static_cast<std::uint64_t>(length)) return false;

  TrailerBytes bytes(*records_.meter(), length);
  if (fseeko(archive, static_cast<off_t>(archiveLength - length), SEEK_SET) != 0 ||
      std::fread(bytes.at(0), 1, static_cast<std::size_t>(length), archive) != static_cast<std::size_t>(length)) {
    return false;
  }
  const std::uint8_t* p = bytes.at(0);
  const std::int64_t checked = length - 20;  // everything before the checksum field
  if (loadBigEndian64(p + checked) != Checksum64::of(p, static_cast<std::size_t>(checked))) return false;
  if (p[0] != 0xFF || p[1] != 0xFF || p[2] != 0xFF || p[3] != 0xFF || p[4] != kTrailerVersion) return false;
  if (loadBigEndian32(p + 5) != static_cast<std::uint32_t>(count)) return false;
  const std::int64_t bodyLength = static_cast<std::int64_t>(loadBigEndian64(p + checked - 8));
  if (bodyLength != archiveLength - length - headerLength) return false;

  p += kTrailerHeadBytes;
  for (std::int32_t i = 0; i < count; ++i, p += kTrailerFileRecordBytes) {
    FileRecord& r = records_[static_cast<std::size_t>(i)];
    r.checksum = loadBigEndian64(p);
    r.flags = p[8];
    r.mode = loadBigEndian32(p + 9) & 07777u;
    r.mtimeSeconds = static_cast<std::int64_t>(loadBigEndian64(p + 13));
    r.mtimeNanoseconds = loadBigEndian32(p + 21);
    if (r.mtimeNanoseconds > 999999999u || (r.flags & ~FileRecord::kNotArchived) != 0) return false;
  }
  bodyLength_ = bodyLength;
  return true;
}

}  // namespace tulvo
