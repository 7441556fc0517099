// MemoryBudget: what the process may still allocate, and the check a run makes before it builds
// the model of a level.
//
// The model's tables are allocated at the start of a run, but most of their pages are first
// touched while the data is coded: a run short of memory would create its temporary archive or
// its first files and end minutes later with "Out of memory". The check compares the model's
// figure for the level (BitPredictor::memoryBytes, the meter's figure) with the least of what
// applies to this process:
//   - MemAvailable from /proc/meminfo (memory the system can give without swapping);
//   - RLIMIT_AS (soft) less the address space the process holds already;
//   - RLIMIT_DATA (soft) less the data (and stack) the process holds already.
// Whatever cannot be read (no /proc, an unlimited limit) does not apply; when nothing applies,
// the check passes.
//
// Easy to get wrong: the figures are printed in the unit of the README's tables and the summary
// (MB of 2^20 bytes), the need rounded up and what is available rounded down, so that a run
// refused always reads as needing more than it has.
#pragma once

#include <cstdint>

namespace tulvo {

class MemoryBudget {
 public:
  // Bytes the process may still allocate, or -1 when no bound applies.
  static std::int64_t availableBytes();

  // Ends the run (fatalError, exit 2) when the model of the level needs more than is available:
  // "<archive>: level N needs M MB of memory, K MB available" on stderr, the archive's name
  // quoted. Called before anything is created or written.
  static void check(const char* archiveName, std::int32_t level);
};

}  // namespace tulvo
