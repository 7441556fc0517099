// The map pass of a hashed context bank, each variant, at 3 to 48 contexts (a model's bank has
// up to 40), and at 89 and 101 (the pass the predictor's banks share per bit, on text and in x86
// segments), on one bank's maps and on 32 banks' in turn. One iteration is one call: one bit of
// every context of one bank. The new states cycle through
// 64 prepared rows, a third of them repeating the last state as real contexts often do, so that
// the gathers hit varying entries and the read-back of a just learned entry is exercised.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "modelling/bank_input_tables.h"
#include "modelling/bank_map_kernels.h"

namespace tulvo {
namespace {

constexpr std::int32_t kRows = 64;

struct MapPassData {
  explicit MapPassData(std::int32_t n)
      : blocks(bankMapBlocks(n)),
        probabilities(static_cast<std::size_t>(256 * blocks + kBankMapPadding)),
        lastIndices(static_cast<std::size_t>(blocks)),
        lastEntries(static_cast<std::size_t>(blocks)),
        newStates(static_cast<std::size_t>(kRows * blocks)),
        runRecords(static_cast<std::size_t>(kRows * blocks)),
        out(static_cast<std::size_t>(6 * blocks)) {
    std::mt19937 rng(7);
    for (auto& entry : probabilities) entry = static_cast<std::uint16_t>(rng());
    const BankInputTables& tables = bankInputTables();
    for (std::int32_t i = 0; i < blocks; ++i) {
      const std::int32_t s = static_cast<std::int32_t>(rng() % 256);
      lastIndices[static_cast<std::size_t>(i)] = 256 * i + s;
      lastEntries[static_cast<std::size_t>(i)] = probabilities[static_cast<std::size_t>(256 * i + s)];
    }
    for (std::int32_t row = 0; row < kRows; ++row) {
      for (std::int32_t i = 0; i < blocks; ++i) {
        const auto k = static_cast<std::size_t>(row * blocks + i);
        const std::int32_t s = row > 0 && rng() % 3 == 0 ? newStates[k - static_cast<std::size_t>(blocks)] & 255 : static_cast<std::int32_t>(rng() % 256);
        newStates[k] = static_cast<std::int16_t>(tables.stateCode[s]);
        runRecords[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(rng()));  // count | byte << 8
      }
    }
  }

  BankMapArrays view(std::int32_t row) {
    const auto k = static_cast<std::size_t>(row * blocks);
    // Bit position 3 with partial byte 0b1011.
    return {probabilities.data(), lastIndices.data(), lastEntries.data(), newStates.data() + k, runRecords.data() + k, &bankInputTables(),
            4, 22};
  }

  std::int32_t blocks;
  std::vector<std::uint16_t> probabilities;
  std::vector<std::int32_t> lastIndices, lastEntries;
  std::vector<std::int16_t> newStates, runRecords;  // kRows rows of `blocks` contexts
  std::vector<std::int16_t> out;
};

const BankMapKernelSet* kernelsNamed(benchmark::State& state, const char* name) {
  for (std::int32_t k = 0; k < kBankMapKernelSetCount; ++k) {
    if (std::string_view(kBankMapKernelSets[k].name) == name && kernelLevelSupported(kBankMapKernelSets[k].level)) return &kBankMapKernelSets[k];
  }
  state.SkipWithError("not built or not supported by this processor");
  return nullptr;
}

// One bank's maps, called again and again: everything stays in the first-level cache.
void mapPassBench(benchmark::State& state, const char* name) {
  const BankMapKernelSet* kernels = kernelsNamed(state, name);
  if (kernels == nullptr) return;
  const auto n = static_cast<std::int32_t>(state.range(0));
  MapPassData data(n);
  std::int32_t row = 0;
  std::uint32_t bits = 0x9E3779B9u;
  for (auto _ : state) {
    kernels->mapPass(data.view(row), n, static_cast<std::int32_t>(bits & 1u), data.out.data());
    benchmark::DoNotOptimize(data.out.data());
    benchmark::ClobberMemory();
    row = (row + 1) & (kRows - 1);
    bits = bits >> 1 | bits << 31;
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// 32 banks' maps in turn, as the models' banks follow each other in a bit: at 48 contexts 768
// KiB of maps, more than the first-level cache holds, so the gathers wait on the second level.
void mapPassManyBanksBench(benchmark::State& state, const char* name) {
  const BankMapKernelSet* kernels = kernelsNamed(state, name);
  if (kernels == nullptr) return;
  constexpr std::int32_t kBanks = 32;
  const auto n = static_cast<std::int32_t>(state.range(0));
  std::vector<MapPassData> banks;
  for (std::int32_t b = 0; b < kBanks; ++b) banks.emplace_back(n);
  std::int32_t row = 0, bank = 0;
  std::uint32_t bits = 0x9E3779B9u;
  for (auto _ : state) {
    MapPassData& data = banks[static_cast<std::size_t>(bank)];
    kernels->mapPass(data.view(row), n, static_cast<std::int32_t>(bits & 1u), data.out.data());
    benchmark::DoNotOptimize(data.out.data());
    benchmark::ClobberMemory();
    bank = (bank + 1) & (kBanks - 1);
    row = bank == 0 ? (row + 1) & (kRows - 1) : row;
    bits = bits >> 1 | bits << 31;
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK_CAPTURE(mapPassBench, scalar, "scalar")->Arg(3)->Arg(6)->Arg(8)->Arg(9)->Arg(12)->Arg(16)->Arg(19)->Arg(20)->Arg(24)->Arg(40)->Arg(48)->Arg(89)->Arg(101);
BENCHMARK_CAPTURE(mapPassBench, avx2, "avx2")->Arg(3)->Arg(6)->Arg(8)->Arg(9)->Arg(12)->Arg(16)->Arg(19)->Arg(20)->Arg(24)->Arg(40)->Arg(48)->Arg(89)->Arg(101);
BENCHMARK_CAPTURE(mapPassBench, avx512, "avx512")->Arg(3)->Arg(6)->Arg(8)->Arg(9)->Arg(12)->Arg(16)->Arg(19)->Arg(20)->Arg(24)->Arg(40)->Arg(48)->Arg(89)->Arg(101);
BENCHMARK_CAPTURE(mapPassManyBanksBench, scalar, "scalar")->Arg(8)->Arg(16)->Arg(24)->Arg(40)->Arg(48);
BENCHMARK_CAPTURE(mapPassManyBanksBench, avx2, "avx2")->Arg(8)->Arg(16)->Arg(24)->Arg(40)->Arg(48);
BENCHMARK_CAPTURE(mapPassManyBanksBench, avx512, "avx512")->Arg(8)->Arg(16)->Arg(24)->Arg(40)->Arg(48);

}  // namespace
}  // namespace tulvo
