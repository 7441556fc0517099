/*
 * Takes archives apart for tests. The two functions on strings first look for the marker at offset
 * 8 and count the trailer back from the end only when it is there, so an archive without one never
 * has its last bytes taken for a length. The reader of files on disk goes through the header
 * first, because the trailer is read against the entries and header length that come from it.
 */
#include "support/archive_format.h"

#include <cstdint>
#include <stdexcept>

#include <cstdio>

#include "frontend/archive_header.h"
#include "frontend/archive_trailer.h"

namespace tulvo::testing {

namespace {

// Where the marker stands in the first line ("tulvo -N" and the marker), or npos.
std::size_t markerAt(const std::string& archive) {
  const std::string marker = kTrailerMarker;
  return archive.size() >= 8 + marker.size() && archive.compare(8, marker.size(), marker) == 0 ? 8 : std::string::npos;
}

std::size_t trailerLength(const std::string& archive) {
  if (archive.size() < 12) throw std::runtime_error("archive too short for a trailer");
  std::uint32_t length = 0;
  // The length is big-endian: bytes 00 00 01 2C give 300.
  for (std::size_t k = archive.size() - 12; k < archive.size() - 8; ++k) length = length << 8 | static_cast<std::uint8_t>(archive[k]);
  // Callers subtract this length from the archive size, which would wrap around if it were larger.
  if (length > archive.size()) throw std::runtime_error("trailer longer than the archive");
  return length;
}

}  // namespace

std::string plainFormatArchive(const std::string& archive) {
  if (markerAt(archive) == std::string::npos) return archive;
  std::string plain = archive.substr(0, archive.size() - trailerLength(archive));
  plain.erase(8, std::string(kTrailerMarker).size());
  return plain;
}

std::string trailerOf(const std::string& archive) {
  if (markerAt(archive) == std::string::npos) return "";
  return archive.substr(archive.size() - trailerLength(archive));
}

bool readArchiveEntries(const std::string& path, EntryList& entries, ArchiveTrailer& trailer) {
  std::FILE* archive = std::fopen(path.c_str(), "rb");
  if (archive == nullptr) return false;
  ArchiveContents contents(entries.meter());
  readArchiveHeader(archive, path.c_str(), contents);
  for (std::int32_t i = 0; i < contents.fileCount; ++i) {
    ArchiveEntry entry;
    entry.size = contents.sizes[i];
    // Entries are added in header order, before the trailer is read into the same list.
    entry.nameAt = entries.addText(contents.names[i]);
    entries.add(entry);
  }
  fseeko(archive, 0, SEEK_END);
  const std::int64_t length = static_cast<std::int64_t>(ftello(archive));
  const bool read = trailer.read(archive, 0, length, contents.headerLength, entries);
  std::fclose(archive);
  return read;
}

}  // namespace tulvo::testing
