// StageSignal: how far one stage of a pipeline has got, published by that stage and waited on by
// the one stage that consumes it (a single producer and a single consumer).
//
// The count only grows. publish() is one store: the producer, usually the slowest stage, never
// makes a system call for its consumer. waitFor() returns at once when the count is already far
// enough, spins briefly (a batch may be about to come), and then polls with short sleeps, so a
// waiting stage costs its core little and nothing has to wake it. A batch of work takes longer
// than the sleep, and the rings hold several batches, so the sleeps do not hold the slowest stage
// up.
//
// Easy to get wrong: a stage must publish what it has made before it waits for anything, or two
// stages can wait on each other; and a stop flag is seen within one sleep.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tulvo {

// Each signal fills its own cache line, so that publishing one count does not take the line of
// another from the core that polls it.
class alignas(64) StageSignal {
 public:
  static constexpr std::int32_t kSpins = 256;
  static constexpr long kSleepNanoseconds = 20000;

  StageSignal() = default;
  StageSignal(const StageSignal&) = delete;
  StageSignal& operator=(const StageSignal&) = delete;

  // The producer has got to count (never less than before); everything it wrote before is
  // visible to a consumer that sees the count.
  void publish(std::uint64_t count) { count_.store(count, std::memory_order_release); }

  // The published count without waiting.
  std::uint64_t current() const { return count_.load(std::memory_order_acquire); }

  // Waits until the count is at least need or stopped is set (then returns what it is, possibly
  // less than need).
  std::uint64_t waitFor(std::uint64_t need, const std::atomic<bool>& stopped) const {
    std::uint64_t count = count_.load(std::memory_order_acquire);
    for (std::int32_t spin = 0; count < need && spin < kSpins; ++spin) {
#if defined(__x86_64__)
      _mm_pause();
#endif
      count = count_.load(std::memory_order_acquire);
    }
    while (count < need && !stopped.load(std::memory_order_acquire)) {
      const struct timespec pause = {0, kSleepNanoseconds};
      ::nanosleep(&pause, nullptr);
      count = count_.load(std::memory_order_acquire);
    }
    return count;
  }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace tulvo
