// NameSelection: matching stored names against the names of a partial extraction.
#include "frontend/name_selection.h"

#include <cstring>

namespace tulvo {

NameSelection::NameSelection(ResourceMeter& meter, char** names, std::int32_t count)
    : names_(names), count_(count), lengths_(meter, count), matched_(meter, count) {
  for (std::int32_t k = 0; k < count_; ++k) {
    // "docs//" gets length 4, while "/" alone keeps length 1.
    std::size_t length = std::strlen(names_[k]);
    while (length > 1 && names_[k][length - 1] == '/') --length;
    lengths_[k] = static_cast<std::int32_t>(length);
  }
}

bool NameSelection::selects(const char* storedName) {
  bool selected = false;
  for (std::int32_t k = 0; k < count_; ++k) {
    const std::size_t length = static_cast<std::size_t>(lengths_[k]);
    // Equal over length bytes means storedName has at least that many, so reading the byte after
    // them stays inside it. For "docs" that byte is '2' in "docs2/c", no match, and '/' in
    // "docs/a".
    if (length == 0 || std::strncmp(storedName, names_[k], length) != 0) continue;
    const char next = storedName[length];
    if (next == '\0' || next == '/') {
      // No early exit: "docs" and "docs/a" are both marked by "docs/a/b".
      matched_[k] = 1;
      selected = true;
    }
  }
  return selected;
}

bool NameSelection::repeatsEarlierName(std::int32_t k) const {
  for (std::int32_t j = 0; j < k; ++j) {
    // Lengths without trailing '/' are compared, so "docs/" repeats "docs".
    if (lengths_[j] == lengths_[k] && std::strncmp(names_[j], names_[k], static_cast<std::size_t>(lengths_[k])) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace tulvo
