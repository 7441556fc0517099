// reportError: the one form of a failed file operation on stderr, "name: reason", with the
// system's reason for error (EIO when the error is unknown). Standard output is flushed first so
// that the report lands after the progress already printed.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tulvo {

inline void reportError(const char* name, int error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", name, std::strerror(error != 0 ? error : EIO));
}

}  // namespace tulvo
