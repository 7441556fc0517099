#include "support/roundtrip_harness.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "coder/arithmetic_coder.h"
#include "predictor/bit_predictor.h"
#include "modelling/model_state.h"
#include "transforms/segment_writer.h"

namespace tulvo::roundtrip {

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) {
    if (c == '\'') {
      result += "'\\''";
    } else {
      result += c;
    }
  }
  return result + "'";
}

std::uint32_t nextRandom(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

Bytes readStream(std::FILE* stream) {
  Bytes bytes;
  std::rewind(stream);
  for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

}  // namespace

ScratchDirectory::ScratchDirectory(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("tulvo-" + tag + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const Bytes& bytes) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::pair<std::string, Bytes>> treeContents(const std::string& root) {
  std::vector<std::pair<std::string, Bytes>> entries;
  if (fs::is_regular_file(root)) return {{"", readAll(root)}};
  if (!fs::is_directory(root)) return {};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      entries.emplace_back(relative + "/", Bytes{});
    } else if (entry.is_regular_file()) {
      entries.emplace_back(relative, readAll(entry.path().string()));
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

int runTulvo(const std::string& workingDirectory, const std::vector<std::string>& arguments, std::string* output) {
  std::string command = "cd " + quoted(workingDirectory) + " && " + quoted(TULVO_BINARY);
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  command += " 2>&1 </dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes pseudoRandomBytes(std::size_t size, std::uint32_t seed) {
  std::uint32_t state = seed | 1u;
  Bytes bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(nextRandom(state) >> 24);
  return bytes;
}

Bytes wordText(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"the",    "model",  "predicts", "each", "bit",     "from",   "context", "and",
                                       "mixer",  "learns", "weights",  "of",   "history", "byte",   "archive", "a",
                                       "stream", "file",   "level",    "is",   "coded",   "table",  "hash",    "run"};
  constexpr std::uint32_t kWordCount = sizeof kWords / sizeof kWords[0];
  std::uint32_t state = seed | 1u;
  std::string text;
  std::size_t lineStart = 0;
  while (text.size() < size) {
    const std::uint32_t r = nextRandom(state);
    text += kWords[(r >> 8) % kWordCount];
    if (text.size() - lineStart > 60) {
      text += ".\n";
      lineStart = text.size();
    } else {
      text += (r & 15) == 0 ? ", " : " ";
    }
  }
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

Bytes callPatternCode(std::size_t size, std::uint32_t seed) {
  std::uint32_t state = seed | 1u;
  Bytes code;
  // A few call targets reused often, as in real code; filler instructions between them.
  const std::uint32_t targets[] = {0x1000, 0x1230, 0x2000, 0x2480, 0x3100};
  while (code.size() < size) {
    const std::uint32_t r = nextRandom(state);
    const std::uint32_t here = static_cast<std::uint32_t>(code.size());
    if ((r & 3) == 0) {
      const std::uint32_t displacement = targets[(r >> 4) % 5] - (here + 5);
      code.push_back(0xE8);
      for (int k = 0; k < 4; ++k) code.push_back(static_cast<std::uint8_t>(displacement >> (8 * k)));
    } else {
      static const std::uint8_t kFiller[] = {0x48, 0x89, 0xC7, 0x8B, 0x45, 0xF8, 0x31, 0xC0, 0x90, 0xC3};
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
  std::sort(files.begin(), files.end());
  Bytes bytes;
  for (const fs::path& file : files) {
    const Bytes content = readAll(file.string());
    bytes.insert(bytes.end(), content.begin(), content.end());
    if (bytes.size() >= limit) break;
  }
  if (bytes.size() > limit) bytes.resize(limit);
  return bytes;
}

Bytes installedExecutable(std::size_t limit) {
  for (const char* candidate : {"/usr/bin/ls", "/bin/ls", "/usr/bin/cat", "/bin/cat"}) {
    Bytes bytes = readAll(candidate);
    if (!bytes.empty()) {
      if (bytes.size() > limit) bytes.resize(limit);
      return bytes;
    }
  }
  return {};
}

Bytes baselineJpeg(int width, int height) {
  ScratchDirectory scratch("jpeg");
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes ppm(header.begin(), header.end());
  std::uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Smooth gradients with a little noise, like a photo.
      const std::uint32_t noise = nextRandom(state) & 7;
      ppm.push_back(static_cast<std::uint8_t>((x * 255 / width + noise) & 255));
      ppm.push_back(static_cast<std::uint8_t>((y * 255 / height + noise) & 255));
      ppm.push_back(static_cast<std::uint8_t>(((x + y) * 128 / (width + height) + 64 + noise) & 255));
    }
  }
  writeAll(scratch / "photo.ppm", ppm);
  const std::string command = "cjpeg -quality 80 -baseline -outfile " + quoted(scratch / "photo.jpg") + " " +
                              quoted(scratch / "photo.ppm") + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return readAll(scratch / "photo.jpg");
}

Bytes segmentStreamOf(const Bytes& chunk) {
  std::FILE* input = std::tmpfile();
  std::FILE* output = std::tmpfile();
  std::fwrite(chunk.data(), 1, chunk.size(), input);
  std::rewind(input);
  ResourceMeter meter;
  writeSegments(meter, input, output, static_cast<std::int32_t>(chunk.size()));
  Bytes stream = readStream(output);
  std::fclose(input);
  std::fclose(output);
  return stream;
}

Bytes segmentHeader(std::uint8_t kind, std::uint32_t length) {
  return Bytes{kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes compressStream(const Bytes& stream, int level,
                     const std::function<void(const BitPredictor&, std::size_t byteIndex, int bitIndex)>& afterBit) {
  std::FILE* archive = std::tmpfile();
  ResourceMeter meter;
  {
    ArithmeticCoder coder(meter, level, kCompress, archive);
    for (std::size_t i = 0; i < stream.size(); ++i) {
      for (int k = 7; k >= 0; --k) {
        coder.codeBit((stream[i] >> k) & 1);
        if (afterBit) afterBit(coder.predictor(), i, 7 - k);
      }
    }
    coder.flush();
  }
  Bytes body = readStream(archive);
  std::fclose(archive);
  return body;
}

Bytes decompressStream(const Bytes& body, std::size_t count, int level) {
  std::FILE* archive = std::tmpfile();
  std::fwrite(body.data(), 1, body.size(), archive);
  std::rewind(archive);
  Bytes stream;
  ResourceMeter meter;
  {
    ArithmeticCoder coder(meter, level, kDecompress, archive);
    for (std::size_t i = 0; i < count; ++i) stream.push_back(static_cast<std::uint8_t>(coder.decompressByte()));
  }
  std::fclose(archive);
  return stream;
}

}  // namespace tulvo::roundtrip
