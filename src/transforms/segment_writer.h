// Cuts a chunk into segments (plain data, baseline JPEG images, x86 code) and writes its segment
// stream: per segment a kind byte, the length as 4 big-endian bytes (always > 0 as written) and
// the payload, which is the bytes unchanged or, for x86 code, the executable transform.
//
// Easy to get wrong: the scanner's offsets count from its own first byte, and every boundary it
// reports is a seek relative to that start. Positions are 64-bit (files of 2 GiB and more);
// only the executable base is cut to its low 32 bits, which the transform's arithmetic modulo
// 2^32 makes exact.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/resource_meter.h"
#include "common/segment_kind.h"

namespace tulvo {

// Reads at most n bytes from the input's position, where a segment of `kind` begins, and returns
// the kind of the segment that follows, leaving the input at the boundary. When all n bytes are
// read without a boundary the input stands after them and `kind` is returned. Returns -1, with the
// input at its end, when the input ends first.
std::int32_t findSegmentBoundary(ResourceMeter& meter, std::FILE* input, std::int32_t n, std::int32_t kind);

// The writer's buffers and tables are counted in meter.
//
// Writes the segment stream of the n bytes at the input's position to output; the input then
// stands after them. If the input ends early the stream stops at the last complete segment (the
// file flow's verification then fails, since the stream holds fewer than n bytes).
void writeSegments(ResourceMeter& meter, std::FILE* input, std::FILE* output, std::int32_t n);

// The same stream, holding at most windowBytes of the chunk in memory at once (at least 65536, at
// most the chunk): the writer above uses 4 MiB, a whole level-0 chunk. Smaller windows make the
// writer re-read bytes that fell out of the window; tests use them to reach those paths.
void writeSegments(ResourceMeter& meter, std::FILE* input, std::FILE* output, std::int32_t n, std::int32_t windowBytes);

}  // namespace tulvo
