/*
 * Builds byte inputs and carries them through the segment writer and the predictor-driven
 * arithmetic coder, in memory except for temporary files. Bytes from any generator can go to
 * segmentStreamOf, that stream to compressStream, and the coded body to decompressStream. The body
 * records neither its level nor its decoded size, so the caller must keep both. Each coding call
 * builds its own meter and predictor, so nothing learned in one call reaches the next.
 */
#include "support/roundtrip_harness.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "coder/arithmetic_decoder.h"
#include "coder/arithmetic_encoder.h"
#include "modelling/model_state.h"
#include "predictor/bit_predictor.h"
#include "support/cli_harness.h"
#include "support/stream_bytes.h"
#include "transforms/segment_writer.h"

namespace tulvo::roundtrip {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, Bytes>> treeContents(const std::string& root) {
  std::vector<std::pair<std::string, Bytes>> entries;
  if (fs::is_regular_file(root)) return {{"", testing::readBytes(root)}};
  if (!fs::is_directory(root)) return {};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      entries.emplace_back(relative + "/", Bytes{});
    } else if (entry.is_regular_file()) {
      entries.emplace_back(relative, testing::readBytes(entry.path().string()));
    }
  }
  // Directory iteration order is unspecified; sorting by path lets two trees be compared with ==.
  std::sort(entries.begin(), entries.end());
  return entries;
}

Bytes wordText(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"the",    "model",  "predicts", "each", "bit",     "from",   "context", "and",
                                       "mixer",  "learns", "weights",  "of",   "history", "byte",   "archive", "a",
                                       "stream", "file",   "level",    "is",   "coded",   "table",  "hash",    "run"};
  constexpr std::uint32_t kWordCount = sizeof kWords / sizeof kWords[0];
  testing::TestRandom random(seed);
  std::string text;
  std::size_t lineStart = 0;
  while (text.size() < size) {
    // One draw serves both choices: bits 8 and up pick the word, the low four bits the separator,
    // so a comma follows one value in sixteen.
    const std::uint32_t r = random.next();
    text += kWords[(r >> 8) % kWordCount];
    if (text.size() - lineStart > 60) {
      text += ".\n";
      lineStart = text.size();
    } else {
      text += (r & 15) == 0 ? ", " : " ";
    }
  }
  // The loop stops only after a whole word and its separator, so the cut can fall inside a word.
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

Bytes callPatternCode(std::size_t size, std::uint32_t seed) {
  testing::TestRandom random(seed);
  Bytes code;
  // A few call targets reused often, as in real code; filler instructions between them.
  const std::uint32_t targets[] = {0x1000, 0x1230, 0x2000, 0x2480, 0x3100};
  while (code.size() < size) {
    const std::uint32_t r = random.next();
    const std::uint32_t here = static_cast<std::uint32_t>(code.size());
    if ((r & 3) == 0) {
      // An E8 operand counts from the end of its five-byte instruction. At offset 0x10, target
      // 0x1000 gives 0x1000 - 0x15 = 0xFEB, stored as EB 0F 00 00. Once the code has passed the
      // target, the unsigned subtraction wraps to the two's complement of a backward call.
      const std::uint32_t displacement = targets[(r >> 4) % 5] - (here + 5);
      code.push_back(0xE8);
      for (int k = 0; k < 4; ++k) code.push_back(static_cast<std::uint8_t>(displacement >> (8 * k)));
    } else {
      static const std::uint8_t kFiller[] = {0x48, 0x89, 0xC7, 0x8B, 0x45, 0xF8, 0x31, 0xC0, 0x90, 0xC3};
      // Two to seven filler bytes, each picked from the same draw shifted one bit further, so a
      // run costs no extra draws.
      const std::size_t n = 2 + (r >> 8) % 6;
      for (std::size_t k = 0; k < n; ++k) code.push_back(kFiller[(r >> (12 + k)) % 10]);
    }
  }
  code.resize(size);
  return code;
}

Bytes recordTable(std::size_t size) {
  Bytes bytes;
  for (std::uint32_t i = 0; bytes.size() < size; ++i) {
    // A counter, a steady progression, a constant and a square that wraps modulo 2^32. Row 2
    // starts 02 00 00 00 EE 03 00 00, since 1000 + 2 * 3 = 0x3EE.
    const std::uint32_t fields[4] = {i, 1000 + i * 3, 0x20202020, i * i};
    for (std::uint32_t field : fields) {
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(field >> (8 * k)));
    }
  }
  bytes.resize(size);
  return bytes;
}

Bytes projectSources(std::size_t limit) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(TULVO_SOURCE_DIR) / "src")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Fixes the order of concatenation; the bytes still change whenever a source file does.
  std::sort(files.begin(), files.end());
  Bytes bytes;
  for (const fs::path& file : files) {
    const Bytes content = testing::readBytes(file.string());
    bytes.insert(bytes.end(), content.begin(), content.end());
    if (bytes.size() >= limit) break;
  }
  if (bytes.size() > limit) bytes.resize(limit);
  return bytes;
}

Bytes installedExecutable(std::size_t limit) {
  for (const char* candidate : {"/usr/bin/ls", "/bin/ls", "/usr/bin/cat", "/bin/cat"}) {
    Bytes bytes = testing::readBytes(candidate);
    // readBytes gives an empty vector for a missing file, which moves the search to the next
    // candidate.
    if (!bytes.empty()) {
      if (bytes.size() > limit) bytes.resize(limit);
      return bytes;
    }
  }
  return {};
}

Bytes baselineJpeg(int width, int height) {
  const testing::TempDirectory scratch("jpeg");
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes ppm(header.begin(), header.end());
  testing::TestRandom random(12345);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Smooth gradients with a little noise, like a photo.
      const std::uint32_t noise = random.next() & 7;
      ppm.push_back(static_cast<std::uint8_t>((x * 255 / width + noise) & 255));
      ppm.push_back(static_cast<std::uint8_t>((y * 255 / height + noise) & 255));
      ppm.push_back(static_cast<std::uint8_t>(((x + y) * 128 / (width + height) + 64 + noise) & 255));
    }
  }
  testing::writeBytes(scratch / "photo.ppm", ppm);
  const testing::CliResult made =
      testing::runProcess("cjpeg", {"-quality", "80", "-baseline", "-outfile", scratch / "photo.jpg", scratch / "photo.ppm"});
  if (made.exitCode != 0) return {};
  return testing::readBytes(scratch / "photo.jpg");
}

Bytes segmentStreamOf(const Bytes& chunk) {
  std::FILE* input = std::tmpfile();
  std::FILE* output = std::tmpfile();
  std::fwrite(chunk.data(), 1, chunk.size(), input);
  // Writing left the position at the end; the segment writer has to read from the start.
  std::rewind(input);
  ResourceMeter meter;
  writeSegments(meter, input, output, static_cast<std::int32_t>(chunk.size()));
  // Must come before the close, which deletes a tmpfile stream.
  Bytes stream = stream_bytes::contents(output);
  std::fclose(input);
  std::fclose(output);
  return stream;
}

// Kind 1 and length 300 give 01 00 00 01 2C.
Bytes segmentHeader(std::uint8_t kind, std::uint32_t length) {
  return Bytes{kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes compressStream(const Bytes& stream, int level,
                     const std::function<void(const BitPredictor&, std::size_t byteIndex, int bitIndex)>& afterBit) {
  std::FILE* archive = std::tmpfile();
  ResourceMeter meter;
  {
    BitPredictor predictor(meter, level);
    ArithmeticEncoder encoder(predictor, archive);
    for (std::size_t i = 0; i < stream.size(); ++i) {
      for (int k = 7; k >= 0; --k) {
        encoder.encodeBit((stream[i] >> k) & 1);
        // Bits go out most significant first, so the callback sees bitIndex 0 for the top bit and
        // 7 for the lowest.
        if (afterBit) afterBit(predictor, i, 7 - k);
      }
    }
    // Writes out what the coder still holds; without it the last bytes could not be decoded.
    encoder.flush();
  }
  Bytes body = stream_bytes::contents(archive);
  std::fclose(archive);
  return body;
}

// The count alone ends decoding, and the level must match the encoder's, because the decoder has
// to repeat the same predictions.
Bytes decompressStream(const Bytes& body, std::size_t count, int level) {
  std::FILE* archive = std::tmpfile();
  std::fwrite(body.data(), 1, body.size(), archive);
  std::rewind(archive);
  Bytes stream;
  ResourceMeter meter;
  {
    BitPredictor predictor(meter, level);
    ArithmeticDecoder decoder(predictor, archive);
    for (std::size_t i = 0; i < count; ++i) stream.push_back(static_cast<std::uint8_t>(decoder.decodeByte()));
  }
  std::fclose(archive);
  return stream;
}

}  // namespace tulvo::roundtrip
