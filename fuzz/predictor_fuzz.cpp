// Fuzz target for the whole predictor: arbitrary bytes are coded through the arithmetic encoder and
// decoded back through the decoder with a fresh predictor (each with a session of its own), and
// the two byte streams must be equal. This is where a malformed JPEG, BMP, TIFF or executable
// stream meets every model at once.
//
// Both predictors run compact sessions (ModelState::TableSize::kCompact): the same models and the
// same code on every bit, with tables of a few megabytes instead of 40 to 140, so an input costs
// its coding and not the zeroing of tables it never reaches.
//
// Input: byte 0 selects the run (bit 0: level 4 instead of 1, so the larger model set runs too;
// bit 1: code the remaining bytes as they are, so the framing countdown meets arbitrary headers,
// instead of cutting them into segments first). The rest is the data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "coder/arithmetic_decoder.h"
#include "coder/arithmetic_encoder.h"
#include "common/resource_meter.h"
#include "predictor/bit_predictor.h"
#include "transforms/segment_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The program's predictor over a compact session, built from (meter, level) as a run builds it.
class CompactPredictor : public tulvo::BitPredictor {
 public:
  CompactPredictor(tulvo::ResourceMeter& meter, std::int32_t level)
      : BitPredictor(meter, level, 0, tulvo::ModelState::TableSize::kCompact) {}
};

using CompactEncoder = tulvo::BasicArithmeticEncoder<CompactPredictor>;
using CompactDecoder = tulvo::BasicArithmeticDecoder<CompactPredictor>;

Bytes readBack(std::FILE* stream) {
  Bytes bytes;
  std::rewind(stream);
  for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

Bytes segmentStream(tulvo::ResourceMeter& meter, const std::uint8_t* data, std::size_t size) {
  std::FILE* input = std::tmpfile();
  std::FILE* output = std::tmpfile();
  if (input == nullptr || output == nullptr) std::abort();
  std::fwrite(data, 1, size, input);
  std::rewind(input);
  tulvo::writeSegments(meter, input, output, static_cast<std::int32_t>(size));
  Bytes stream = readBack(output);
  std::fclose(input);
  std::fclose(output);
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Long inputs only slow the search down; the models see every structure within 64 KiB.
  if (size < 1 || size > 65536) return 0;
  tulvo::ResourceMeter meter;
  const int level = (data[0] & 1) != 0 ? 4 : 1;
  const bool raw = (data[0] & 2) != 0;
  const Bytes stream = raw ? Bytes(data + 1, data + size) : segmentStream(meter, data + 1, size - 1);

  std::FILE* archive = std::tmpfile();
  if (archive == nullptr) std::abort();
  {
    CompactPredictor predictor(meter, level);
    CompactEncoder encoder(predictor, archive);
    for (std::uint8_t byte : stream) encoder.encodeByte(byte);
    encoder.flush();
  }
  std::rewind(archive);
  {
    CompactPredictor predictor(meter, level);
    CompactDecoder decoder(predictor, archive);
    for (std::uint8_t byte : stream) {
      if (decoder.decodeByte() != byte) std::abort();
    }
  }
  std::fclose(archive);
  return 0;
}
