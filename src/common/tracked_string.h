// TrackedString: a growable NUL-terminated text on a TrackedArray of characters, so that every
// text of the run (names, the header, paths) is counted in the meter like the tables.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/tracked_array.h"

namespace tulvo {

// Its size counts the terminating NUL: the empty text has size 1.
class TrackedString {
 public:
  explicit TrackedString(ResourceMeter& meter, const char* text = "") : chars_(meter, 1) { append(text); }

  // Appends the characters of a NUL-terminated text.
  void append(const char* text) {
    if (chars_.size() > 0) chars_.resize(chars_.size() - 1);
    for (const char* p = text; *p != '\0'; ++p) chars_.push(*p);
    chars_.push('\0');
  }

  // Replaces the contents; text may be this string's own contents cut short by a NUL.
  void assign(const char* text) {
    const std::size_t length = std::strlen(text);
    chars_.resize(static_cast<std::int32_t>(length + 1));
    std::memmove(chars_.data(), text, length + 1);
  }

  char* data() { return chars_.data(); }
  const char* c_str() const { return chars_.data(); }
  std::int32_t size() const { return chars_.size(); }
  std::int32_t capacity() const { return chars_.capacity(); }
  std::int32_t length() const { return chars_.size() - 1; }
  void resize(std::int32_t newSize) { chars_.resize(newSize); }

 private:
  TrackedArray<char> chars_;
};

}  // namespace tulvo
