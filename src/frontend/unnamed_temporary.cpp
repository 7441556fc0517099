// Unnamed temporary files in the temporary directory.
#include "frontend/unnamed_temporary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tulvo {

// Chooses where temporaries go and opens a stream there whose name is already removed, leaving the
// open descriptor to keep the file alive.
const char* temporaryDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

std::FILE* createUnnamedTemporary(const char* directory) {
  std::string pattern(directory);
  pattern += "/tulvo-XXXXXX";
  const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  ::unlink(pattern.c_str());
  std::FILE* stream = ::fdopen(descriptor, "w+b");
  if (stream == nullptr) {
    // Closing may change errno, which has to tell the caller why fdopen failed.
    const int error = errno;
    ::close(descriptor);
    errno = error;
  }
  return stream;
}

}  // namespace tulvo
