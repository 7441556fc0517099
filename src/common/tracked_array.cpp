#include "common/tracked_array.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tulvo {
namespace tracked_blocks {
namespace {

// Address sanitizing checks the blocks that come from calloc as they are: its builds take every
// block from there (no mapping, no rounding to lines), so that an access past a table's end is
// still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlaceBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlaceBlocks = false;
#else
constexpr bool kPlaceBlocks = true;
#endif
#else
constexpr bool kPlaceBlocks = true;
#endif

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kLine = 64;

bool mapped(std::size_t bytes) {
#if defined(__linux__) && defined(MAP_ANONYMOUS)
  return kPlaceBlocks && bytes >= kMappedBytes;
#else
  (void)bytes;
  return false;
#endif
}

std::size_t mappedLength(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

}  // namespace

unsigned char* allocate(std::size_t bytes) {
#if defined(__linux__) && defined(MAP_ANONYMOUS)
  if (mapped(bytes)) {
    // Reserve a huge page more than needed, then give back the parts before the first 2 MiB
    // boundary and after the block: the block starts on the boundary, so that advice for huge
    // pages covers it from its first byte. Fresh anonymous pages read as zeros and cost nothing
    // until they are touched.
    const std::size_t length = mappedLength(bytes);
    void* reserved = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(reserved);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<std::uintptr_t>(kHugePage - 1);
    if (aligned > start) munmap(reserved, aligned - start);
    const std::uintptr_t end = start + length + kHugePage;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    return reinterpret_cast<unsigned char*>(aligned);
  }
  if (kPlaceBlocks) {
    // Below that, from the heap on whole cache lines of its own: an array that one thread of a
    // pipeline writes never shares a line with another's (measured: the tail of a neighbour
    // that the second stage wrote held 43% of a first-stage function's samples).
    const std::size_t rounded = (bytes + kLine - 1) & ~(kLine - 1);
    void* block = std::aligned_alloc(kLine, rounded);
    if (block != nullptr) std::memset(block, 0, rounded);
    return static_cast<unsigned char*>(block);
  }
#endif
  return static_cast<unsigned char*>(std::calloc(bytes, 1));
}

void release(unsigned char* block, std::size_t bytes) {
  if (block == nullptr) return;
#if defined(__linux__) && defined(MAP_ANONYMOUS)
  if (mapped(bytes)) {
    munmap(block, mappedLength(bytes));
    return;
  }
#endif
  std::free(block);
}

bool startsOnHugePage(std::size_t bytes) { return mapped(bytes); }

}  // namespace tracked_blocks
}  // namespace tulvo
