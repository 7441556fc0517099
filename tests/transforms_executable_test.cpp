// The executable address transform: pinned rewrites, the payload header, block limits, 25-bit
// wrap-around, overlapping candidates, round trips over sizes and bases, consecutive payloads in
// one decoder, the read-error path and a decoder fed a malformed or ended stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/fatal_error.h"
#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "support/stream_bytes.h"
#include "transforms/executable_transform.h"
#include "transforms/segment_reader.h"

namespace tulvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

using stream_bytes::contents;
using stream_bytes::streamOf;

Bytes encodePayload(const Bytes& input, std::int32_t base) {
  std::FILE* in = streamOf(input);
  std::FILE* out = std::tmpfile();
  ResourceMeter meter;
  encode_exe(meter, in, out, static_cast<std::int32_t>(input.size()), base);
  EXPECT_EQ(std::ftell(in), static_cast<long>(input.size()));
  Bytes payload = contents(out);
  std::fclose(in);
  std::fclose(out);
  return payload;
}

using stream_bytes::VectorSource;

Bytes decodePayload(ExecutableDecoder& decoder, VectorSource& source, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(decoder.restoreExecutableByte(source)));
  return out;
}

Bytes bigEndian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ExecutableTransformTest, PinnedRewritesAndUnchangedBytes) {
  const struct {
    const char* name;
    Bytes input;
    std::int32_t base;
    Bytes transformed;
  } cases[] = {
      // target = displacement + base + offset just past it: 0x10 + 0x100 + 5.
      {"call", {0xE8, 0x10, 0x00, 0x00, 0x00}, 0x100, {0xE8, 0x15, 0x01, 0x00, 0x00}},
      // -16 + 0 + 8 = -8.
      {"backward jump", {'a', 'b', 'c', 0xE9, 0xF0, 0xFF, 0xFF, 0xFF}, 0, {'a', 'b', 'c', 0xE9, 0xF8, 0xFF, 0xFF, 0xFF}},
      // Top byte 01: a far target, left alone.
      {"far target", {0xE8, 0x10, 0x00, 0x00, 0x01}, 0x100, {0xE8, 0x10, 0x00, 0x00, 0x01}},
      // 0x00FF0000 + 0x00100000 + 5 = 0x010F0005 does not fit 25 signed bits: it wraps to 0xFF0F0005.
      {"25-bit wrap", {0xE8, 0x00, 0x00, 0xFF, 0x00}, 0x00100000, {0xE8, 0x05, 0x00, 0x0F, 0xFF}},
      // The base keeps only its low 32 bits: 0xFFFFFFF0 + 0x10 + 5 wraps to 5.
      {"base wraps", {0xE8, 0x10, 0x00, 0x00, 0x00}, static_cast<std::int32_t>(0xFFFFFFF0u), {0xE8, 0x05, 0x00, 0x00, 0x00}},
      // Descending: the candidate at 1 is rewritten first (0 + 6), then the one at 0 reads the
      // rewritten bytes E8 06 00 00 (0x6E8 + 5).
      {"overlapping", {0xE8, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, {0xE8, 0xED, 0x06, 0x00, 0x00, 0x00, 0x00}},
      // Shorter than an instruction: copied unchanged after the header.
      {"one byte", {0xE8}, 7, {0xE8}},
      {"four bytes", {0xE8, 0x00, 0x00, 0x00}, 7, {0xE8, 0x00, 0x00, 0x00}},
      {"no opcode", {0x90, 0x10, 0x00, 0x00, 0x00, 0xFF}, 7, {0x90, 0x10, 0x00, 0x00, 0x00, 0xFF}},
  };
  for (const auto& c : cases) {
    const Bytes payload = encodePayload(c.input, c.base);
    const Bytes header = concat(bigEndian(static_cast<std::uint32_t>(c.input.size())), bigEndian(static_cast<std::uint32_t>(c.base)));
    EXPECT_EQ(payload, concat(header, c.transformed)) << c.name;
    ExecutableDecoder decoder;
    VectorSource source{&payload};
    EXPECT_EQ(decodePayload(decoder, source, c.input.size()), c.input) << c.name;
    EXPECT_EQ(source.position, payload.size()) << c.name;
    EXPECT_TRUE(decoder.betweenPayloads()) << c.name;
  }
}

TEST(ExecutableTransformTest, RewritesStayInsideTheirBlock) {
  // One candidate E8 10 20 30 00 at position q of a payload of 2 blocks and a bit: rewritten only
  // when its last byte lies in the block of its opcode.
  const struct {
    std::size_t q;
    bool rewritten;
  } cases[] = {{0, true}, {65530, true}, {65531, true}, {65532, false}, {65534, false},
               {65535, false}, {65536, true}, {131072 - 5, true}, {131072 - 4, false}, {131072, true}};
  for (const auto& c : cases) {
    Bytes input(131072 + 9, 'x');
    const Bytes call = {0xE8, 0x10, 0x20, 0x30, 0x00};
    std::copy(call.begin(), call.end(), input.begin() + static_cast<std::ptrdiff_t>(c.q));
    const Bytes payload = encodePayload(input, 1000);
    const Bytes data(payload.begin() + 8, payload.end());
    const bool changed = !std::equal(call.begin(), call.end(), data.begin() + static_cast<std::ptrdiff_t>(c.q));
    EXPECT_EQ(changed, c.rewritten) << "q=" << c.q;
    if (c.rewritten) {
      const std::uint32_t target = 0x302010u + static_cast<std::uint32_t>(c.q) + 5u + 1000u;
      EXPECT_EQ(data[c.q + 1], target & 0xFF) << "q=" << c.q;
      EXPECT_EQ(data[c.q + 2], (target >> 8) & 0xFF) << "q=" << c.q;
    }
    ExecutableDecoder decoder;
    VectorSource source{&payload};
    EXPECT_EQ(decodePayload(decoder, source, input.size()), input) << "q=" << c.q;
  }
}

Bytes generate(const char* kind, std::size_t n, std::mt19937& random) {
  Bytes b(n);
  const std::string k = kind;
  for (std::size_t i = 0; i < n; ++i) {
    if (k == "random") {
      b[i] = static_cast<std::uint8_t>(random());
    } else if (k == "dense") {
      // Opcodes and 00/FF top bytes everywhere: most positions are candidates.
      static constexpr std::uint8_t kPool[] = {0xE8, 0xE9, 0x00, 0xFF, 0xE8, 0x00, 0xFF, 0x12};
      b[i] = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : kPool[random() % 8];
    } else {  // "overlapping": E8 E8 00 00 00 00 00 repeated
      static constexpr std::uint8_t kPattern[] = {0xE8, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00};
      b[i] = kPattern[i % 7];
    }
  }
  return b;
}

TEST(ExecutableTransformTest, RoundTripsOverSizesBasesAndContents) {
  std::mt19937 random(2024);
  const std::size_t sizes[] = {1, 4, 5, 6, 65535, 65536, 65537, 200003};
  const std::int32_t bases[] = {0, 1, 0x00FFFFFF, 0x7FFFFFFF, INT32_MIN, -1};
  for (const char* kind : {"random", "dense", "overlapping"}) {
    for (std::size_t n : sizes) {
      const Bytes input = generate(kind, n, random);
      for (std::int32_t base : bases) {
        const Bytes payload = encodePayload(input, base);
        ASSERT_EQ(payload.size(), n + 8);
        ExecutableDecoder decoder;
        VectorSource source{&payload};
        const Bytes output = decodePayload(decoder, source, n);
        EXPECT_TRUE(output == input) << kind << " n=" << n << " base=" << base;
        EXPECT_EQ(source.position, payload.size());
        EXPECT_TRUE(decoder.betweenPayloads());
      }
    }
  }
}

TEST(ExecutableTransformTest, ConsecutivePayloadsShareOneDecoder) {
  std::mt19937 random(7);
  const Bytes first = generate("dense", 70000, random);
  const Bytes second = generate("overlapping", 3, random);
  const Bytes third = generate("dense", 1234, random);
  // Three executable segments in a row, read by one segment reader (and so one decoder).
  Bytes stream;
  std::int32_t base = 5000;
  for (const Bytes* part : {&first, &second, &third}) {
    stream.push_back(2);
    stream = concat(stream, bigEndian(static_cast<std::uint32_t>(part->size())));
    stream = concat(stream, encodePayload(*part, base));
    base += static_cast<std::int32_t>(part->size());
  }
  SegmentReader reader;
  VectorSource source{&stream};
  Bytes output;
  for (std::size_t i = 0; i < first.size() + second.size() + third.size(); ++i) {
    output.push_back(static_cast<std::uint8_t>(reader.nextByte(source)));
  }
  EXPECT_TRUE(output == concat(concat(first, second), third));
  EXPECT_EQ(source.position, stream.size());
  EXPECT_TRUE(reader.betweenSegments());
}

TEST(ExecutableTransformTest, ShortInputIsAFatalReadError) {
  const Bytes input(100, 0x90);
  for (std::int32_t n : {101, 70000}) {
    std::FILE* in = streamOf(input);
    std::FILE* out = std::tmpfile();
    ResourceMeter meter;
    const std::int64_t before = meter.currentBytes;
    try {
      encode_exe(meter, in, out, n, 0);
      ADD_FAILURE() << "no error for n=" << n;
    } catch (const FatalError& error) {
      ASSERT_NE(error.message, nullptr);
      EXPECT_STREQ(error.message, "encode_exe read error");
    }
    EXPECT_EQ(meter.currentBytes, before);  // the block buffer was released on the way out
    std::fclose(in);
    std::fclose(out);
  }
}

TEST(ExecutableTransformTest, DecoderTerminatesOnEndedOrMalformedStreams) {
  const struct {
    const char* name;
    Bytes stream;
    std::size_t calls;  // restoreExecutableByte calls made
  } cases[] = {
      {"ended", {}, 10},
      // Size 0 reads the next header, which here is the end: size 0xFFFFFFFF.
      {"zero size then end", {0, 0, 0, 0, 0, 0, 0, 0}, 10},
      // A negative size: bytes pass through unchanged.
      {"negative size", {0x80, 0, 0, 0, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0}, 10},
      // More calls than the payload holds: the decoder reads the next header from what follows.
      {"overlong", {0, 0, 0, 2, 0, 0, 0, 0, 0xE8, 0x00, 0xE8}, 20},
  };
  for (const auto& c : cases) {
    ExecutableDecoder decoder;
    VectorSource source{&c.stream};
    for (std::size_t i = 0; i < c.calls; ++i) {
      const std::int32_t b = decoder.restoreExecutableByte(source);
      EXPECT_GE(b, -1) << c.name;
      EXPECT_LE(b, 255) << c.name;
    }
    // Bounded work: a header of 8 calls plus at most a few per byte.
    EXPECT_LE(source.calls, 8 * c.calls + 8) << c.name;
  }
}

}  // namespace
}  // namespace tulvo
