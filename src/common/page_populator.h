// PagePopulator: makes the kernel back large tables with memory on threads of its own, so that
// the thread that fills the tables does not stop at every first touch of a page.
//
// The first write to each page of a fresh table costs a fault in which the kernel finds memory
// and clears it (2 MiB at a time for tables on huge pages); on a virtual machine whose host
// backs guest memory lazily that runs from about 10 ms to most of a second for 256 MB. A
// populator takes ranges (populate()) and has the kernel fault them in (madvise
// MADV_POPULATE_WRITE) on its workers, so that the pipeline's stages find them ready. It never
// reads or writes the tables: contents are zero either way, a range that is populated twice, or
// touched meanwhile by its owner, stays as it is, and one that has been freed is refused by the
// kernel without harm. A kernel without the service (before Linux 5.14), or workers that cannot
// be started, leave the faults to the first touch as before.
//
// The workers take the queued ranges a step (one huge page) at a time, so that several of them
// share a table: the kernel's faults run in parallel on several cores (on the virtual machine
// this was measured on, 160 MB took 0.52 s on one thread, 0.27 to 0.30 s on two and 0.15 to
// 0.23 s on four). They work only while there are new tables, at the start of a run, and sleep
// after. An owner still making tables holds them (hold(), release()): each mapping it makes or
// advises waits for the kernel calls in progress, which hold the process's lock on its mappings.
//
// Only a run that may use more than one thread owns one (the compression pipeline): a run on one
// thread starts no other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tulvo {

class PagePopulator {
 public:
  // Ranges waiting at once; further ones are left to their first touch.
  static constexpr std::size_t kMostPending = 64;
  // Bytes per kernel call (one huge page): the destructor waits for at most one such call per
  // worker, and a thread that maps or unmaps memory meanwhile for a few milliseconds at most.
  static constexpr std::size_t kStepBytes = std::size_t{2} << 20;
  // Workers at most.
  static constexpr std::int32_t kMostWorkers = 8;

  // With workers threads (held within 1 .. kMostWorkers), started when the first range is queued.
  explicit PagePopulator(std::int32_t workers = 1);
  // Stops after the kernel calls in progress and joins the workers.
  ~PagePopulator();
  PagePopulator(const PagePopulator&) = delete;
  PagePopulator& operator=(const PagePopulator&) = delete;

  // Queues [data, data + bytes) (whole pages inside it) and starts the workers on the first call.
  void populate(void* data, std::size_t bytes);
  // From hold() to release() the workers take nothing queued.
  void hold();
  void release();

  // Ranges queued and not yet done to their end by the workers, for tests.
  std::size_t pending();
  // Waits until the workers have done every queued range (or are held), for tests.
  void waitUntilIdle();

 private:
  struct Range {
    std::uintptr_t start;
    std::uintptr_t end;
  };
  void run();

  std::int32_t workerCount_;
  std::mutex mutex_;
  std::condition_variable work_;  // a range was queued, or stopping
  std::condition_variable idle_;  // a worker finished a step
  std::vector<Range> ranges_;     // the first from its start on, the rest whole
  std::int32_t inFlight_ = 0;     // steps being done
  bool stopping_ = false;
  bool started_ = false;
  bool held_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tulvo
