// The whole predictor per coded byte: one arithmetic encoder at the level codes English-like text (or random
// bytes) into a temporary file, models kept across the benchmark's iterations, so the timing is
// the steady per-byte cost of every model, the mixer and the final refinement together.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "coder/arithmetic_encoder.h"
#include "common/resource_meter.h"

namespace tulvo {
namespace {

std::vector<std::uint8_t> sampleBytes(bool text, std::size_t size) {
  static const char* const kWords[] = {"the",  "model",   "predicts", "each", "bit",   "from",  "context", "and",
                                       "mixer", "learns", "weights",  "of",   "bytes", "level", "archive", "a"};
  std::uint32_t seed = 2463534242u;
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < size) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    if (!text) {
      bytes.push_back(static_cast<std::uint8_t>(seed >> 24));
      continue;
    }
    const std::string word = kWords[seed % 16];
    bytes.insert(bytes.end(), word.begin(), word.end());
    bytes.push_back((seed >> 8) % 12 == 0 ? '\n' : ' ');
  }
  bytes.resize(size);
  return bytes;
}

void predictorBytes(benchmark::State& state) {
  const auto level = static_cast<std::int32_t>(state.range(0));
  const bool text = state.range(1) != 0;
  const std::vector<std::uint8_t> sample = sampleBytes(text, 1 << 16);
  ResourceMeter meter;
  std::FILE* archive = std::tmpfile();
  auto predictor = std::make_unique<BitPredictor>(meter, level);
  auto encoder = std::make_unique<ArithmeticEncoder>(*predictor, archive);
  // One plain segment long enough for every iteration, so the framing stays in step.
  encoder->encodeByte(0);
  for (int k = 0; k < 4; ++k) encoder->encodeByte(0x7F);
  for (auto _ : state) {
    for (std::uint8_t byte : sample) encoder->encodeByte(byte);
    std::rewind(archive);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(sample.size()));
  encoder.reset();
  predictor.reset();
  std::fclose(archive);
}

BENCHMARK(predictorBytes)
    ->ArgNames({"level", "text"})
    ->ArgsProduct({{1, 3, 4, 6}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
}  // namespace tulvo
