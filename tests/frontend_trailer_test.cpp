// The trailer's layout spelled out field by field, its reading back, version 1 still read, and
// damaged trailers refused without reading outside them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/big_endian.h"
#include "common/checksum.h"
#include "common/resource_meter.h"
#include "frontend/archive_trailer.h"
#include "frontend/entry_list.h"

namespace tulvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& bytes, std::initializer_list<int> values) {
  for (const int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
}
void appendFixed(Bytes& bytes, std::uint64_t v, int width) {
  for (int k = width - 1; k >= 0; --k) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
void appendText(Bytes& bytes, const std::string& text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

// Two header files, then a directory, a symbolic link, a hard link and a copy.
void fillEntries(EntryList& entries) {
  auto add = [&](EntryKind kind, const char* name, std::int64_t size, std::uint64_t checksum, std::uint32_t mode,
                 std::int64_t seconds, std::uint32_t ns) {
    ArchiveEntry e;
    e.kind = kind;
    e.nameAt = entries.addText(name);
    e.size = size;
    e.metadata.checksum = checksum;
    e.metadata.mode = mode;
    e.metadata.mtimeSeconds = seconds;
    e.metadata.mtimeNanoseconds = ns;
    e.metadata.uid = 1000;
    e.metadata.gid = 100;
    e.userAt = entries.addText("ann");
    return entries.add(e);
  };
  add(EntryKind::kFile, "d/a", 3, 0x1122334455667788ull, 0644, 1700000000, 5);
  const std::int32_t b = add(EntryKind::kFile, "d/b", 4, 0x99AABBCCDDEEFF00ull, 0600, 1699999999, 999999999);
  entries[b].metadata.flags = EntryMetadata::kShrank;
  entries[b].metadata.realLength = 2;
  entries[b].metadata.gid = 0;
  entries[b].groupAt = entries.addText("root");
  add(EntryKind::kDirectory, "d", 0, 0, 0755, 1700000100, 0);
  const std::int32_t link = add(EntryKind::kSymbolicLink, "d/l", 0, 0, 0777, 1700000100, 7);
  entries[link].targetAt = entries.addText("../x");
  const std::int32_t hard = add(EntryKind::kHardLink, "d/h", 3, 0, 0644, 1700000000, 5);
  entries[hard].original = 0;
  const std::int32_t copy = add(EntryKind::kCopy, "e/c", 4, 0, 0600, 1700000000, 5);
  entries[copy].original = 1;
}

Bytes written(const EntryList& entries, const TrailerSums& sums) {
  std::FILE* stream = std::tmpfile();
  EXPECT_NE(stream, nullptr);
  const std::int64_t length = ArchiveTrailer::write(stream, entries, sums);
  std::rewind(stream);
  Bytes bytes(static_cast<std::size_t>(length));
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream), bytes.size());
  std::fclose(stream);
  return bytes;
}

// The trailer behind headerLength + bodyLength bytes of zeros, read back into entries that hold
// the header's files.
bool readBack(const Bytes& trailer, std::int64_t headerLength, std::int64_t bodyLength, EntryList& entries, ArchiveTrailer& read) {
  Bytes archive(static_cast<std::size_t>(headerLength + bodyLength), 0);
  archive.insert(archive.end(), trailer.begin(), trailer.end());
  std::FILE* stream = std::tmpfile();
  std::fwrite(archive.data(), 1, archive.size(), stream);
  const bool ok = read.read(stream, 0, static_cast<std::int64_t>(archive.size()), headerLength, entries);
  std::fclose(stream);
  return ok;
}

void addHeaderFiles(EntryList& entries) {
  for (const auto& [name, size] : {std::pair<const char*, std::int64_t>{"d/a", 3}, {"d/b", 4}}) {
    ArchiveEntry e;
    e.nameAt = entries.addText(name);
    e.size = size;
    entries.add(e);
  }
}

TEST(ArchiveTrailer, VersionThreeFieldByField) {
  ResourceMeter meter;
  EntryList entries(meter);
  fillEntries(entries);
  const TrailerSums sums{20, 30, 0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull};
  const Bytes trailer = written(entries, sums);

  Bytes expected;
  append(expected, {0xFF, 0xFF, 0xFF, 0xFF, 3, 2, 4});            // pad, version, n, m
  appendFixed(expected, 0x55667788u, 4);                            // low halves of the checksums
  appendFixed(expected, 0xDDEEFF00u, 4);
  // Nanoseconds 5, 999999999, 0, 7, 5, 5: as runs (14 bytes) rather than 4 bytes each (24).
  append(expected, {1, 1, 5, 1, 0xFF, 0x93, 0xEB, 0xDC, 0x03, 1, 0, 1, 7, 2, 5});
  // Seconds as zigzag differences: 1700000000 from 0, then -1, +101, 0, -100, 0.
  append(expected, {0x80, 0xC4, 0x9F, 0xD5, 0x0C});
  append(expected, {0x01, 0xCA, 0x01, 0x00, 0xC7, 0x01, 0x00});
  // Modes: 0644, 0600, 0755, 0777, 0644, 0600 (no two alike in a row).
  append(expected, {1, 0xA4, 0x03, 1, 0x80, 0x03, 1, 0xED, 0x03, 1, 0xFF, 0x03, 1, 0xA4, 0x03, 1, 0x80, 0x03});
  append(expected, {6, 0xE8, 0x07});                                // uid 1000 six times
  append(expected, {1, 100, 1, 0, 4, 100});                         // gids 100, 0, 100 x 4
  append(expected, {1, 0xE8, 0x07, 3});                             // user names: 1000 "ann"
  appendText(expected, "ann");
  append(expected, {1, 0, 4});                                      // group names: 0 "root"
  appendText(expected, "root");
  append(expected, {1, 0, 1, 2});                                   // flags: none, shrank
  append(expected, {2});                                            // d/b still had 2 bytes
  append(expected, {1, 1, 1, 2, 1, 3, 1, 4});                       // kinds
  append(expected, {1, 0});                                         // "d": 1 byte of "d/b"
  append(expected, {1, 2});                                         // "d/l": "d" + "/l"
  appendText(expected, "/l");
  append(expected, {4});
  appendText(expected, "../x");
  append(expected, {2, 1});                                         // "d/h": "d/" + "h", of file 0
  appendText(expected, "h");
  append(expected, {0});
  append(expected, {0, 3});                                         // "e/c", a copy of file 1
  appendText(expected, "e/c");
  append(expected, {1});
  const std::size_t tableEnd = expected.size();
  appendFixed(expected, 30, 8);                                     // body length
  appendFixed(expected, 20 + 30 + tableEnd + kTrailerTailBytes, 8); // member length
  appendFixed(expected, sums.headerChecksum, 8);
  appendFixed(expected, sums.bodyChecksum, 8);
  appendFixed(expected, sums.contentsChecksum, 8);
  appendFixed(expected, Checksum64::of(expected.data(), expected.size()), 8);
  appendFixed(expected, tableEnd + kTrailerTailBytes, 4);
  appendText(expected, "tulvoTRL");
  EXPECT_EQ(trailer, expected);

  EntryList back(meter);
  addHeaderFiles(back);
  ArchiveTrailer read;
  ASSERT_TRUE(readBack(trailer, 20, 30, back, read));
  EXPECT_EQ(read.version(), 3);
  EXPECT_EQ(read.bodyLength(), 30);
  EXPECT_EQ(read.contentsChecksum(), sums.contentsChecksum);
  ASSERT_EQ(back.size(), entries.size());
  for (std::int32_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& a = entries[i];
    const ArchiveEntry& b = back[i];
    EXPECT_EQ(a.kind, b.kind) << i;
    EXPECT_STREQ(entries.name(i), back.name(i));
    EXPECT_EQ(a.size, b.size) << i;
    EXPECT_EQ(a.original, b.original) << i;
    EXPECT_EQ(a.metadata.checksum & 0xFFFFFFFFu, b.metadata.checksum) << i;
    EXPECT_EQ(a.metadata.mode, b.metadata.mode) << i;
    EXPECT_EQ(a.metadata.mtimeSeconds, b.metadata.mtimeSeconds) << i;
    EXPECT_EQ(a.metadata.mtimeNanoseconds, b.metadata.mtimeNanoseconds) << i;
    EXPECT_EQ(a.metadata.uid, b.metadata.uid) << i;
    EXPECT_EQ(a.metadata.gid, b.metadata.gid) << i;
    EXPECT_EQ(a.metadata.flags, b.metadata.flags) << i;
    EXPECT_EQ(a.metadata.realLength, b.metadata.realLength) << i;
    EXPECT_STREQ(entries.text(a.userAt), back.text(b.userAt)) << i;
    EXPECT_EQ(back.text(b.groupAt) == nullptr, i != 1) << i;
  }
  EXPECT_STREQ(back.text(back[3].targetAt), "../x");
  EXPECT_STREQ(back.text(back[1].groupAt), "root");
}

// Where runs would be longer, the nanoseconds take 4 bytes each (coding byte 0).
TEST(ArchiveTrailer, DistinctNanosecondsAreFourBytesEach) {
  ResourceMeter meter;
  EntryList entries(meter);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ArchiveEntry e;
    e.nameAt = entries.addText(i == 0 ? "a" : i == 1 ? "b" : "c");
    e.size = 1;
    e.metadata.mtimeNanoseconds = 999999990u + i;
    entries.add(e);
  }
  const Bytes trailer = written(entries, TrailerSums{10, 20, 0, 0, 0});
  Bytes expected;
  // Pad, version, n = 3, m = 0, three zero checksums, then the coding byte 0.
  append(expected, {0xFF, 0xFF, 0xFF, 0xFF, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (std::uint32_t i = 0; i < 3; ++i) appendFixed(expected, 999999990u + i, 4);
  EXPECT_EQ(Bytes(trailer.begin(), trailer.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  EntryList back(meter);
  for (const char* name : {"a", "b", "c"}) {
    ArchiveEntry e;
    e.nameAt = back.addText(name);
    e.size = 1;
    back.add(e);
  }
  ArchiveTrailer read;
  ASSERT_TRUE(readBack(trailer, 10, 20, back, read));
  EXPECT_EQ(back[2].metadata.mtimeNanoseconds, 999999992u);
}

TEST(ArchiveTrailer, VersionOneStillReads) {
  Bytes trailer;
  append(trailer, {0xFF, 0xFF, 0xFF, 0xFF, 1});
  appendFixed(trailer, 2, 4);
  for (int i = 0; i < 2; ++i) {
    appendFixed(trailer, 0xA0A0A0A0A0A0A0A0ull + static_cast<std::uint64_t>(i), 8);
    append(trailer, {i});  // flags: the second not archived
    appendFixed(trailer, 0640, 4);
    appendFixed(trailer, static_cast<std::uint64_t>(-5 + i), 8);
    appendFixed(trailer, 123, 4);
  }
  appendFixed(trailer, 7, 8);
  appendFixed(trailer, 0xBBull, 8);
  appendFixed(trailer, 0xCCull, 8);
  appendFixed(trailer, Checksum64::of(trailer.data(), trailer.size()), 8);
  appendFixed(trailer, trailer.size() + 12, 4);
  appendText(trailer, "tulvoTRL");
  ResourceMeter meter;
  EntryList entries(meter);
  addHeaderFiles(entries);
  ArchiveTrailer read;
  ASSERT_TRUE(readBack(trailer, 10, 7, entries, read));
  EXPECT_EQ(read.version(), 1);
  EXPECT_FALSE(read.hasContentsChecksum());
  EXPECT_EQ(read.headerChecksum(), 0xBBu);
  EXPECT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[1].metadata.checksum, 0xA0A0A0A0A0A0A0A1ull);
  EXPECT_EQ(entries[1].metadata.checksumMask, ~std::uint64_t{0});
  EXPECT_EQ(entries[1].metadata.flags, EntryMetadata::kNotArchived);
  EXPECT_EQ(entries[0].metadata.mtimeSeconds, -5);
  EXPECT_EQ(entries[0].metadata.mode, 0640u);
}

// Every cut and every changed byte, with the trailer's own checksum made to fit again so that
// the table's parse meets the damage: refused or read within its bounds, never a crash (the
// sanitizer build watches the reads). A change of a byte the parse does not check may read.
TEST(ArchiveTrailer, DamagedTablesAreRefusedWithinTheirBounds) {
  ResourceMeter meter;
  EntryList entries(meter);
  fillEntries(entries);
  const Bytes trailer = written(entries, TrailerSums{20, 30, 1, 2, 3});
  const std::size_t sealAt = trailer.size() - 20;
  int refused = 0;
  for (std::size_t at = 4; at < sealAt; ++at) {
    for (const int change : {0x01, 0x80, 0xFF}) {
      Bytes damaged = trailer;
      damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ change);
      storeBigEndian64(damaged.data() + sealAt, Checksum64::of(damaged.data(), sealAt));
      EntryList back(meter);
      addHeaderFiles(back);
      ArchiveTrailer read;
      if (!readBack(damaged, 20, 30, back, read)) ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  for (std::size_t cut = 1; cut < trailer.size(); ++cut) {
    const Bytes shorter(trailer.begin() + static_cast<std::ptrdiff_t>(cut), trailer.end());
    EntryList back(meter);
    addHeaderFiles(back);
    ArchiveTrailer read;
    EXPECT_FALSE(readBack(shorter, 20, 30, back, read)) << cut;
  }
  // An unsealed change is refused by the trailer's checksum alone.
  Bytes damaged = trailer;
  damaged[10] ^= 1;
  EntryList back(meter);
  addHeaderFiles(back);
  ArchiveTrailer read;
  EXPECT_FALSE(readBack(damaged, 20, 30, back, read));
}

}  // namespace
}  // namespace tulvo
