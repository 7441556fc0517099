// StageSignal: how far one stage of a pipeline has got, published by that stage and waited on by
// the one stage that consumes it (a single producer and a single consumer).
//
// The count only grows. publish() stores it and wakes the consumer only if the consumer has gone
// to sleep; waitFor() returns at once when the count is already far enough, spins briefly (a
// stage that waits is usually a batch away), and then sleeps on a condition variable. Both sides
// use sequentially consistent operations on the count and the sleeper flag, so either the
// consumer sees the new count or the producer sees the sleeper and wakes it: no wake-up is lost.
//
// Easy to get wrong: a stage must publish what it has made before it waits for anything, or two
// stages can wait on each other; and stop() must wake every sleeper, which then sees the stop
// flag instead of a count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tulvo {

// Each signal fills its own cache lines, so that publishing one count does not take the line of
// another from the core that polls it.
class alignas(64) StageSignal {
 public:
  StageSignal() = default;
  StageSignal(const StageSignal&) = delete;
  StageSignal& operator=(const StageSignal&) = delete;

  // The producer has got to count (never less than before).
  void publish(std::uint64_t count) {
    count_.store(count, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) {
      const std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
  }

  // The published count without waiting.
  std::uint64_t current() const { return count_.load(std::memory_order_acquire); }

  // Waits until the count is at least need or stopped is set (then returns what it is, possibly
  // less than need). Everything the producer wrote before publishing the count returned is
  // visible to the caller.
  std::uint64_t waitFor(std::uint64_t need, const std::atomic<bool>& stopped) {
    std::uint64_t count = count_.load(std::memory_order_acquire);
    if (count >= need) return count;
    for (int spin = 0; spin < 500; ++spin) {
#if defined(__x86_64__)
      _mm_pause();
#endif
      count = count_.load(std::memory_order_acquire);
      if (count >= need) return count;
      if (stopped.load(std::memory_order_relaxed)) return count;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_.store(true, std::memory_order_seq_cst);
    while ((count = count_.load(std::memory_order_seq_cst)) < need && !stopped.load(std::memory_order_seq_cst)) wake_.wait(lock);
    sleeping_.store(false, std::memory_order_relaxed);
    return count;
  }

  // Wakes a sleeping consumer so that it sees a stop flag set before.
  void wake() {
    const std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }

 private:
  alignas(64) std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> sleeping_{false};
  alignas(64) std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace tulvo
