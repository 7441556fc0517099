// ResourceMeter: the memory accounting of one run.
//
// Every tracked array counts its block here when it allocates and uncounts it when it releases,
// so that the summary line can print the peak. The run's entry point owns the one meter and
// passes it to everything that allocates tables; tests make their own.
#pragma once

#include <cstdint>
#include <ctime>

namespace tulvo {

struct ResourceMeter {
  std::int64_t currentBytes = 0;  // bytes counted for the tracked blocks held now
  std::int64_t peakBytes = 0;     // largest value currentBytes has reached; never decreases
  std::clock_t startClock = 0;    // processor clock when the run started

  void reset() {
    currentBytes = 0;
    peakBytes = 0;
    startClock = std::clock();
  }
  void count(std::int64_t bytes) {
    currentBytes += bytes;
    if (currentBytes > peakBytes) peakBytes = currentBytes;
  }
  void uncount(std::int64_t bytes) { currentBytes -= bytes; }
};

}  // namespace tulvo
