#include "frontend/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/fatal_error.h"
#include "frontend/quoted_name.h"
#include "predictor/bit_predictor.h"

namespace tulvo {

namespace {

constexpr std::int64_t kMegabyte = std::int64_t{1} << 20;

// The smaller of a bound found so far (-1: none) and another (-1: none).
std::int64_t least(std::int64_t bound, std::int64_t other) {
  if (other < 0) return bound;
  return bound < 0 || other < bound ? other : bound;
}

// MemAvailable in bytes, -1 when /proc/meminfo does not give it.
std::int64_t memAvailable() {
  std::FILE* info = std::fopen("/proc/meminfo", "r");
  if (info == nullptr) return -1;
  std::int64_t bytes = -1;
  char line[256];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    long long kilobytes = 0;
    if (std::sscanf(line, "MemAvailable: %lld kB", &kilobytes) == 1) {
      bytes = static_cast<std::int64_t>(kilobytes) * 1024;
      break;
    }
  }
  std::fclose(info);
  return bytes;
}

// The soft limit less what the process uses of it already; -1 when the limit is unlimited.
std::int64_t leftOfLimit(int resource, std::int64_t used) {
  struct rlimit limit;
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  const std::int64_t soft = static_cast<std::int64_t>(limit.rlim_cur);
  return soft > used ? soft - used : 0;
}

}  // namespace

std::int64_t MemoryBudget::availableBytes() {
  // /proc/self/statm: total program size, resident, shared, text, library, data + stack, dirty
  // (pages).
  long long sizePages = 0;
  long long dataPages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long long ignored = 0;
    if (std::fscanf(statm, "%lld %lld %lld %lld %lld %lld", &sizePages, &ignored, &ignored, &ignored, &ignored, &dataPages) != 6) {
      sizePages = dataPages = 0;
    }
    std::fclose(statm);
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::int64_t pageBytes = page > 0 ? page : 4096;
  std::int64_t bound = memAvailable();
  bound = least(bound, leftOfLimit(RLIMIT_AS, static_cast<std::int64_t>(sizePages) * pageBytes));
  bound = least(bound, leftOfLimit(RLIMIT_DATA, static_cast<std::int64_t>(dataPages) * pageBytes));
  return bound;
}

void MemoryBudget::check(const char* archiveName, std::int32_t level) {
  const std::int64_t needed = BitPredictor::memoryBytes(level);
  const std::int64_t available = availableBytes();
  if (available < 0 || needed <= available) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: level %d needs %" PRId64 " MB of memory, %" PRId64 " MB available\n", QuotedName(archiveName).c_str(),
               level, (needed + kMegabyte - 1) / kMegabyte, available / kMegabyte);
  fatalError();
}

}  // namespace tulvo
