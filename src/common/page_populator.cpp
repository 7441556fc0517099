#include "common/page_populator.h"

#include <signal.h>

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

PagePopulator::~PagePopulator() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  if (worker_.joinable()) worker_.join();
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
      // The worker blocks every signal, so that signals keep reaching the run's thread.
      sigset_t all;
      sigset_t previous;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &previous);
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        stopping_ = true;  // no worker: every range is left to its first touch
      }
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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

std::size_t PagePopulator::pending() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ranges_.size();
}

void PagePopulator::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return (ranges_.empty() && !busy_) || !started_ || stopping_; });
}

void PagePopulator::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !ranges_.empty(); });
    if (stopping_) break;
    Range range = ranges_.front();
    ranges_.erase(ranges_.begin());
    busy_ = true;
    while (range.start < range.end) {
      const std::uintptr_t step = range.end - range.start < kStepBytes ? range.end : range.start + kStepBytes;
      lock.unlock();
      populateStep(range.start, step);
      lock.lock();
      range.start = step;
      if (stopping_) break;
    }
    busy_ = false;
    idle_.notify_all();
    if (stopping_) break;
  }
  busy_ = false;
  idle_.notify_all();
}

}  // namespace tulvo
