// One byte of a HashedContextBank: 40 contexts set, then contribute at all eight bit positions,
// as a model does it, each bit's map pass included. The contexts are pseudo-random, so on a table far larger than the caches
// (512 MiB) nearly every lookup misses; the small table shows the cost once everything is cached.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "common/resource_meter.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/bank_map_kernels.h"
#include "modelling/bit_record.h"
#include "modelling/modelling_session.h"

namespace tulvo {
namespace {

void contextBankByte(benchmark::State& state) {
  constexpr std::int32_t kContexts = 40;
  const auto memoryBytes = static_cast<std::uint32_t>(state.range(0)) << 10;
  const auto distinctContexts = static_cast<std::uint32_t>(state.range(1));
  // One bank per table size, on a fresh level-0 session of its own, kept across the benchmark's
  // runs and touched once in full, so that page faults of the zero-filled table stay out of the
  // timings.
  struct KeptBank {
    KeptBank(ResourceMeter& meter, std::uint32_t bytes) : session(meter, 0), bank(session, bytes, kContexts) {}
    ModellingSession session;  // declared first: outlives the bank that reads it
    HashedContextBank bank;
  };
  static ResourceMeter meter;
  static std::unique_ptr<KeptBank> kept;
  static std::uint32_t keptBytes = 0;
  if (!kept || keptBytes != memoryBytes) {
    kept.reset();
    kept = std::make_unique<KeptBank>(meter, memoryBytes);
    keptBytes = memoryBytes;
    for (std::uint32_t b = 0; b < memoryBytes / 64u; ++b) kept->bank.bucketFor(b, 0).recency = 0;
  }
  HashedContextBank& bank = kept->bank;
  ModellingSession& session = kept->session;
  BitRecord record(meter, 6 * kContexts, 1, bankMapBlocks(kContexts));
  std::uint32_t seed = 12345;
  std::uint32_t byteValue = 0x5A;
  for (auto _ : state) {
    for (std::int32_t i = 0; i < kContexts; ++i) {
      seed = seed * 1664525u + 1013904223u;
      bank.setContext((seed >> 8) % distinctContexts);
    }
    byteValue = byteValue * 69069u + 1u;
    const std::uint32_t byte = (byteValue >> 24) & 0x0Fu;  // a few byte values, so contexts repeat their successors
    for (int bp = 0; bp < 8; ++bp) {
      record.begin(session.state.codedBit);
      benchmark::DoNotOptimize(bank.contribute(record));
      record.runMapPasses();
      benchmark::DoNotOptimize(record.inputs.inputs()[0]);
      session.state.advanceBit(static_cast<std::int32_t>((byte >> (7 - bp)) & 1u));
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("bytes");
}

// {table KiB, distinct context values}
BENCHMARK(contextBankByte)->Args({512 << 10, 1u << 30})->Args({512 << 10, 1u << 16})->Args({1 << 10, 1u << 10})->Args({64, 64})->Args({64, 1})->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace tulvo
