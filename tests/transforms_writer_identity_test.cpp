// The block-reading segment writer and scanner against a byte-at-a-time reference kept here: the
// plain loop of one getc per byte, seeking back to each boundary, with the transform's rewrite
// loop written out again. Both must give the same segment stream, byte for byte, and leave the
// input at the same position, on random data, text, JPEG-like streams, dense E8/E9 bytes,
// synthetic code, real programs and pictures, for several chunk sizes (cutting images and code)
// and window sizes (forcing the window to slide and to re-read what fell out of it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/resource_meter.h"
#include "common/segment_kind.h"
#include "support/stream_bytes.h"
#include "transforms/segment_writer.h"

namespace tulvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- The reference: one byte per read, as simple as it can be ---------------------------------

std::int32_t referenceBoundary(std::FILE* input, std::int32_t n, std::int32_t kind) {
  // The scan starts at the current input position and leaves the input at the boundary it finds,
  // so the caller reads the segment's end from ftell and the next segment's kind from the return
  // value.
  const long scanStart = std::ftell(input);
  // Together these hold the last eight bytes. At step i the lowest byte of recent is byte i, its
  // top byte is byte i - 3, and the lowest byte of older is byte i - 4, which is where a five-byte
  // pattern ending at i begins.
  std::uint32_t recent = 0, older = 0;
  // Positions count from the start of the scan and 0 means not seen yet. An image mark needs four
  // bytes before it can match, so a real one is at least 3.
  std::int32_t imageStart = 0, frameMark = 0, scanMark = 0;
  std::vector<std::int32_t> lastDisplacement(256, 0), lastTarget(256, 0);
  std::int32_t hitCount = 0, lastHit = 0, earliestCall = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const int c = std::getc(input);
    // Running out of input is reported as -1 whatever was found so far, and the input stays at its
    // end.
    if (c < 0) return -1;
    older = (older << 8) | (recent >> 24);
    recent = (recent << 8) | static_cast<std::uint32_t>(c);
    // The mask accepts FF D8 FF E0 to EF. The mark is the position of the fourth byte, so the
    // image itself begins at imageStart - 3.
    if (i >= 3 && (recent & 0xFFFFFFF0u) == 0xFFD8FFE0u) imageStart = i;
    // Matches FF C0, two length bytes of any value, then 08: a baseline frame header with 8-bit
    // samples. A progressive frame (C2) or 12-bit samples leave frameMark alone.
    if (imageStart != 0 && i - imageStart <= 65535 && (older & 0xFFu) == 0xFFu && (recent & 0xFF0000FFu) == 0xC0000008u) {
      frameMark = i;
    }
    if (imageStart != 0 && frameMark != 0 && frameMark > imageStart && i - imageStart <= 65535 && i - frameMark <= 4095 &&
        (recent & 0xFFFFu) == 0xFFDAu) {
      scanMark = i;
      if (kind != kJpeg) {
        // Goes back to the FF of FF D8. An image at scan offset 64 has imageStart 67, so the plain
        // segment ends after 64 bytes.
        std::fseek(input, scanStart + imageStart - 3, SEEK_SET);
        return kJpeg;
      }
    }
    // Inside an image, FF followed by anything but 00 or D0 to D7 ends it. Requiring i > scanMark
    // keeps the FF DA that opens the scan from ending the image at once. There is no seek, so the
    // marker's second byte still belongs to the image.
    if (kind == kJpeg && scanMark != 0 && i > scanMark && ((recent >> 8) & 0xFFu) == 0xFFu && c != 0x00 && (c & 0xF8) != 0xD0) {
      return kPlain;
    }
    const int opcode = static_cast<int>(older & 0xFFu);
    // The opcode is at i - 4 and byte i is the top byte of the displacement. Demanding 00 or FF
    // there keeps calls and jumps that reach less than about 16 MiB either way.
    if ((opcode == 0xE8 || opcode == 0xE9) && (c == 0x00 || c == 0xFF)) {
      // a is the low displacement byte, and a + i is the low byte of the target less one. A call
      // at 1000 to 300 has displacement -705, so a is 63 and i is 1004; t is 1067 & 255 = 43, the
      // same as 299 & 255.
      const std::int32_t a = static_cast<std::int32_t>((recent >> 24) & 0xFFu);
      const std::int32_t t = (a + i) & 255;
      // A hit means this target byte was seen more recently than this displacement byte, so
      // absolute addresses repeat better than relative ones here. The last condition rejects
      // unseen entries, which are 0, and keeps earliestCall - 5 above zero.
      if (i - lastTarget[t] < i - lastDisplacement[a] && i - lastTarget[t] <= 4095 && lastTarget[t] > 5) {
        ++hitCount;
        lastHit = i;
        if (earliestCall == 0 || earliestCall > lastTarget[t]) earliestCall = lastTarget[t];
      } else {
        // A miss clears the run but not earliestCall, so code can start at a call well before the
        // four hits that prove it.
        hitCount = 0;
      }
      if (kind != kExecutable && hitCount > 3 && earliestCall > 5) {
        // The start is one byte before the opcode of the earliest call. For calls to one target at
        // 1000, 1037, 1074, 1111 and 1148, the first is a miss, the fifth is the fourth hit, and
        // earliestCall is 1004, so code starts at 999.
        std::fseek(input, scanStart + earliestCall - 5, SEEK_SET);
        return kExecutable;
      }
      // Both tables are updated after a miss too; otherwise the first call to a target could not
      // make the second one a hit.
      lastDisplacement[a] = i;
      lastTarget[t] = i;
    }
    if (kind == kExecutable && i - lastHit > 4096) {
      // The byte at lastHit becomes the first of the next segment. With no hit at all lastHit is
      // still 0, so the scan ends where it began and the code segment has length zero.
      std::fseek(input, scanStart + lastHit, SEEK_SET);
      return kPlain;
    }
  }
  // All n bytes were read without a boundary, so the input is at the end of the chunk and the kind
  // stays as it was.
  return kind;
}

// Most significant byte first, the opposite of the little-endian displacements inside the code.
void put32(std::FILE* output, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) std::putc(static_cast<int>((v >> shift) & 255u), output);
}

// The payload begins with eight bytes of its own, the length again and then the base, which the
// length in the segment header does not count.
void referenceExecutable(std::FILE* input, std::FILE* output, std::int32_t n, std::uint32_t base) {
  put32(output, static_cast<std::uint32_t>(n));
  put32(output, base);
  // Each block is rewritten on its own, so a call that straddles a 65536-byte edge keeps its
  // relative form.
  for (std::int64_t offset = 0; offset < n; offset += 65536) {
    Bytes block(static_cast<std::size_t>(std::min<std::int64_t>(n - offset, 65536)));
    ASSERT_EQ(std::fread(block.data(), 1, block.size(), input), block.size());
    // The order from the end to the start matters where calls overlap: a rewrite at i changes
    // bytes i - 3 to i, and the following steps test those new bytes. Blocks shorter than five
    // bytes pass through unchanged.
    for (std::size_t i = block.size() - 1; i >= 4 && i < block.size(); --i) {
      if ((block[i - 4] != 0xE8 && block[i - 4] != 0xE9) || (block[i] != 0x00 && block[i] != 0xFF)) continue;
      std::uint32_t a = block[i - 3] | block[i - 2] << 8 | block[i - 1] << 16 | static_cast<std::uint32_t>(block[i]) << 24;
      // Adds the file position just after the instruction, modulo 2^32, which turns the
      // displacement into an absolute target. With base and offset 0, i = 1004 and displacement
      // -705, the sum is -705 + 1005 = 300.
      a += static_cast<std::uint32_t>(offset) + base + static_cast<std::uint32_t>(i) + 1u;
      // Sign-extends from 25 bits, so the top byte is again 00 or FF and the rewritten call still
      // matches the pattern. For example, 0x01000000 becomes 0xFF000000.
      a = static_cast<std::uint32_t>(static_cast<std::int32_t>(a << 7) >> 7);
      for (int k = 0; k < 4; ++k) block[i - 3 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(a >> (8 * k));
    }
    std::fwrite(block.data(), 1, block.size(), output);
  }
}

void referenceSegments(std::FILE* input, std::FILE* output, std::int32_t n) {
  long start = std::ftell(input);
  std::int32_t kind = kPlain;
  for (std::int32_t left = n; left > 0;) {
    const std::int32_t next = referenceBoundary(input, left, kind);
    // The segment being scanned is dropped when the input ends inside it; segments already written
    // stay in the output.
    if (next < 0) return;
    const long end = std::ftell(input);
    std::fseek(input, start, SEEK_SET);
    const std::int32_t len = static_cast<std::int32_t>(end - start);
    // An image at the very first byte ends the plain scan at length zero. Nothing is written then,
    // and just the kind changes for the next round.
    if (len > 0) {
      std::putc(kind, output);
      put32(output, static_cast<std::uint32_t>(len));
      if (kind == kExecutable) {
        // The cast keeps the low 32 bits of the file position, so the base wraps past 4 GiB.
        referenceExecutable(input, output, len, static_cast<std::uint32_t>(start));
      } else {
        for (std::int32_t j = 0; j < len; ++j) std::putc(std::getc(input) & 255, output);
      }
    }
    start = end;
    kind = next;
    left -= len;
  }
}

// --- Inputs -------------------------------------------------------------------------------------

using stream_bytes::contents;
using stream_bytes::streamOf;

void append(Bytes& b, std::initializer_list<std::uint8_t> bytes) { b.insert(b.end(), bytes); }

// A JPEG-like image: start of image, a baseline 8-bit frame header, a scan header, entropy bytes
// with stuffed bytes and restart markers, and (mostly) an end marker.
void appendJpeg(Bytes& b, std::mt19937& random) {
  // The fourth byte varies from E0 to EF, the range the scanner's mask accepts.
  append(b, {0xFF, 0xD8, 0xFF, static_cast<std::uint8_t>(0xE0 + random() % 16), 0x00, 0x10});
  b.resize(b.size() + random() % 3000, 0x11);
  // One frame in eight on average declares 12-bit samples, which the scanner must not take for a
  // frame mark.
  append(b, {0xFF, 0xC0, 0x00, 0x11, static_cast<std::uint8_t>(random() % 8 ? 8 : 12), 0x01, 0x00});
  b.resize(b.size() + random() % 200, 0x22);
  append(b, {0xFF, 0xDA, 0x00, 0x0C, 0x03});
  const std::size_t entropy = random() % 20000;
  for (std::size_t i = 0; i < entropy; ++i) {
    b.push_back(static_cast<std::uint8_t>(random()));
    // A random FF is followed by 00 or a restart marker, so the entropy bytes cannot end the image
    // by themselves.
    if (b.back() == 0xFF) b.push_back(random() % 4 ? 0x00 : static_cast<std::uint8_t>(0xD0 + random() % 8));
  }
  // Without an end marker the image runs on into whatever is appended next.
  if (random() % 5 != 0) append(b, {0xFF, 0xD9});
}

// Code-like bytes: calls and jumps to a few targets among filler.
void appendCode(Bytes& b, std::mt19937& random) {
  const std::size_t length = 2000 + random() % 30000;
  const std::size_t begin = b.size();
  std::int64_t targets[6];
  // Few targets close to the calls make their low bytes repeat within the 4095-byte limit, which
  // is what produces hits.
  for (auto& t : targets) t = static_cast<std::int64_t>(begin) + static_cast<std::int64_t>(random() % 4000);
  while (b.size() - begin < length) {
    // The filler lies between 0x40 and 0x5F, so it adds no opcode and no 00 or FF.
    b.resize(b.size() + random() % 60, static_cast<std::uint8_t>(0x40 + random() % 32));
    const std::int64_t at = static_cast<std::int64_t>(b.size());
    const std::uint32_t displacement = static_cast<std::uint32_t>(targets[random() % 6] - at - 5);
    b.push_back(random() % 3 ? 0xE8 : 0xE9);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(displacement >> (8 * k)));
    // Now and then a target moves, which tends to break a run of hits.
    if (random() % 50 == 0) targets[random() % 6] = at + static_cast<std::int64_t>(random() % 8000);
  }
}

// A mixture of every kind of piece, in random order.
Bytes mixture(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b;
  while (b.size() < size) {
    switch (random() % 6) {
      case 0:
        for (std::size_t k = random() % 20000; k > 0; --k) b.push_back(static_cast<std::uint8_t>(random()));
        break;
      case 1:
        for (std::size_t k = random() % 20000; k > 0; --k) b.push_back(static_cast<std::uint8_t>("text and lines\n"[random() % 15]));
        break;
      case 2:
        appendJpeg(b, random);
        break;
      case 3:
        appendCode(b, random);
        break;
      case 4: {
        // These are the bytes the scanner tests for, so partial markers and overlapping calls are
        // frequent.
        static constexpr std::uint8_t kPool[] = {0xE8, 0xE9, 0x00, 0xFF, 0xD8, 0xFF, 0xE0, 0xDA, 0xC0, 0x08};
        for (std::size_t k = random() % 8000; k > 0; --k) b.push_back(kPool[random() % 10]);
        break;
      }
      default:
        b.resize(b.size() + random() % 5000, static_cast<std::uint8_t>(random() % 2 ? 0x00 : 0xFF));
        break;
    }
  }
  // Cuts the last piece at the exact size, possibly in the middle of an image or a call.
  b.resize(size);
  return b;
}

Bytes fileBytes(const std::filesystem::path& path, std::size_t limit) {
  Bytes b(limit);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened yields no bytes, and expectSameStreams then has no chunk to
  // compare.
  if (f == nullptr) return {};
  b.resize(std::fread(b.data(), 1, b.size(), f));
  std::fclose(f);
  return b;
}

// --- Comparison ---------------------------------------------------------------------------------

// Writes `data` as consecutive chunks of chunkSize (the last one shorter, or claimed longer by
// `overrun` bytes so the input ends inside it) with both writers; the streams and the input
// positions after each chunk must agree. windowBytes 0 selects the writer's own window.
void expectSameStreams(const Bytes& data, std::int64_t chunkSize, std::int32_t windowBytes, const std::string& name,
                       std::int64_t overrun = 0) {
  // Each writer has its own stream and is not repositioned between chunks, so every chunk starts
  // where the previous one left the input.
  std::FILE* input = streamOf(data);
  std::FILE* referenceInput = streamOf(data);
  const std::int64_t total = static_cast<std::int64_t>(data.size()) + overrun;
  ResourceMeter meter;
  for (std::int64_t offset = 0; offset < total; offset += chunkSize) {
    const std::int32_t n = static_cast<std::int32_t>(std::min(chunkSize, total - offset));
    std::FILE* out = std::tmpfile();
    std::FILE* referenceOut = std::tmpfile();
    if (windowBytes == 0) {
      writeSegments(meter, input, out, n);
    } else {
      writeSegments(meter, input, out, n, windowBytes);
    }
    referenceSegments(referenceInput, referenceOut, n);
    const Bytes got = contents(out);
    const Bytes expected = contents(referenceOut);
    std::fclose(out);
    std::fclose(referenceOut);
    const std::string where = name + ", chunk at " + std::to_string(offset) + " of " + std::to_string(n) + ", window " +
                              std::to_string(windowBytes);
    // Sizes are compared first because std::mismatch reads as many bytes from expected as got
    // holds.
    ASSERT_EQ(got.size(), expected.size()) << where;
    const auto mismatch = std::mismatch(got.begin(), got.end(), expected.begin());
    ASSERT_TRUE(mismatch.first == got.end()) << where << ": first difference at stream byte " << (mismatch.first - got.begin());
    ASSERT_EQ(std::ftell(input), std::ftell(referenceInput)) << where;
  }
  std::fclose(input);
  std::fclose(referenceInput);
}

// 100003 is not a multiple of the 65536-byte transform block, unlike the window before it.
constexpr std::int32_t kWindows[] = {0, 65536, 100003};

TEST(SegmentWriterIdentityTest, SyntheticMixturesInManyChunkings) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    const Bytes data = mixture(150000 + 40000 * seed, seed);
    // 4 MiB takes the data, at most 630000 bytes, as one chunk; 4099 barely exceeds the scanner's
    // 4095 and 4096 distance limits.
    for (const std::int64_t chunk : {std::int64_t{1} << 22, std::int64_t{65536}, std::int64_t{77777}, std::int64_t{4099}}) {
      for (const std::int32_t window : kWindows) {
        expectSameStreams(data, chunk, window, "mixture " + std::to_string(seed));
        // A failed ASSERT leaves just the helper, so the loops have to stop themselves.
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(SegmentWriterIdentityTest, UniformData) {
  std::mt19937 random(99);
  Bytes randomBytes(700000);
  for (auto& b : randomBytes) b = static_cast<std::uint8_t>(random());
  Bytes text(500000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("the lazy dog sleeps. "[i % 21]);
  Bytes dense(400000);
  // About a quarter of all positions complete a call pattern, so rewrites overlap heavily and the
  // direction of the rewrite loop shows in the output.
  for (auto& b : dense) b = (random() % 2) ? static_cast<std::uint8_t>(0xE8 + random() % 2) : static_cast<std::uint8_t>(random() % 2 ? 0x00 : 0xFF);
  Bytes jpegs;
  while (jpegs.size() < 600000) appendJpeg(jpegs, random);
  Bytes code;
  while (code.size() < 600000) appendCode(code, random);
  const struct {
    const char* name;
    const Bytes* data;
  } cases[] = {{"random", &randomBytes}, {"text", &text}, {"E8/E9 with 00/FF", &dense}, {"JPEG-like images", &jpegs},
               {"code", &code}};
  for (const auto& c : cases) {
    for (const std::int64_t chunk : {std::int64_t{1} << 22, std::int64_t{131072}, std::int64_t{50001}}) {
      for (const std::int32_t window : kWindows) {
        expectSameStreams(*c.data, chunk, window, c.name);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(SegmentWriterIdentityTest, RealProgramsAndPictures) {
  std::vector<std::filesystem::path> paths;
  for (const char* program : {"/usr/bin/cmake", "/usr/bin/bash", "/usr/bin/git", "/usr/bin/ls", "/usr/bin/perl"}) {
    if (std::filesystem::exists(program)) paths.emplace_back(program);
  }
  std::error_code error;
  std::size_t pictures = 0;
  // The error code overloads keep a missing or unreadable directory from throwing; the walk then
  // simply ends.
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share", std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator() && pictures < 4; it.increment(error)) {
    const std::string extension = it->path().extension().string();
    if ((extension == ".jpg" || extension == ".jpeg") && it->is_regular_file(error)) {
      paths.push_back(it->path());
      ++pictures;
    }
  }
  if (paths.empty()) GTEST_SKIP() << "no programs or pictures found";
  for (const auto& path : paths) {
    const Bytes data = fileBytes(path, std::size_t{12} << 20);
    // The real chunk size of levels 0 and 1, and chunks that cut through code and images.
    for (const std::int64_t chunk : {std::int64_t{1} << 22, std::int64_t{1} << 23, std::int64_t{1000003}}) {
      expectSameStreams(data, chunk, 0, path.string());
      if (HasFatalFailure()) return;
    }
    expectSameStreams(data, std::int64_t{1} << 22, 65536, path.string());
    if (HasFatalFailure()) return;
  }
}

TEST(SegmentWriterIdentityTest, InputEndingInsideTheChunk) {
  for (std::uint32_t seed = 20; seed < 26; ++seed) {
    const Bytes data = mixture(90000, seed);
    // The claimed sizes of 90001, 95000 and 290000 bytes all fit in one chunk, so the input ends
    // inside it.
    for (const std::int64_t overrun : {1, 5000, 200000}) {
      for (const std::int32_t window : kWindows) {
        expectSameStreams(data, std::int64_t{1} << 22, window, "short input " + std::to_string(seed), overrun);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The scanner alone, from every starting kind (any value other than 1 and 2 behaves like plain),
// from offsets inside the data, with limits short of and beyond the input's end.
TEST(SegmentWriterIdentityTest, ScannerKindsAndPositions) {
  const Bytes data = mixture(400000, 77);
  std::FILE* input = streamOf(data);
  std::FILE* referenceInput = streamOf(data);
  std::mt19937 random(78);
  ResourceMeter meter;
  for (int trial = 0; trial < 400; ++trial) {
    const long from = static_cast<long>(random() % data.size());
    // Every tenth trial asks for the full data size from a random offset, which usually runs past
    // the end and must return -1.
    const std::int32_t n = static_cast<std::int32_t>(trial % 10 == 0 ? data.size() : random() % 70000);
    const std::int32_t kind = static_cast<std::int32_t>(trial % 4 == 3 ? 7 : trial % 3);
    std::fseek(input, from, SEEK_SET);
    std::fseek(referenceInput, from, SEEK_SET);
    const std::int32_t got = findSegmentBoundary(meter, input, n, kind);
    const std::int32_t expected = referenceBoundary(referenceInput, n, kind);
    ASSERT_EQ(got, expected) << "from " << from << ", n " << n << ", kind " << kind;
    // Equal return values are not enough: the position left behind is the boundary itself.
    ASSERT_EQ(std::ftell(input), std::ftell(referenceInput)) << "from " << from << ", n " << n << ", kind " << kind;
  }
  std::fclose(input);
  std::fclose(referenceInput);
}

}  // namespace
}  // namespace tulvo
