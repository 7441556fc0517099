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

// What the two sides hand each other, made fresh for every run of kItems items: a count each
// way, as StageSignals (kSpinning false) or as bare counters on lines of their own, published
// with a release store and waited for in a pause loop, never a sleep (kSpinning true): what the
// crossing costs without the signal's sleeper check and sequentially consistent store.
template <bool kSpinning>
struct Handoff {
  struct alignas(64) Count {
    std::atomic<std::uint64_t> value{0};
  };
  StageSignal signals[2];
  Count counts[2];
  std::atomic<bool> stopped{false};

  // Side `to` may go on once the count handed to it is at least need.
  void waitFor(int to, std::uint64_t need) {
    if constexpr (kSpinning) {
      while (counts[to].value.load(std::memory_order_acquire) < need) pause();
    } else {
      signals[to].waitFor(need, stopped);
    }
  }
  void hand(int to, std::uint64_t count) {
    if constexpr (kSpinning) {
      counts[to].value.store(count, std::memory_order_release);
    } else {
      signals[to].flush(count);
    }
  }
};
constexpr int kToA = 0;
constexpr int kToB = 1;

// Runs sideA(handoff, t, x) on this thread and sideB(handoff, t, x) on another for items t = 0 ..
// kItems - 1 of every benchmark iteration; each side returns its chain's new value.
template <bool kSpinning, typename SideA, typename SideB>
void runTwoSides(benchmark::State& state, SideA sideA, SideB sideB) {
  std::uint32_t sink = 0;
  for (auto _ : state) {
    Handoff<kSpinning> handoff;
    std::uint32_t xb = 2;
    std::thread b([&] {
      for (std::uint64_t t = 0; t < kItems; ++t) xb = sideB(handoff, t, xb);
    });
    std::uint32_t xa = 1;
    for (std::uint64_t t = 0; t < kItems; ++t) xa = sideA(handoff, t, xa);
    b.join();
    sink += xa + xb;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<std::int64_t>(kItems) * state.iterations());
}

// Side A in both schedules: waits for what B hands it for item t - 1 (its work in chained(), its
// precount in bothPrecounting()), counts item t, hands that on, then works its half.
template <bool kSpinning>
auto countThenWork(std::int64_t half, std::int64_t precount) {
  return [half, precount](Handoff<kSpinning>& h, std::uint64_t t, std::uint32_t x) {
    h.waitFor(kToA, t);
    x = work(precount, x);
    h.hand(kToB, t + 1);
    return work(half, x);
  };
}

template <bool kSpinning>
void chained(benchmark::State& state) {
  const std::int64_t half = state.range(0);
  runTwoSides<kSpinning>(state, countThenWork<kSpinning>(half, state.range(1)),
                         [half](Handoff<kSpinning>& h, std::uint64_t t, std::uint32_t x) {
                           h.waitFor(kToB, t + 1);  // A's precount of item t
                           x = work(half, x);
                           h.hand(kToA, t + 1);
                           return x;
                         });
}
void chainedHalves(benchmark::State& state) { chained<false>(state); }
void chainedHalvesSpinning(benchmark::State& state) { chained<true>(state); }

// Both sides count their draws ahead: B precounts item t and hands it on before it waits for
// A's item t, so A's item t + 1 needs only B's precount of item t, made once B's item t - 1 was
// done, and each side may run an item ahead of the other: the crossings leave the chain.
void bothPrecounting(benchmark::State& state) {
  const std::int64_t half = state.range(0);
  const std::int64_t precount = state.range(1);
  runTwoSides<false>(state, countThenWork<false>(half, precount),
                     [half, precount](Handoff<false>& h, std::uint64_t t, std::uint32_t x) {
                       x = work(precount, x);
                       h.hand(kToA, t + 1);
                       h.waitFor(kToB, t + 1);  // A's precount of item t
                       return work(half, x);
                     });
}

BENCHMARK(serialHalves)->Args({530, 75})->Args({265, 40})->Unit(benchmark::kMillisecond);
BENCHMARK(chainedHalves)->Args({530, 75})->Args({265, 40})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(chainedHalvesSpinning)->Args({530, 75})->Args({265, 40})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bothPrecounting)->Args({530, 75})->Args({265, 40})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tulvo
