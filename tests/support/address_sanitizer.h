// TULVO_ADDRESS_SANITIZER: 1 in a build under AddressSanitizer, 0 otherwise. GCC defines
// __SANITIZE_ADDRESS__; clang defines nothing and answers __has_feature(address_sanitizer)
// instead, so a test that must know (an address-space limit, the allocator's null return) asks
// here rather than testing either one alone.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TULVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TULVO_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TULVO_ADDRESS_SANITIZER
#define TULVO_ADDRESS_SANITIZER 0
#endif
