// Segment detection, the segment stream and the reader: where JPEG images and x86 code are cut
// out of a chunk (both sides of every distance limit), how segments are framed, and that the
// reader restores every chunk exactly: synthetic data, real executables, files past 4 GiB, and
// streams that end early or carry headers the writer never produces.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/resource_meter.h"
#include "support/stream_bytes.h"
#include "transforms/segment_reader.h"
#include "transforms/segment_writer.h"

namespace tulvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

using stream_bytes::contents;
using stream_bytes::streamOf;

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The segment stream of one chunk made of all of `chunk`.
Bytes segmentStream(const Bytes& chunk) {
  std::FILE* in = streamOf(chunk);
  std::FILE* out = std::tmpfile();
  ResourceMeter meter;
  writeSegments(meter, in, out, static_cast<std::int32_t>(chunk.size()));
  EXPECT_EQ(std::ftell(in), static_cast<long>(chunk.size()));
  Bytes stream = contents(out);
  std::fclose(in);
  std::fclose(out);
  return stream;
}

struct Segment {
  std::int32_t kind;
  std::int64_t start;   // offset of its first byte in the chunk
  std::int64_t length;  // input bytes
  bool operator==(const Segment&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Segment& s) {
  return out << "{kind " << s.kind << ", start " << s.start << ", length " << s.length << "}";
}

// The segments of a stream, checked for well-formed framing on the way.
std::vector<Segment> segmentsOf(const Bytes& stream) {
  std::vector<Segment> segments;
  std::size_t p = 0;
  std::int64_t start = 0;
  while (p < stream.size()) {
    EXPECT_LE(p + 5, stream.size());
    if (p + 5 > stream.size()) break;
    const std::int32_t kind = stream[p];
    const std::int64_t length = static_cast<std::int64_t>(stream[p + 1]) << 24 | stream[p + 2] << 16 | stream[p + 3] << 8 | stream[p + 4];
    EXPECT_GT(length, 0);
    EXPECT_LE(kind, 2);
    segments.push_back({kind, start, length});
    p += 5 + static_cast<std::size_t>(length) + (kind == kExecutable ? 8 : 0);
    start += length;
  }
  EXPECT_EQ(p, stream.size());
  return segments;
}

using stream_bytes::VectorSource;

// Writes the chunk, reads it back through a fresh reader and checks that exactly the stream was
// consumed and the reader is between segments again. Returns the segments for further checks.
std::vector<Segment> expectRoundTrip(const Bytes& chunk, const std::string& name) {
  const Bytes stream = segmentStream(chunk);
  SegmentReader reader;
  VectorSource source{&stream};
  std::size_t firstMismatch = chunk.size();
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (reader.nextByte(source) != chunk[i] && firstMismatch == chunk.size()) firstMismatch = i;
  }
  EXPECT_EQ(firstMismatch, chunk.size()) << name;
  EXPECT_EQ(source.position, stream.size()) << name;
  EXPECT_TRUE(reader.betweenSegments()) << name;
  return segmentsOf(stream);
}

// --- Synthetic JPEG images ---------------------------------------------------------------------

struct JpegShape {
  std::int32_t imageToScan = 200;  // offset of the DA of FF DA after the E0 of FF D8 FF E0
  std::int32_t frameToScan = 50;   // offset of that DA after the 08 of the frame header
  std::uint8_t frameMarker = 0xC0;
  std::uint8_t precision = 8;
  std::uint8_t endMarker = 0xD9;   // 0: no end marker
  std::int32_t entropyBytes = 3000;
};

// A JPEG-like sequence with the markers the scanner looks at; filler bytes contain none.
Bytes jpeg(const JpegShape& shape, std::mt19937& random) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  const std::int32_t gapBeforeFrame = shape.imageToScan - shape.frameToScan - 21;
  const std::int32_t gapBeforeScan = shape.frameToScan - 16;
  b.insert(b.end(), static_cast<std::size_t>(gapBeforeFrame), 0x11);
  b = concat(b, {0xFF, shape.frameMarker, 0x00, 0x11, shape.precision, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01, 0x22, 0x00,
                 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
  b.insert(b.end(), static_cast<std::size_t>(gapBeforeScan), 0x11);
  b = concat(b, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
  for (std::int32_t i = 0; i < shape.entropyBytes; ++i) {
    b.push_back(static_cast<std::uint8_t>(0x20 + random() % 0x60));
    if (i % 97 == 0) b = concat(b, {0xFF, 0x00});  // stuffed byte
    if (i % 500 == 250) b = concat(b, {0xFF, static_cast<std::uint8_t>(0xD0 + (i / 500) % 8)});  // restart marker
  }
  if (shape.endMarker != 0) b = concat(b, {0xFF, shape.endMarker});
  return b;
}

Bytes text(std::size_t n, std::mt19937& random) {
  static const char kWords[] = "the quick brown fox jumps over a lazy dog while segments pass by ";
  Bytes b(n);
  std::size_t p = random() % 40;
  for (auto& c : b) c = static_cast<std::uint8_t>(kWords[p++ % (sizeof(kWords) - 1)]);
  return b;
}

TEST(SegmentFramingTest, ChunkWithoutImagesOrCodeIsOnePlainSegment) {
  std::mt19937 random(1);
  for (std::size_t n : {1u, 2u, 5u, 4097u, 100000u}) {
    const Bytes chunk = text(n, random);
    const Bytes stream = segmentStream(chunk);
    const Bytes header = {0, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    EXPECT_EQ(stream, concat(header, chunk)) << "n=" << n;
  }
}

TEST(SegmentFramingTest, JpegIsCutOutUpToAndIncludingItsEndMarker) {
  std::mt19937 random(2);
  const struct {
    const char* name;
    std::size_t prefix;
    std::uint8_t endMarker;
  } cases[] = {
      {"at offset 0", 0, 0xD9},
      {"after text", 1000, 0xD9},
      {"right after a byte", 1, 0xD9},
      // Any marker other than a stuffed byte or a restart marker ends the image.
      {"ends at another marker", 300, 0xC4},
  };
  for (const auto& c : cases) {
    JpegShape shape;
    shape.endMarker = c.endMarker;
    const Bytes image = jpeg(shape, random);
    const Bytes tail = text(777, random);
    const Bytes chunk = concat(concat(text(c.prefix, random), image), tail);
    std::vector<Segment> expected;
    if (c.prefix > 0) expected.push_back({kPlain, 0, static_cast<std::int64_t>(c.prefix)});
    expected.push_back({kJpeg, static_cast<std::int64_t>(c.prefix), static_cast<std::int64_t>(image.size())});
    expected.push_back({kPlain, static_cast<std::int64_t>(c.prefix + image.size()), 777});
    EXPECT_EQ(expectRoundTrip(chunk, c.name), expected) << c.name;
    const Bytes stream = segmentStream(chunk);
    const std::size_t jpegPayload = c.prefix > 0 ? 5 + c.prefix + 5 : 5;
    EXPECT_EQ(stream[jpegPayload], 0xFF) << c.name;
    EXPECT_EQ(stream[jpegPayload + 1], 0xD8) << c.name;
  }
}

TEST(SegmentFramingTest, JpegWithoutEndMarkerRunsToTheChunkEnd) {
  std::mt19937 random(3);
  JpegShape shape;
  shape.endMarker = 0;
  const Bytes image = jpeg(shape, random);
  const Bytes chunk = concat(text(50, random), image);
  const std::vector<Segment> expected = {{kPlain, 0, 50}, {kJpeg, 50, static_cast<std::int64_t>(image.size())}};
  EXPECT_EQ(expectRoundTrip(chunk, "no end"), expected);

  // The same image cut by a chunk boundary, its end marker in the next chunk: each chunk is
  // written from the one input stream in turn, and the second starts again in plain, so the
  // image's tail and its end marker are plain data there.
  const Bytes tail = concat(concat(text(300, random), {0xFF, 0xD9}), text(200, random));
  std::FILE* in = streamOf(concat(chunk, tail));
  std::FILE* first = std::tmpfile();
  std::FILE* second = std::tmpfile();
  ResourceMeter meter;
  writeSegments(meter, in, first, static_cast<std::int32_t>(chunk.size()));
  writeSegments(meter, in, second, static_cast<std::int32_t>(tail.size()));
  EXPECT_EQ(segmentsOf(contents(first)), expected);
  const Bytes header = {0, 0, 0, static_cast<std::uint8_t>(tail.size() >> 8), static_cast<std::uint8_t>(tail.size())};
  EXPECT_EQ(contents(second), concat(header, tail));
  std::fclose(in);
  std::fclose(first);
  std::fclose(second);
}

TEST(SegmentFramingTest, JpegDistanceLimitsAndFrameTypes) {
  std::mt19937 random(4);
  const struct {
    const char* name;
    std::int32_t imageToScan, frameToScan;
    std::uint8_t frameMarker, precision;
    bool separated;
  } cases[] = {
      {"near", 200, 50, 0xC0, 8, true},
      {"at both limits", 65535, 4095, 0xC0, 8, true},
      {"scan too far from the image start", 65536, 50, 0xC0, 8, false},
      {"scan too far from the frame", 6000, 4096, 0xC0, 8, false},
      {"progressive", 200, 50, 0xC2, 8, false},
      {"12-bit samples", 200, 50, 0xC0, 12, false},
  };
  for (const auto& c : cases) {
    JpegShape shape;
    shape.imageToScan = c.imageToScan;
    shape.frameToScan = c.frameToScan;
    shape.frameMarker = c.frameMarker;
    shape.precision = c.precision;
    const Bytes image = jpeg(shape, random);
    const Bytes chunk = concat(concat(text(64, random), image), text(64, random));
    const std::vector<Segment> segments = expectRoundTrip(chunk, c.name);
    if (c.separated) {
      ASSERT_EQ(segments.size(), 3u) << c.name;
      EXPECT_EQ(segments[1], (Segment{kJpeg, 64, static_cast<std::int64_t>(image.size())})) << c.name;
    } else {
      EXPECT_EQ(segments, (std::vector<Segment>{{kPlain, 0, static_cast<std::int64_t>(chunk.size())}})) << c.name;
    }
  }
}

// --- Synthetic x86 code ------------------------------------------------------------------------

// Letters only: no opcode E8/E9, no 00/FF, no JPEG marker.
void fill(Bytes& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) b[i] = static_cast<std::uint8_t>('a' + (i * 7 + i / 13) % 26);
}

// Writes a relative call at `at` to the absolute chunk position `target`.
void putCall(Bytes& b, std::size_t at, std::int64_t target, std::uint8_t opcode = 0xE8) {
  const std::uint32_t displacement = static_cast<std::uint32_t>(target - static_cast<std::int64_t>(at) - 5);
  b[at] = opcode;
  for (int k = 0; k < 4; ++k) b[at + 1 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(displacement >> (8 * k));
}

TEST(SegmentFramingTest, CodeStartsFiveBytesBeforeTheEarliestEarlierCall) {
  const struct {
    const char* name;
    std::vector<std::size_t> calls;  // positions of calls to one target
    std::int64_t start, end;         // expected executable segment, or start -1 for none
    std::size_t size = 0;            // chunk size; 0: 6000 bytes past the last call
  } cases[] = {
      // The first call is no hit (its target was not seen); the 2nd to 5th are. The fifth makes
      // four hits in a row, and code starts 5 bytes before the first call's last byte.
      {"five calls", {1000, 1037, 1074, 1111, 1148}, 999, 1152},
      {"four calls are too few", {1000, 1037, 1074, 1111}, -1, 0},
      // The earliest call the hits refer to may lie well before the run.
      {"earlier first call", {1000, 4000, 4037, 4074, 4111, 4148}, 999, 4152},
      {"many calls", {2000, 2100, 2200, 2300, 2400, 2500, 2600, 2700, 6000, 9000}, 1999, 9004},
      // More than 4095 bytes between two calls to the target: that call is no hit.
      {"too far apart", {1000, 5100, 9200, 13300, 17400}, -1, 0},
      // The last hit is at 1152: code ends once a byte lies more than 4096 past it, else it runs to
      // the end of the chunk.
      {"4097 bytes after the last hit", {1000, 1037, 1074, 1111, 1148}, 999, 1152, 1152 + 4097 + 1},
      {"4096 bytes after the last hit", {1000, 1037, 1074, 1111, 1148}, 999, 1152 + 4096 + 1, 1152 + 4096 + 1},
  };
  for (const auto& c : cases) {
    Bytes chunk(c.size != 0 ? c.size : c.calls.back() + 6000);
    fill(chunk, 0, chunk.size());
    for (std::size_t at : c.calls) putCall(chunk, at, 300);
    const std::vector<Segment> segments = expectRoundTrip(chunk, c.name);
    const std::int64_t n = static_cast<std::int64_t>(chunk.size());
    if (c.start < 0) {
      EXPECT_EQ(segments, (std::vector<Segment>{{kPlain, 0, n}})) << c.name;
    } else {
      // The code ends at the last hit's displacement top byte, which the next segment starts with.
      std::vector<Segment> expected = {{kPlain, 0, c.start}, {kExecutable, c.start, c.end - c.start}};
      if (c.end < n) expected.push_back({kPlain, c.end, n - c.end});
      EXPECT_EQ(segments, expected) << c.name;
    }
  }
}

// Calls 4000 bytes apart: the plain scan finds four hits and starts code 5 bytes before the first
// call, but the code scan restarts with empty tables, so the call referring to that first call
// (now at scan offset 5) is no hit and the next one comes too late: the code scan ends with no
// hit at its own start. That zero-length code segment only switches the kind back, and the next
// plain scan starts code one call later, and so on: the chunk comes out as plain segments.
TEST(SegmentFramingTest, CodeScanWithoutAHitInItsFirst4097BytesEndsAtItsStart) {
  Bytes chunk(27000);
  fill(chunk, 0, chunk.size());
  for (std::size_t at = 1000; at <= 21000; at += 4000) putCall(chunk, at, 300);
  const std::vector<Segment> expected = {{kPlain, 0, 999}, {kPlain, 999, 4000}, {kPlain, 4999, 27000 - 4999}};
  EXPECT_EQ(expectRoundTrip(chunk, "calls 4000 apart"), expected);
}

TEST(SegmentFramingTest, AMissResetsTheRunOfHits) {
  // Calls to target 300, with a call to a fresh target after every `between` of them.
  for (std::size_t between : {3u, 4u}) {
    Bytes chunk(20000);
    fill(chunk, 0, chunk.size());
    std::size_t at = 1000;
    std::int64_t fresh = 5000;
    putCall(chunk, at, 300);  // the first call to 300 is never a hit
    at += 41;
    for (int group = 0; group < 8; ++group) {
      for (std::size_t k = 0; k < between; ++k, at += 41) putCall(chunk, at, 300);
      putCall(chunk, at, fresh, 0xE9);
      fresh += 3;
      at += 41;
    }
    const std::vector<Segment> segments = expectRoundTrip(chunk, "miss");
    if (between == 3) {
      EXPECT_EQ(segments.size(), 1u) << "three hits between misses never make code";
    } else {
      ASSERT_EQ(segments.size(), 3u);
      EXPECT_EQ(segments[1].kind, kExecutable);
      EXPECT_EQ(segments[1].start, 999);
    }
  }
}

TEST(SegmentFramingTest, TwoCodeStretchesAndAnImageInOneChunk) {
  std::mt19937 random(5);
  Bytes chunk(40000);
  fill(chunk, 0, chunk.size());
  for (std::size_t k = 0; k < 20; ++k) putCall(chunk, 1000 + 50 * k, 200 + 7 * (k % 3));
  for (std::size_t k = 0; k < 20; ++k) putCall(chunk, 20000 + 61 * k, 30000 - 5 * (k % 4), k % 2 ? 0xE8 : 0xE9);
  JpegShape shape;
  shape.entropyBytes = 2000;
  const Bytes image = jpeg(shape, random);
  std::copy(image.begin(), image.end(), chunk.begin() + 10000);
  const std::vector<Segment> segments = expectRoundTrip(chunk, "mixed");
  std::vector<std::int32_t> kinds;
  for (const Segment& s : segments) kinds.push_back(s.kind);
  EXPECT_EQ(kinds, (std::vector<std::int32_t>{kPlain, kExecutable, kPlain, kJpeg, kPlain, kExecutable, kPlain}));
}

TEST(SegmentFramingTest, ReaderRestoresEveryKindOfChunk) {
  std::mt19937 random(6);
  Bytes randomBytes(300000);
  for (auto& b : randomBytes) b = static_cast<std::uint8_t>(random());
  Bytes dense(300000);
  for (auto& b : dense) {
    static constexpr std::uint8_t kPool[] = {0xE8, 0xE9, 0x00, 0xFF, 0xE8, 0x00, 0xFF, 0x12};
    b = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : kPool[random() % 8];
  }
  Bytes overlapping(100000);
  for (std::size_t i = 0; i < overlapping.size(); ++i) overlapping[i] = (i % 7 < 2) ? 0xE8 : 0x00;
  // Code throughout, with calls packed across the 65536-byte block edges of the segment (some
  // opcodes land in the last four bytes of a block) and calls to targets past 16 MiB, whose
  // absolute form wraps in 25 bits.
  Bytes blocks(300000);
  fill(blocks, 0, blocks.size());
  for (std::size_t at = 100; at + 5 < blocks.size(); at += 23) putCall(blocks, at, static_cast<std::int64_t>(at % 4096) * 16);
  for (std::size_t edge = 65536; edge < blocks.size(); edge += 65536) {
    for (std::size_t at = edge - 400; at < edge + 100; at += 5) putCall(blocks, at, static_cast<std::int64_t>(at % 512));
  }
  for (std::size_t at = 3001; at < blocks.size(); at += 9999) {
    putCall(blocks, at, 0x01000000 + static_cast<std::int64_t>(at / 2));
  }
  const struct {
    const char* name;
    const Bytes* chunk;
  } cases[] = {{"random", &randomBytes}, {"E8/E9 everywhere", &dense}, {"E8 E8 00 00 00 00 00", &overlapping},
               {"block edges and far targets", &blocks}};
  for (const auto& c : cases) expectRoundTrip(*c.chunk, c.name);
  // The block case is code throughout, so its edges really are inside an executable segment.
  const std::vector<Segment> segments = segmentsOf(segmentStream(blocks));
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments[segments.size() > 1 ? 1 : 0].kind, kExecutable);
}

TEST(SegmentFramingTest, ReaderRestoresRealExecutables) {
  int tested = 0;
  for (const char* path : {"/usr/bin/cmake", "/usr/bin/ls", "/usr/bin/bash", "/usr/bin/g++", "/usr/bin/git"}) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) continue;
    Bytes chunk(4u << 20);
    chunk.resize(std::fread(chunk.data(), 1, chunk.size(), f));
    std::fclose(f);
    const std::vector<Segment> segments = expectRoundTrip(chunk, path);
    bool code = false;
    for (const Segment& s : segments) code = code || s.kind == kExecutable;
    EXPECT_TRUE(code) << path << ": no code found in a program";
    ++tested;
  }
  if (tested == 0) GTEST_SKIP() << "no programs found under /usr/bin";
}

TEST(SegmentFramingTest, ChunkBeyondFourGibibytesKeepsTheLowBitsOfItsBase) {
  // A sparse file whose chunk starts 3000 bytes before 2^32: the base wraps, the chunk restores.
  Bytes chunk(20000);
  fill(chunk, 0, chunk.size());
  for (std::size_t k = 0; k < 300; ++k) putCall(chunk, 100 + 41 * k, 50 + 9 * (k % 5));
  for (std::int64_t position : {std::int64_t{0x80000000} - 7, std::int64_t{0x100000000} - 3000}) {
    std::FILE* in = std::tmpfile();
    ASSERT_EQ(std::fseek(in, static_cast<long>(position), SEEK_SET), 0);
    std::fwrite(chunk.data(), 1, chunk.size(), in);
    ASSERT_EQ(std::fseek(in, static_cast<long>(position), SEEK_SET), 0);
    std::FILE* out = std::tmpfile();
    ResourceMeter meter;
    writeSegments(meter, in, out, static_cast<std::int32_t>(chunk.size()));
    EXPECT_EQ(std::ftell(in), static_cast<long>(position + static_cast<std::int64_t>(chunk.size())));
    const Bytes stream = contents(out);
    std::fclose(in);
    std::fclose(out);
    const std::vector<Segment> segments = segmentsOf(stream);
    ASSERT_GE(segments.size(), 2u);
    ASSERT_EQ(segments[1].kind, kExecutable);
    // The payload header's base: the low 32 bits of the segment's file position.
    const std::size_t header = 5 + static_cast<std::size_t>(segments[0].length) + 5 + 4;
    std::uint32_t base = 0;
    for (std::size_t k = 0; k < 4; ++k) base = base << 8 | stream[header + k];
    EXPECT_EQ(base, static_cast<std::uint32_t>(position + segments[1].start));
    SegmentReader reader;
    VectorSource source{&stream};
    Bytes output;
    for (std::size_t i = 0; i < chunk.size(); ++i) output.push_back(static_cast<std::uint8_t>(reader.nextByte(source)));
    EXPECT_TRUE(output == chunk) << "position " << position;
  }
}

TEST(SegmentFramingTest, InputEndingEarlyStopsTheWriter) {
  std::mt19937 random(8);
  Bytes chunk(5000);
  fill(chunk, 0, chunk.size());
  for (std::size_t k = 0; k < 30; ++k) putCall(chunk, 500 + 41 * k, 100);
  for (std::int32_t n : {5001, 9000, 100000}) {
    std::FILE* in = streamOf(chunk);
    std::FILE* out = std::tmpfile();
    ResourceMeter meter;
    writeSegments(meter, in, out, n);
    EXPECT_EQ(std::ftell(in), static_cast<long>(chunk.size()));
    const Bytes stream = contents(out);
    std::fclose(in);
    std::fclose(out);
    // Only complete segments are written, and they are a true prefix of the chunk.
    std::int64_t total = 0;
    for (const Segment& s : segmentsOf(stream)) total += s.length;
    EXPECT_LT(total, static_cast<std::int64_t>(chunk.size()));
    SegmentReader reader;
    VectorSource source{&stream};
    for (std::int64_t i = 0; i < total; ++i) ASSERT_EQ(reader.nextByte(source), chunk[static_cast<std::size_t>(i)]);
  }
}

TEST(SegmentReaderTest, HeadersTheWriterNeverProducesStillTerminate) {
  const struct {
    const char* name;
    Bytes stream;
    std::vector<std::int32_t> bytes;  // what the reader returns, call by call
  } cases[] = {
      {"ended source", {}, {-1, -1, -1}},
      {"zero lengths are skipped", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'x'}, {'x', -1}},
      {"top bit set counts as 1", {0, 0x80, 0, 0, 5, 'a', 0, 0, 0, 0, 1, 'b'}, {'a', 'b'}},
      {"unknown kind is plain", {7, 0, 0, 0, 2, 'p', 'q'}, {'p', 'q'}},
      {"jpeg kind is plain", {1, 0, 0, 0, 1, 0xFF}, {0xFF}},
      {"truncated header", {0, 0, 0}, {-1}},
  };
  for (const auto& c : cases) {
    SegmentReader reader;
    VectorSource source{&c.stream};
    std::vector<std::int32_t> got;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) got.push_back(reader.nextByte(source));
    EXPECT_EQ(got, c.bytes) << c.name;
    EXPECT_LE(source.calls, c.stream.size() + 6 * c.bytes.size()) << c.name;
  }
}

}  // namespace
}  // namespace tulvo
