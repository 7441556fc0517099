// ResourceMeter: the memory accounting of one run.
//
// Every tracked array counts its block here when it allocates and uncounts it when it releases,
// so that the summary line can print the peak. The run's entry point owns the one meter and
// passes it to everything that allocates tables; tests make their own.
//
// A compression whose model stages run on threads of their own creates models on the first
// stage's thread while the run's thread allocates its buffers, so counting takes a lock. The
// figures are read once no stage runs (the summary), or by the thread that counts.
#pragma once

#include <cstdint>
#include <chrono>
#include <mutex>

namespace tulvo {

struct ResourceMeter {
  std::int64_t currentBytes = 0;  // bytes counted for the tracked blocks held now
  std::int64_t peakBytes = 0;     // largest value currentBytes has reached; never decreases
  // When the run started, for the summary's elapsed time. A steady clock, not the processor
  // clock: a compression's stages may run on several threads, whose processor time adds up.
  std::chrono::steady_clock::time_point startTime{};

  void reset() {
    currentBytes = 0;
    peakBytes = 0;
    startTime = std::chrono::steady_clock::now();
  }
  void count(std::int64_t bytes) {
    const std::lock_guard<std::mutex> lock(counting);
    currentBytes += bytes;
    if (currentBytes > peakBytes) peakBytes = currentBytes;
  }
  void uncount(std::int64_t bytes) {
    const std::lock_guard<std::mutex> lock(counting);
    currentBytes -= bytes;
  }

  std::mutex counting;  // held while a block is counted or uncounted
};

}  // namespace tulvo
