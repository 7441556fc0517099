// The cost of one chain of work split over two threads that hand it back and forth every item,
// as the contexts stage would be split over two cores: its per-bit chain of random draws runs
// through the banks in order, so the thread with the later banks needs the earlier banks' count
// of draws before it starts a bit, and the thread with the earlier banks needs the later ones'
// count before its next bit. A side that counts its draws ahead of its work (the precount: the
// draws follow from the states before the update, bar the rare contexts whose states an earlier
// context of the pass writes) can hand its count on before it works.
//
//   serialHalves/H/C:          one thread does the precount (C steps) and both halves (H steps
//                              each) of every item in turn;
//   chainedHalves/H/C:         A waits for B's item t - 1, precounts item t, hands it on and works
//                              its half; B waits for A's precount of item t, works its half and
//                              hands its count back (StageSignals, as in the pipeline), so that
//                              two crossings between the cores lie on the chain of every item;
//   chainedHalvesSpinning/H/C: the same with bare counters and a pause loop, never a sleep;
//   bothPrecounting/H/C:       B precounts too, before it waits: A's item t + 1 then needs only
//                              B's precount of item t, which B makes once its item t - 1 is done,
//                              each side may run an item ahead and the crossings leave the chain.
// A step is one link of a multiply-add chain (about a nanosecond at 4 to 5 GHz; 530 steps made
// 0.7 microseconds here, about half the contexts stage's work per bit on text). The time per
// item is the split's period; ideally half the serial time plus the precount.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/stage_signal.h"

namespace tulvo {
namespace {

constexpr std::uint64_t kItems = 20000;

void pause() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

std::uint32_t work(std::int64_t steps, std::uint32_t x) {
  for (std::int64_t i = 0; i < steps; ++i) x = x * 1664525u + 1013904223u;
  return x;
}

void serialHalves(benchmark::State& state) {
  const std::int64_t half = state.range(0);
  const std::int64_t precount = state.range(1);
  std::uint32_t x = 1;
  for (auto _ : state) {
    for (std::uint64_t t = 0; t < kItems; ++t) x = work(2 * half + precount, x);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(kItems) * state.iterations());
}

void chainedHalves(benchmark::State& state) {
  const std::int64_t half = state.range(0);
  const std::int64_t precount = state.range(1);
  std::uint32_t sink = 0;
  for (auto _ : state) {
    StageSignal counted;  // A -> B: items whose precount is published
    StageSignal done;     // B -> A: items whose second half is done
    std::atomic<bool> stopped{false};
    std::uint32_t xb = 2;
    std::thread b([&] {
      for (std::uint64_t t = 0; t < kItems; ++t) {
        counted.waitFor(t + 1, stopped);
        xb = work(half, xb);
        done.flush(t + 1);
      }
    });
    std::uint32_t xa = 1;
    for (std::uint64_t t = 0; t < kItems; ++t) {
      done.waitFor(t, stopped);
      xa = work(precount, xa);
      counted.flush(t + 1);
      xa = work(half, xa);
    }
    b.join();
    sink += xa + xb;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<std::int64_t>(kItems) * state.iterations());
}

// The same handoffs as bare counters on lines of their own (a release store, an acquire load in
// a pause loop, never a sleep): what the crossing costs without the signal's sleeper check and
// sequentially consistent store.
void chainedHalvesSpinning(benchmark::State& state) {
  const std::int64_t half = state.range(0);
  const std::int64_t precount = state.range(1);
  std::uint32_t sink = 0;
  struct alignas(64) Count {
    std::atomic<std::uint64_t> value{0};
  };
  auto waitFor = [](const Count& c, std::uint64_t need) {
    while (c.value.load(std::memory_order_acquire) < need) pause();
  };
  for (auto _ : state) {
    Count counted;
    Count done;
    std::uint32_t xb = 2;
    std::thread b([&] {
      for (std::uint64_t t = 0; t < kItems; ++t) {
        waitFor(counted, t + 1);
        xb = work(half, xb);
        done.value.store(t + 1, std::memory_order_release);
      }
    });
    std::uint32_t xa = 1;
    for (std::uint64_t t = 0; t < kItems; ++t) {
      waitFor(done, t);
      xa = work(precount, xa);
      counted.value.store(t + 1, std::memory_order_release);
      xa = work(half, xa);
    }
    b.join();
    sink += xa + xb;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<std::int64_t>(kItems) * state.iterations());
}

// Both sides count their draws ahead: B precounts item t and publishes it before it waits for
// A's item t, so A's item t + 1 needs only B's precount of item t, made once B's item t - 1 was
// done, and each side may run an item ahead of the other: the crossings leave the chain.
void bothPrecounting(benchmark::State& state) {
  const std::int64_t half = state.range(0);
  const std::int64_t precount = state.range(1);
  std::uint32_t sink = 0;
  for (auto _ : state) {
    StageSignal countedA;  // A -> B: items whose precount A has published
    StageSignal countedB;  // B -> A: the same for B
    std::atomic<bool> stopped{false};
    std::uint32_t xb = 2;
    std::thread b([&] {
      for (std::uint64_t t = 0; t < kItems; ++t) {
        xb = work(precount, xb);
        countedB.flush(t + 1);
        countedA.waitFor(t + 1, stopped);
        xb = work(half, xb);
      }
    });
    std::uint32_t xa = 1;
    for (std::uint64_t t = 0; t < kItems; ++t) {
      countedB.waitFor(t, stopped);
      xa = work(precount, xa);
      countedA.flush(t + 1);
      xa = work(half, xa);
    }
    b.join();
    sink += xa + xb;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<std::int64_t>(kItems) * state.iterations());
}

BENCHMARK(serialHalves)->Args({530, 75})->Args({265, 40})->Unit(benchmark::kMillisecond);
BENCHMARK(chainedHalves)->Args({530, 75})->Args({265, 40})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(chainedHalvesSpinning)->Args({530, 75})->Args({265, 40})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bothPrecounting)->Args({530, 75})->Args({265, 40})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tulvo
