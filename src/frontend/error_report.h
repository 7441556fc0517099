// reportError: the one form of a failed file operation on stderr, "name: reason", with the
// system's reason for error (EIO when the error is unknown). Standard output is flushed first so
// that the report lands after the progress already printed. The name is shown in its quoted form
// (quoted_name.h), like every name the program prints.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frontend/quoted_name.h"

namespace tulvo {

inline void reportError(const char* name, int error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", QuotedName(name).c_str(), std::strerror(error != 0 ? error : EIO));
}

}  // namespace tulvo
