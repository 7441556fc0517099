// The temporary name a file is written under before it gets its own name: the new archive next
// to the archive's name, and every extracted file next to its stored name.
//
// makeTemporaryPattern appends ".tmp-XXXXXX" to a name, cutting its last component first where
// both together would exceed the longest name the directory takes, so that every name that can
// be created has a temporary name that can. fillTemporaryPattern replaces the six X with random
// characters, as mkstemp does, for a file created relative to a directory descriptor (which
// mkstemp cannot do).
//
// Easy to get wrong: the cut never splits a UTF-8 sequence, and names cut alike differ only in
// their random characters, so a creation that finds its temporary name taken tries another.
#pragma once

#include "common/tracked_string.h"

namespace tulvo {

// The characters the pattern ends in before fillTemporaryPattern fills them.
inline constexpr char kTemporarySuffix[] = ".tmp-XXXXXX";

// Appends kTemporarySuffix to name, cutting its last component to fit longestName (the
// directory's NAME_MAX; <= 0 for the system's). A last component too long itself is left as it
// is: creating the temporary then fails at once, as creating the name would.
void makeTemporaryPattern(TrackedString& name, long longestName);

// The same, with the longest name of the directory that name (a path) lies in.
void makeTemporaryPattern(TrackedString& name);

// Replaces the last six characters of pattern (made by makeTemporaryPattern) with random
// letters and digits.
void fillTemporaryPattern(TrackedString& pattern);

}  // namespace tulvo
