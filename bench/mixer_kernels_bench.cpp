// The mixer kernels, each variant, at the predictor's input counts (552 on the image path, 800 at
// most). One iteration is one kernel call over one weight set.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "modelling/mixer_kernels.h"

namespace tulvo {
namespace {

// One weight set and its inputs, filled before the timed loop. The fixed seed gives every kernel
// variant the same numbers for a given n, so their timings compare like with like.
struct KernelData {
  explicit KernelData(std::int32_t n) : x(meter, n), w(meter, n) {
    std::mt19937 rng(1);
    for (std::int32_t i = 0; i < n; ++i) {
      // The remainder is cast to signed before the subtraction, which would otherwise wrap: 0
      // gives -2047 and 4094 gives 2047, a range symmetric about zero.
      x[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(static_cast<std::int32_t>(rng() % 4095) - 2047);
      // Weights run from -4096 to 4095.
      w[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(static_cast<std::int32_t>(rng() % 8192) - 4096);
    }
  }
  ResourceMeter meter;  // before the arrays, which it counts
  TrackedArray<std::int16_t, 16> x;
  TrackedArray<std::int16_t, 16> w;
};

void dotProductBench(benchmark::State& state, const MixerKernelSet& kernels) {
  // Checked before any call, since a kernel built for missing instructions would fault; the return
  // keeps the timing loop from being entered after the skip.
  if (!kernelLevelSupported(kernels.level)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const auto n = static_cast<std::int32_t>(state.range(0));
  KernelData data(n);
  for (auto _ : state) {
    // The sum is otherwise unused, so this keeps the call from being optimised away.
    benchmark::DoNotOptimize(kernels.dotProduct(data.x.data(), data.w.data(), n));
    benchmark::ClobberMemory();
  }
  // Counts inputs, not calls, so the rates at 552 and 800 are comparable.
  state.SetItemsProcessed(state.iterations() * n);
}

void trainWeightsBench(benchmark::State& state, const MixerKernelSet& kernels) {
  if (!kernelLevelSupported(kernels.level)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const auto n = static_cast<std::int32_t>(state.range(0));
  KernelData data(n);
  std::int32_t err = 1234;
  for (auto _ : state) {
    // Trains in place: each iteration starts from the weights the last one left.
    kernels.trainWeights(data.x.data(), data.w.data(), n, err);
    err = -err;  // keeps the weights from drifting to the limits
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The index picks the kernel set and the name is only a label, so both must follow the order of
// kMixerKernelSets.
BENCHMARK_CAPTURE(dotProductBench, scalar, kMixerKernelSets[0])->Arg(552)->Arg(800);
BENCHMARK_CAPTURE(dotProductBench, sse2, kMixerKernelSets[1])->Arg(552)->Arg(800);
BENCHMARK_CAPTURE(dotProductBench, avx2, kMixerKernelSets[2])->Arg(552)->Arg(800);
BENCHMARK_CAPTURE(dotProductBench, avx512, kMixerKernelSets[3])->Arg(552)->Arg(800);
BENCHMARK_CAPTURE(trainWeightsBench, scalar, kMixerKernelSets[0])->Arg(552)->Arg(800);
BENCHMARK_CAPTURE(trainWeightsBench, sse2, kMixerKernelSets[1])->Arg(552)->Arg(800);
BENCHMARK_CAPTURE(trainWeightsBench, avx2, kMixerKernelSets[2])->Arg(552)->Arg(800);
BENCHMARK_CAPTURE(trainWeightsBench, avx512, kMixerKernelSets[3])->Arg(552)->Arg(800);

}  // namespace
}  // namespace tulvo
