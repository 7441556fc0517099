// NameSelection: which stored files a partial extraction handles, from the names given after the
// output directory ("tulvo -d archive.tulvo dir a.txt docs").
//
// Reads: the names as typed, and each stored name of the archive in turn. Gives: whether a stored
// name is selected, and, at the end, the names that selected nothing.
//
// A name selects the stored file of exactly that name and, as a directory, every stored name
// below it: "docs" selects "docs" and "docs/a/b.txt", not "docs2/c". Trailing '/' are ignored
// ("docs/" is "docs"). Names compare byte for byte, as stored ('/' between components, no "./").
// No names at all select every file.
//
// Easy to get wrong: a name that matches nothing must still be reported when other names match,
// and a name given twice is one name that either matched or did not.
#pragma once

#include <cstdint>

#include "common/resource_meter.h"
#include "common/tracked_array.h"

namespace tulvo {

class NameSelection {
 public:
  // The count names at names (not owned; they outlive the selection).
  NameSelection(ResourceMeter& meter, char** names, std::int32_t count);

  bool selectsAll() const { return count_ == 0; }
  // True when some name selects storedName; every such name is marked as having matched.
  bool selects(const char* storedName);
  // The names that have selected nothing so far, in the order given, each once (a name given
  // twice is reported at its first place); calls report(name) for each and gives their number.
  template <class Report>
  std::int32_t forEachUnmatched(Report report) const {
    std::int32_t unmatched = 0;
    for (std::int32_t k = 0; k < count_; ++k) {
      if (matched_[k] != 0 || repeatsEarlierName(k)) continue;
      report(names_[k]);
      ++unmatched;
    }
    return unmatched;
  }

 private:
  bool repeatsEarlierName(std::int32_t k) const;

  char** names_;
  std::int32_t count_;
  TrackedArray<std::int32_t> lengths_;  // of each name without its trailing '/'
  TrackedArray<std::uint8_t> matched_;  // 1 once the name has selected a stored name
};

}  // namespace tulvo
