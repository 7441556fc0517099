// StageSignal: how far one stage of a pipeline has got, published by that stage and waited on by
// the one stage that consumes it (a single producer and a single consumer).
//
// The count only grows. publish() stores it and wakes the consumer only if the consumer has gone
// to sleep and the count has reached what the consumer asked to be woken at; flush() stores it
// and wakes a sleeping consumer whatever it asked for. waitFor() returns at once when the count
// is already far enough, spins for a few microseconds (a batch may be about to come), and then
// sleeps on a condition variable. Both sides use sequentially consistent operations on the count
// and the sleeper flag, so either the consumer sees the new count or the producer sees the
// sleeper and wakes it: no wake-up is lost. A waiting stage so costs its core nothing, and the
// producer makes a system call only for a consumer that sleeps, at most once per batch; a
// consumer faster than its producer can ask to sleep until several batches have come, so that
// the producer pays for fewer wake-ups (a wake-up of a sleeping core costs the waker some
// microseconds on a virtual machine, and the slowest stage bounds the pipeline).
//
// Easy to get wrong: a stage must flush what it has made before it waits for anything, or two
// stages can wait on each other (a consumer asleep until a count its producer reaches only
// after the wait); and stop() must wake every sleeper, which then sees the stop flag instead of
// a count.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tulvo {

// Each signal's count and flag fill a cache line of their own, so that publishing one count does
// not take the line of another from the core that polls it.
class alignas(64) StageSignal {
 public:
  static constexpr std::int32_t kSpinMicroseconds = 20;

  StageSignal() = default;
  StageSignal(const StageSignal&) = delete;
  StageSignal& operator=(const StageSignal&) = delete;

  // The producer has got to count (never less than before); everything it wrote before is
  // visible to a consumer that sees the count. Wakes a sleeping consumer once count reaches
  // what it asked to be woken at.
  void publish(std::uint64_t count) {
    count_.store(count, std::memory_order_seq_cst);
    // A wake-at read from an earlier sleep is never more than the present one's (the consumer's
    // needs only grow), and the present one is stored before the flag: no wake-up is missed.
    if (sleeping_.load(std::memory_order_seq_cst) && count >= wakeAt_.load(std::memory_order_relaxed)) wakeSleeper();
  }
  // The same, waking a sleeping consumer whatever it asked for: what a producer does before it
  // waits itself.
  void flush(std::uint64_t count) {
    count_.store(count, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) wakeSleeper();
  }
  // The count now, without waiting.
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

  // Waits until the count is at least need or stopped is set (then returns what it is, possibly
  // less than need). Once asleep, a publish() wakes it only at wakeAt (at least need), a flush()
  // or wake() at any count.
  std::uint64_t waitFor(std::uint64_t need, const std::atomic<bool>& stopped, std::uint64_t wakeAt = 0) {
    std::uint64_t count = count_.load(std::memory_order_acquire);
    if (count >= need) return count;
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    for (std::uint32_t spin = 1;; ++spin) {
#if defined(__x86_64__)
      _mm_pause();
#endif
      count = count_.load(std::memory_order_acquire);
      if (count >= need || stopped.load(std::memory_order_relaxed)) return count;
      if ((spin & 63u) == 0 && std::chrono::steady_clock::now() >= spinUntil) break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wakeAt_.store(wakeAt > need ? wakeAt : need, std::memory_order_relaxed);
    sleeping_.store(true, std::memory_order_seq_cst);
    while ((count = count_.load(std::memory_order_seq_cst)) < need && !stopped.load(std::memory_order_seq_cst)) wake_.wait(lock);
    sleeping_.store(false, std::memory_order_relaxed);
    return count;
  }

  // Wakes a sleeping consumer so that it sees a stop flag set before.
  void wake() { wakeSleeper(); }

 private:
  void wakeSleeper() {
    const std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }

  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<std::uint64_t> wakeAt_{0};  // what a sleeping consumer asked to be woken at
  alignas(64) std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace tulvo
