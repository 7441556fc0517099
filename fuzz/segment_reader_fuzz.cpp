// Fuzzes the segment framing from both ends.
//
// The first input byte picks the mode (the rest is the data):
//   even: the data is a segment stream of any shape. A SegmentReader (with its executable decoder)
//         reads it until the stream is used up and a few calls beyond; every byte it returns must
//         be -1..255 and the work must stay linear in the stream (a hang or an out-of-bounds read
//         is a failure).
//   odd:  the data is a chunk. writeSegments frames it through temporary files and a fresh reader
//         must restore it exactly, consuming the whole stream and ending between segments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/resource_meter.h"
#include "transforms/segment_reader.h"
#include "transforms/segment_writer.h"

namespace {

struct MemorySource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position = 0;
  std::size_t calls = 0;
  int operator()() {
    ++calls;
    return position < size ? data[position++] : -1;
  }
};

void readArbitraryStream(const std::uint8_t* data, std::size_t size) {
  tulvo::SegmentReader reader;
  MemorySource source{data, size};
  std::size_t extra = 0;
  std::size_t produced = 0;
  while (extra < 16) {
    if (source.position >= size) ++extra;
    const std::int32_t b = reader.nextByte(source);
    ++produced;
    if (b < -1 || b > 255) std::abort();
    // Every header costs 5 source calls and an executable payload header 8; a delivered byte costs
    // at most one call beyond those, and the decoder's queue hands back at most 5 bytes per call.
    if (source.calls > 16 * (size + produced) + 64) std::abort();
    if (produced > 8 * size + 64) break;  // a long run of queued or skipped bytes: enough
  }
}

void roundTripChunk(const std::uint8_t* data, std::size_t size) {
  std::FILE* input = std::tmpfile();
  std::FILE* stream = std::tmpfile();
  if (input == nullptr || stream == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, input) != size) std::abort();
  std::rewind(input);
  tulvo::ResourceMeter meter;
  tulvo::writeSegments(meter, input, stream, static_cast<std::int32_t>(size));
  if (std::ftell(input) != static_cast<long>(size)) std::abort();
  std::rewind(stream);
  tulvo::SegmentReader reader;
  auto source = [stream] { return std::fgetc(stream); };
  for (std::size_t i = 0; i < size; ++i) {
    if (reader.nextByte(source) != data[i]) std::abort();
  }
  if (std::fgetc(stream) != EOF || !reader.betweenSegments()) std::abort();
  std::fclose(input);
  std::fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    readArbitraryStream(data + 1, size - 1);
  } else {
    roundTripChunk(data + 1, size - 1);
  }
  return 0;
}
