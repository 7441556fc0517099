// StageSignal: a consumer that has gone to sleep wakes for what it asked for, for a producer
// that flushes before it waits, and for a stop; and a producer and a consumer that hand items
// through a bounded ring with these signals, the consumer asking to sleep past its need, never
// wait on each other and pass every item intact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/stage_signal.h"

namespace tulvo {
namespace {

using namespace std::chrono_literals;

// Runs waitFor(need, stopped, wakeAt) on a thread of its own; returned() tells whether it has come
// back within a timeout, and what it returned.
class Sleeper {
 public:
  Sleeper(StageSignal& signal, std::uint64_t need, std::uint64_t wakeAt)
      : signal_(signal), thread_([this, need, wakeAt] {
          result_ = signal_.waitFor(need, stopped_, wakeAt);
          done_.store(true);
        }) {}
  ~Sleeper() {
    stopped_.store(true);
    signal_.wake();
    thread_.join();
  }
  bool returnedWithin(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done_.load()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::uint64_t result() const { return result_; }
  void stop() {
    stopped_.store(true);
    signal_.wake();
  }

 private:
  StageSignal& signal_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> done_{false};
  std::uint64_t result_ = 0;
  std::thread thread_;
};

TEST(StageSignal, ASleeperWakesForItsCountForAFlushAndForAStop) {
  // Long enough for the sleeper to be past its spin and asleep.
  constexpr auto kAsleep = 50ms;
  struct Case {
    const char* what;
    std::uint64_t need;
    std::uint64_t wakeAt;
    bool flush;  // the producer hands the counts over with flush(), else with publish()
    std::vector<std::uint64_t> counts;
    std::uint64_t returned;
  };
  const Case cases[] = {
      {"a publish short of the need, then one past it", 10, 10, false, {9, 12}, 12},
      {"a publish that reaches the wake-at far past the need", 10, 500, false, {500}, 500},
      {"a flush past the need, short of the wake-at: the producer is about to wait", 10, 500, true, {11}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StageSignal signal;
    Sleeper sleeper(signal, c.need, c.wakeAt);
    std::this_thread::sleep_for(kAsleep);
    for (const std::uint64_t count : c.counts) c.flush ? signal.flush(count) : signal.publish(count);
    ASSERT_TRUE(sleeper.returnedWithin(5000ms));
    EXPECT_EQ(sleeper.result(), c.returned);
  }
  {
    // A flush short of the need leaves it asleep; a stop brings it back with less than it needs.
    StageSignal signal;
    Sleeper sleeper(signal, 10, 500);
    std::this_thread::sleep_for(kAsleep);
    signal.flush(3);
    std::this_thread::sleep_for(kAsleep);
    EXPECT_FALSE(sleeper.returnedWithin(0ms));
    sleeper.stop();
    ASSERT_TRUE(sleeper.returnedWithin(5000ms));
    EXPECT_EQ(sleeper.result(), 3u);
  }
  {
    // A count already there: no sleep at all.
    StageSignal signal;
    signal.publish(40);
    std::atomic<bool> stopped{false};
    EXPECT_EQ(signal.waitFor(40, stopped, 1000), 40u);
    EXPECT_EQ(signal.count(), 40u);
  }
}

// The pattern of a pipeline's two stages: a ring of kRing items, the producer publishing every
// batch and flushing before it waits for room, the consumer asking to sleep some items past its
// need and releasing every batch. Every item arrives as written, for batch sizes that divide
// the item count and those that do not, and with the consumer asking for more than the ring
// holds, which only the producer's flush before its wait can give it.
TEST(StageSignal, AProducerAndAConsumerThatSleepsPastItsNeedPassEveryItem) {
  constexpr std::uint64_t kRing = 64;
  constexpr std::uint64_t kItems = 60000;
  struct Case {
    std::uint64_t batch;
    std::uint64_t ahead;
  };
  for (const Case c : {Case{1, 1}, Case{7, 7}, Case{16, 16}, Case{7, kRing}}) {
    SCOPED_TRACE(c.batch);
    SCOPED_TRACE(c.ahead);
    const std::uint64_t batch = c.batch;
    std::vector<std::uint64_t> ring(kRing);
    StageSignal made;
    StageSignal released;
    std::atomic<bool> stopped{false};
    std::atomic<bool> consumed{false};
    std::uint64_t mismatches = 0;
    std::thread producer([&] {
      std::uint64_t freeSeen = 0;
      std::uint64_t published = 0;
      for (std::uint64_t i = 0; i < kItems; ++i) {
        if (i >= freeSeen + kRing && i >= (freeSeen = released.count()) + kRing) {
          made.flush(i);
          published = i;
          freeSeen = released.waitFor(i - kRing + 1, stopped);
          if (i >= freeSeen + kRing) return;
        }
        ring[i % kRing] = i * 2654435761u;
        if (i + 1 - published >= batch) made.publish(published = i + 1);
      }
      made.flush(kItems);
    });
    std::thread consumer([&] {
      std::uint64_t seen = 0;
      std::uint64_t releasedAt = 0;
      for (std::uint64_t i = 0; i < kItems; ++i) {
        if (i >= seen && i >= (seen = made.count())) {
          released.flush(releasedAt = i);
          seen = made.waitFor(i + 1, stopped, i + 1 + c.ahead);
          if (i >= seen) return;
        }
        mismatches += ring[i % kRing] != i * 2654435761u ? 1u : 0u;
        if (i + 1 - releasedAt >= batch) released.publish(releasedAt = i + 1);
      }
      released.flush(kItems);
      consumed.store(true);
    });
    // A hang is a lost wake-up: stop both after a generous limit and fail.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!consumed.load()) {
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(1ms);
    }
    const bool finished = consumed.load();
    stopped.store(true);
    made.wake();
    released.wake();
    producer.join();
    consumer.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(mismatches, 0u);
  }
}

}  // namespace
}  // namespace tulvo
