// TULVO_CHECK: invariants that the callers keep, checked in debug and sanitizer builds.
//
// The build defines TULVO_CHECKS for Debug builds and for the sanitizer build; there a failed
// check prints the condition and its place on stderr and aborts, so a test or fuzz run stops at
// the first broken invariant. In release builds the check is compiled out entirely (the condition
// is not evaluated), so archives and speed are exactly those of unchecked code.
#pragma once

#if defined(TULVO_CHECKS)
#include <cstdio>
#include <cstdlib>

#define TULVO_CHECK(condition)                                                                      \
  do {                                                                                              \
    if (!(condition)) {                                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);           \
      std::abort();                                                                                 \
    }                                                                                               \
  } while (false)
#else
#define TULVO_CHECK(condition) \
  do {                         \
  } while (false)
#endif
