// Feeds arbitrary bytes to the archive reader as if they were an archive: the header read and
// parse, the output-directory and stored-name checks for every listed name, the trailer found
// from the end, and, as a level-0 archive, the skipping and checking of every listed file through
// the extractor's reader. No input may crash,
// hang or read outside what it was given; corrupted or truncated input ends in a FatalError. Every
// input gets its own meter, status, body decoder and extractor, as a run of the program would.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "coder/body_decoder.h"
#include "common/fatal_error.h"
#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "common/tracked_string.h"
#include "frontend/archive_header.h"
#include "frontend/archive_trailer.h"
#include "frontend/entry_list.h"
#include "frontend/file_flow.h"
#include "frontend/run_status.h"

namespace {

std::FILE* openBytes(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& copy) {
  if (size == 0) return std::tmpfile();
  copy.assign(data, data + size);
  return fmemopen(copy.data(), copy.size(), "rb");
}

bool initialise() {
  // The reader reports on stdout; the fuzzer's own output stays on stderr.
  std::freopen("/dev/null", "w", stdout);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tulvo;
  static const bool initialised = initialise();
  (void)initialised;
  std::vector<std::uint8_t> copy;
  std::FILE* archive = openBytes(data, size, copy);
  if (archive == nullptr) return 0;
  ResourceMeter meter;
  RunStatus status;
  ArchiveContents contents(meter);
  try {
    readArchiveHeader(archive, "fuzz.tulvo", contents);
    TrackedString directory(meter);
    TrackedString path(meter);
    for (std::int32_t i = 0; i < contents.fileCount; ++i) {
      const char* name = contents.names[i];
      deriveOutputDirectory(directory, name, nullptr);
      deriveOutputDirectory(directory, "fuzz.tulvo", name);
      deriveOutputDirectory(directory, "fuzz.tulvo", nullptr);
      path.assign(directory.c_str());
      path.append(name);
      (void)storedNameRefused(name);
    }
    // The trailer, found from the end as extraction finds it.
    const auto length = static_cast<std::int64_t>(size);
    EntryList entries(meter);
    for (std::int32_t i = 0; i < contents.fileCount; ++i) {
      ArchiveEntry entry;
      entry.size = contents.sizes[i];
      entry.nameAt = entries.addText(contents.names[i]);
      entries.add(entry);
    }
    ArchiveTrailer trailer;
    const bool trailed = (contents.hasTrailer || ArchiveTrailer::endsWithMagic(archive, length)) &&
                         trailer.read(archive, 0, length, contents.headerLength, entries);
    // The walk over joined members from the end, as the reader of joined archives walks it:
    // each member found there whole is stepped over, and each step moves back at least a byte.
    for (std::int64_t end = length; end > 0;) {
      const std::int64_t member = ArchiveTrailer::memberLengthAt(archive, end, meter);
      if (member <= 0 || member > end) break;
      end -= member;
    }
    fseeko(archive, static_cast<off_t>(contents.headerLength), SEEK_SET);
    // The body as a level-0 archive: every listed byte is decoded, checked and dropped. Each
    // decoded byte takes at least one body byte, so the body's length bounds the work.
    BodyDecoder decoder(meter, 0, archive, trailed ? trailer.bodyLength() : -1);
    ProgressDisplay progress(meter, stdout, ProgressDisplay::Screen{});
    FileExtractor extractor(meter, status, progress, decoder);
    for (std::int32_t i = 0; i < contents.fileCount; ++i) {
      extractor.dropFile(contents.names[i], contents.sizes[i], trailed ? &entries[i].metadata : nullptr, DropReason::kNotWritten);
    }
  } catch (const FatalError&) {
  }
  std::fclose(archive);
  return 0;
}
