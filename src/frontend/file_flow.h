// Moving one file's bytes between the file system and the run's coder.
//
// compressFile cuts a file into chunks, writes each chunk's segment stream into a temporary file,
// proves that the stream reads back to exactly the chunk (through the same SegmentReader that
// extraction uses, fed by the coder's decompressByte over the temporary file), and only then codes
// it; a chunk that does not read back is coded as one plain segment. extractOrCompareFile writes a
// file that does not exist yet and compares one that does; skipFile decodes and drops.
//
// Easy to get wrong: the coded body must carry exactly the listed number of bytes for every file,
// whatever happened to the file since it was listed, because extraction reads each later file
// from where this one ends; and extraction must decode every listed byte of a file even after a
// difference or a write error, to stay in step with the body.
#pragma once

#include <cstdint>
#include <cstdio>

#include "coder/arithmetic_coder.h"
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
using SegmentStreamWriter = void (*)(std::FILE* input, std::FILE* output, std::int32_t n);

// Compresses the file at name, of the size listed in the header, into the coded body written to
// archive (the stream the coder writes). A file that cannot be opened ends the run.
void compressFile(const char* name, std::int64_t size, ArithmeticCoder& coder, std::FILE* archive,
                  SegmentStreamWriter writer = writeSegments);

// Decodes size bytes and writes them to path, or compares them with the file at path when it
// exists. Failures are reported and recorded in runStatus; a truncated or damaged body ends the run.
void extractOrCompareFile(const char* path, std::int64_t size, ArithmeticCoder& coder);

// Decodes size bytes and drops them ("not extracted").
void skipFile(const char* path, std::int64_t size, ArithmeticCoder& coder);

// Prints the progress counter at every positive multiple of 4096.
void showProgress(std::int64_t count);

// Creates one directory; true only when this call created it.
bool makeDirectory(const char* path);

// The one reader that follows the archive's segment stream across all files of an extraction.
SegmentReader& extractionReader();
// Starts a fresh extraction reader (between segments), for a new run in the same process.
void resetExtractionReader();

}  // namespace tulvo
