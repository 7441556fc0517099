// makeTemporaryPattern and fillTemporaryPattern.
#include "frontend/temporary_pattern.h"

#include <sys/random.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace tulvo {

// Turns a file name into a temporary one in two steps: the pattern is appended first, then its
// last six characters are drawn at random. The one-argument overload asks the directory for its
// limit and hands over to this one, which measures only the part after the last slash. With a
// limit of 255 and a suffix of 11 characters, a component of 250 bytes is cut to 244, or a little
// less at a UTF-8 boundary.
void makeTemporaryPattern(TrackedString& name, long longestName) {
  char* text = name.data();
  const char* lastSeparator = std::strrchr(text, '/');
  const std::int32_t baseStart = lastSeparator != nullptr ? static_cast<std::int32_t>(lastSeparator - text) + 1 : 0;
  const long longest = longestName > 0 ? longestName : NAME_MAX;
  const long room = longest - static_cast<long>(sizeof kTemporarySuffix - 1);
  std::int32_t keep = name.length() - baseStart;
  if (keep > room && keep <= longest) {
    keep = room > 0 ? static_cast<std::int32_t>(room) : 0;
    while (keep > 0 && (static_cast<unsigned char>(text[baseStart + keep]) & 0xC0u) == 0x80u) --keep;
    text[baseStart + keep] = '\0';
    name.assign(text);
  }
  name.append(kTemporarySuffix);
}

void makeTemporaryPattern(TrackedString& name) {
  char* text = name.data();
  const char* lastSeparator = std::strrchr(text, '/');
  long longest = -1;
  if (lastSeparator == nullptr) {
    longest = ::pathconf(".", _PC_NAME_MAX);
  } else {
    const std::int32_t baseStart = static_cast<std::int32_t>(lastSeparator - text) + 1;
    const char first = text[baseStart];
    text[baseStart] = '\0';  // the directory, with its '/'
    longest = ::pathconf(text, _PC_NAME_MAX);
    // The character must be back before the call below, which searches and measures the whole name
    // again.
    text[baseStart] = first;
  }
  // A pathconf result of -1, as for a missing directory, makes the other overload use NAME_MAX.
  makeTemporaryPattern(name, longest);
}

void fillTemporaryPattern(TrackedString& pattern) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::int32_t kFilled = 6;
  unsigned char random[kFilled];
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No random source yet (early boot): the clock and the process id still keep concurrent runs
    // apart, and a name found taken is drawn again by the caller.
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t mixed = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
                          static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&now);
    for (unsigned char& byte : random) {
      // The top byte is taken because the low bits of such a generator repeat after short periods.
      mixed = mixed * 6364136223846793005u + 1442695040888963407u;
      byte = static_cast<unsigned char>(mixed >> 56);
    }
  }
  char* end = pattern.data() + pattern.length() - kFilled;
  // A byte of 200 gives 200 % 62 = 14, the letter 'o'.
  for (std::int32_t k = 0; k < kFilled; ++k) end[k] = kAlphabet[random[k] % (sizeof kAlphabet - 1)];
}

}  // namespace tulvo
