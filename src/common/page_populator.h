// PagePopulator: makes the kernel back large tables with memory on a thread of its own, so that
// the thread that fills the tables does not stop at every first touch of a page.
//
// The first write to each page of a fresh table costs a fault in which the kernel finds memory
// and clears it (2 MiB at a time for tables on huge pages); on a virtual machine whose host
// backs guest memory lazily that runs from about 10 ms to most of a second for 256 MB. A
// populator takes ranges (populate()) and has the kernel fault them in (madvise
// MADV_POPULATE_WRITE) on its worker, so that the pipeline's first stage finds them ready. It
// never reads or writes the tables: contents are zero either way, a range that is populated
// twice, or touched meanwhile by its owner, stays as it is, and one that has been freed is
// refused by the kernel without harm. A kernel without the service (before Linux 5.14), or a
// worker that cannot be started, leaves the faults to the first touch as before.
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
  // Bytes per kernel call, so that the destructor waits for at most one such call.
  static constexpr std::size_t kStepBytes = std::size_t{16} << 20;

  PagePopulator() = default;
  // Stops after the kernel call in progress and joins the worker.
  ~PagePopulator();
  PagePopulator(const PagePopulator&) = delete;
  PagePopulator& operator=(const PagePopulator&) = delete;

  // Queues [data, data + bytes) (whole pages inside it) and starts the worker on the first call.
  void populate(void* data, std::size_t bytes);

  // Ranges queued and not yet taken by the worker, for tests.
  std::size_t pending();
  // Waits until the worker has taken and done every queued range, for tests.
  void waitUntilIdle();

 private:
  struct Range {
    std::uintptr_t start;
    std::uintptr_t end;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable work_;  // a range was queued, or stopping
  std::condition_variable idle_;  // the worker finished a range
  std::vector<Range> ranges_;
  bool busy_ = false;   // the worker is doing a range
  bool stopping_ = false;
  bool started_ = false;
  std::thread worker_;
};

}  // namespace tulvo
