#include "common/page_populator.h"

#include <signal.h>

#include <new>
#include <system_error>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tulvo {

namespace {

// The kernel call for one step; failure (no such service, a range no longer mapped, no memory
// to spare now) leaves the pages to their first touch.
void populateStep(std::uintptr_t start, std::uintptr_t end) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)end;
#endif
}

}  // namespace

PagePopulator::PagePopulator(std::int32_t workers)
    : workerCount_(workers < 1 ? 1 : workers > kMostWorkers ? kMostWorkers : workers) {}

PagePopulator::~PagePopulator() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void PagePopulator::populate(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (data == nullptr || end <= start) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || ranges_.size() >= kMostPending) return;
    if (!started_) {
      started_ = true;
      // The workers block every signal, so that signals keep reaching the run's thread.
      sigset_t all;
      sigset_t previous;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &previous);
      try {
        workers_.reserve(static_cast<std::size_t>(workerCount_));
        for (std::int32_t k = 0; k < workerCount_; ++k) workers_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        // Those started do the work; with none, every range is left to its first touch.
      } catch (const std::bad_alloc&) {
        // The same.
      }
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      if (workers_.empty()) stopping_ = true;
      if (stopping_) return;
    }
    ranges_.push_back({start, end});
  }
  work_.notify_one();
#else
  (void)data;
  (void)bytes;
#endif
}

void PagePopulator::hold() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  idle_.notify_all();
}

void PagePopulator::release() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  work_.notify_all();
}

std::size_t PagePopulator::pending() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ranges_.size();
}

void PagePopulator::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return (ranges_.empty() && inFlight_ == 0) || (held_ && inFlight_ == 0) || !started_ || stopping_; });
}

void PagePopulator::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || (!ranges_.empty() && !held_); });
    if (stopping_) break;
    // The next step of the first range; the range leaves the queue with its last step.
    Range& front = ranges_.front();
    const std::uintptr_t start = front.start;
    const std::uintptr_t end = front.end - front.start < kStepBytes ? front.end : front.start + kStepBytes;
    front.start = end;
    if (front.start >= front.end) ranges_.erase(ranges_.begin());
    ++inFlight_;
    lock.unlock();
    populateStep(start, end);
    lock.lock();
    --inFlight_;
    idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace tulvo
