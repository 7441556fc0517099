// Moving one file's bytes between the file system and the run's coded body.
//
// FileCompressor::compressFile cuts a file into chunks, writes each chunk's segment stream into a
// temporary file, proves that the stream reads back to exactly the chunk (through the same
// SegmentReader that extraction uses, reading the temporary file), and only then codes it; a chunk that does not read back is coded as one plain segment.
// FileExtractor::extractOrCompareFile writes a file that does not exist yet (below the output
// tree, never through a link, under a temporary name until it is checked: output_tree.h,
// pending_file.h) and compares one that does; dropFile decodes and checks, writing nothing, for
// checks. One extractor follows the body's segment stream across all files of a run.
//
// Every file's bytes are checksummed as they are coded and as they are decoded. When the archive
// carries a trailer, a file is "done" (or "identical") only once all its bytes are decoded, its
// segment stream ends with it and its checksum matches; then its permission bits and
// modification time are restored. A file that fails any of these never gets its name, and since
// nothing after a damaged place of the body can be decoded, the run ends.
//
// Easy to get wrong: the coded body must carry exactly the listed number of bytes for every file,
// whatever happened to the file since it was listed, because extraction reads each later file
// from where this one ends; and extraction must decode every listed byte of a file even after a
// difference or a write error, to stay in step with the body.
#pragma once

#include <cstdint>
#include <cstdio>

#include "coder/body_decoder.h"
#include "coder/body_encoder.h"
#include "common/checksum.h"
#include "common/resource_meter.h"
#include "frontend/archive_trailer.h"
#include "frontend/output_tree.h"
#include "frontend/pending_file.h"
#include "frontend/progress_display.h"
#include "frontend/run_status.h"
#include "transforms/segment_reader.h"
#include "transforms/segment_writer.h"

namespace tulvo {

// Largest chunk: segment lengths are positive signed 32-bit numbers, so no chunk may reach 2^31
// bytes. 2^31 - 1 keeps every file below 2 GiB a single chunk at level 9, as it always was.
inline constexpr std::int64_t kLargestChunk = (std::int64_t{1} << 31) - 1;

// 2^(22+level) bytes, capped at kLargestChunk.
std::int64_t chunkSizeForLevel(std::int32_t level);

// Writes the segment stream of the next n input bytes (writeSegments; tests substitute writers
// whose streams do not read back, to reach the verification's failure paths).
using SegmentStreamWriter = void (*)(ResourceMeter& meter, std::FILE* input, std::FILE* output, std::int32_t n);

class FileCompressor {
 public:
  // Codes into the body that encoder writes to archive (named archiveName in reports); problems
  // are recorded in status, each file's line goes to progress. A write to the archive that
  // fails, or a signal (signal_watch.h), ends the run (fatalError) within 4096 bytes of input
  // after the stream reports it.
  FileCompressor(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, BodyEncoder& encoder,
                 std::FILE* archive, const char* archiveName, SegmentStreamWriter writer = writeSegments);

  // Compresses the file at name (its line shows storedName, reports about reading it name), of the
  // size listed in the header, and fills its trailer record (checksum of the bytes coded,
  // permission bits, owner, modification time). A file that cannot be opened any more is coded
  // as zeros, reported, and marked not archived; one that shrank is coded with zeros for its
  // missing tail, reported, and marked shrank with the bytes it had.
  void compressFile(const char* name, const char* storedName, std::int64_t size, FileRecord& record);
  // The same, its line showing name.
  void compressFile(const char* name, std::int64_t size, FileRecord& record) { compressFile(name, name, size, record); }
  // The checksum of every byte coded so far, all files one after another.
  std::uint64_t contentsChecksum() const { return contents_.digest(); }

 private:
  // The chunk of n bytes at input position pos (file offset offset) through the transforms:
  // written, verified and, when it verifies, coded. False when it did not verify (nothing coded).
  bool codeTransformedChunk(std::FILE* input, std::int32_t n, std::int64_t offset, std::int64_t pos);
  // "DIRECTORY: reason; the chunk is coded without its transforms" on stderr, for the first
  // temporary file of the transform check that could not be created or written in this run (a
  // warning: the chunk is coded plain, the archive stays complete and correct).
  void reportTemporaryFailure(const char* directory, int error);
  // Reads the segment stream back through a SegmentReader and compares it with the chunk.
  bool verifyChunk(std::FILE* segments, std::FILE* input, std::int32_t n, std::int64_t offset);
  // Codes a verified segment stream (raw at level 0, bit by bit above).
  void codeSegmentStream(std::FILE* segments, std::int64_t offset);
  // One plain segment of the n bytes at pos, zeros where the input (null: none) has none; the
  // file offset of the first zero coded for a missing byte, or -1 when none was.
  std::int64_t codePlainChunk(std::FILE* input, std::int32_t n, std::int64_t offset, std::int64_t pos);
  // The listed bytes of a file that cannot be read: zeros, chunk by chunk.
  void codeMissingFile(std::int64_t size);
  // Closes the file's line with how much the archive grew since start.
  void endWithCodedSize(std::int64_t start);
  // Reports a file whose size changed since it was listed, or that could not be read in full.
  void reportSizeChange(const char* name, std::int64_t size, std::int64_t present, bool padded);
  // Ends the run when a write to the archive has failed or a signal asked it to stop: "failed"
  // ends the file's line, and the system's reason (or the signal) is reported for the archive.
  void checkArchive();

  ResourceMeter& meter_;
  RunStatus& status_;
  ProgressDisplay& progress_;
  BodyEncoder& encoder_;
  std::FILE* archive_;
  const char* archiveName_;
  SegmentStreamWriter writer_;
  Checksum64 checksum_;    // the file's bytes coded so far
  Checksum64 chunkStart_;  // checksum_ before the chunk being verified
  Checksum64 contents_;    // every file's bytes coded so far, one file after another
  Checksum64 contentsChunkStart_;
  bool temporaryFailureReported_ = false;
};

// Why a file is decoded and checked but neither written nor compared, which decides its line.
enum class DropReason {
  kTest,         // --test: "Testing", then "ok" (or "not archived" or "shrank", failures)
  kNotSelected,  // a partial extraction does not select it: no line, only the progress moves
  kNotWritten,   // it cannot be written or compared (reported already): "Skipping", "not extracted"
  kNotArchived,  // the archive carries zeros for it: "Skipping", "not archived", and a report
};

class FileExtractor {
 public:
  // Decodes the body decoder reads; problems are recorded in status, each file's line goes to
  // progress. Files are extracted and compared below tree (open; null when the run only tests).
  FileExtractor(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, BodyDecoder& decoder,
                OutputTree* tree = nullptr);

  // Decodes size bytes and writes them to storedName below the output tree, or compares them
  // with the regular file there when one exists; path (the output directory's name followed by
  // storedName) names it in every message. A symbolic link anywhere in the stored path is never
  // followed: the file is skipped. A new file is written under a temporary name and gets its
  // name only once complete, checked and given its mode and time, never replacing anything that
  // appeared there meanwhile. record is the file's trailer record, or null when the archive
  // carries none. Failures are reported and recorded; a truncated or damaged body, or a signal
  // (signal_watch.h), ends the run, and the temporary file goes with it.
  // True when the file then holds exactly the archived bytes (written, or found identical), so
  // that copies and hard links can be made from it.
  bool extractOrCompareFile(const char* storedName, const char* path, std::int64_t size, const FileRecord* record);
  // Decodes size bytes and checks them, writing and comparing nothing; the line and the status
  // follow the reason.
  void dropFile(const char* path, std::int64_t size, const FileRecord* record, DropReason reason);
  // Decodes size bytes into a temporary spool, checks them and only then writes them to out (named
  // outName in reports): the bytes of one file reach out only once all of them are checked. A
  // spool or a write that fails ends the run.
  void writeFileTo(const char* name, std::int64_t size, const FileRecord* record, std::FILE* out, const char* outName);

  // The checksum of every byte decoded so far, all files one after another.
  std::uint64_t contentsChecksum() const { return contents_.digest(); }

  // From now on a regular file that stands under a stored name is replaced (written under a
  // temporary name and renamed over it once checked) instead of compared (--force).
  void setReplaceExisting(bool replace) { replaceExisting_ = replace; }

  // The reader that follows the segment stream of the whole body.
  const SegmentReader& reader() const { return reader_; }

 private:
  // What the decode loop hands over at a failure: the stream of a file being compared, to close
  // (may be null). A file being written is a PendingFile, which the unwinding removes.
  struct OpenOutput {
    std::FILE* stream = nullptr;
  };
  // The one decode loop: every listed byte of the file goes to consume(index, byte), then the
  // file is checked (complete, ends at a segment boundary, checksum when record is given). Any
  // failure closes what open holds, prints "failed" and ends the run.
  template <class Consume>
  void decodeFile(const char* path, std::int64_t size, const FileRecord* record, OpenOutput open, Consume consume);
  [[noreturn]] void endRun(const char* path, OpenOutput open, const char* reason);
  bool compareFile(const char* path, std::int64_t size, const FileRecord* record, std::FILE* existing);
  bool writeNewFile(const char* path, std::int64_t size, const FileRecord* record, PendingFile& output);
  // "<path>: shrank from N to M bytes while it was archived" on stderr for a shrunk file's
  // record, and the run fails; nothing for any other record.
  void reportShrunk(const char* path, std::int64_t size, const FileRecord* record);
  // Reports a symbolic link met in the stored path (the file is then skipped).
  void reportLinkInPath(const char* path);

  ResourceMeter& meter_;
  RunStatus& status_;
  ProgressDisplay& progress_;
  BodyDecoder& decoder_;
  OutputTree* tree_;
  bool replaceExisting_ = false;  // --force: existing files are replaced, not compared
  SegmentReader reader_;
  Checksum64 contents_;
};

}  // namespace tulvo
