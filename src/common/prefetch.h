// prefetchLine: asks for the cache line that holds an address ahead of its use, as an instruction
// the compiler always keeps; prefetchLineForWrite the same for a line about to be written.
//
// The compiler counts a prefetch builtin as no effect at all: a function or loop whose only other
// work is reading (to find where to fetch) is taken as pure, and calls to it are dropped. Found in
// the binary: the pipeline stages' fetches of the records ahead and a pass of the banks that only
// fetches had been removed entirely. An asm statement marked volatile is never removed. Every
// fetch of the program goes through here, so none can vanish in the next rearrangement. A
// prefetch never faults and changes nothing but the cache: any address may be given.
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tulvo {

[[gnu::always_inline]] inline void prefetchLine(const void* address) {
#if defined(__x86_64__)
  __asm__ volatile("prefetcht0 (%0)" : : "r"(address));
#else
  __builtin_prefetch(address, 1, 3);
#endif
}

// Whether the processor fetches a line for writing (prefetchLineForWrite); read once by its
// callers, before their loops.
inline bool canFetchForWrite() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return ((ecx >> 8) & 1u) != 0;  // PREFETCHW
#else
  return true;
#endif
}

// Asks for the line that holds address for writing: it comes without the copies other cores
// hold, so that the stores that follow do not each wait for those to be given up. Only where
// canFetchForWrite().
[[gnu::always_inline]] inline void prefetchLineForWrite(const void* address) {
#if defined(__x86_64__)
  __asm__ volatile("prefetchw (%0)" : : "r"(address));
#else
  __builtin_prefetch(address, 1, 3);
#endif
}

}  // namespace tulvo
