// Expansion of command-line paths into the archive's file list.
//
// Each file adds one header line to the list text (size, TAB, stored name, CR, LF) and its full
// path plus LF to the names text, from which it is opened when it is compressed. A directory adds
// every file below it, depth first, in the order the system lists each directory; nothing is
// sorted and hidden entries are kept. The stored name is the path without its first
// prefixLength characters, so it keeps the argument's last component and everything below it.
//
// Easy to get wrong: a name that the header cannot hold (CR, LF, TAB or 0x1A in it) would
// corrupt every later line, so it is refused and reported, never written.
#pragma once

#include <cstdint>

#include "common/tracked_array.h"

namespace tulvo {

// Adds the file or directory tree at path; returns the number of files added. Problems met below
// a directory (unreadable files and directories, refused names, special files) are reported on
// stderr and recorded in runStatus; a path that does not exist adds nothing and prints nothing.
std::int32_t expandInputPath(TrackedString& listText, TrackedString& namesText, const char* path,
                             std::int32_t prefixLength);

// Adds one file; returns 1 when it was added, 0 when not.
std::int32_t appendFileEntry(TrackedString& listText, TrackedString& namesText, const char* path,
                             std::int32_t prefixLength);

// True when the stored name can stand in a header line: no CR, LF, TAB or 0x1A in it.
bool nameFitsHeader(const char* storedName);

}  // namespace tulvo
