// Expansion of command-line paths into the archive's file list.
//
// Each file adds one header-file entry to the entry list: its stored name, its size, and its full
// path, from which it is opened when it is compressed. A directory adds
// every file below it, depth first, in the order the system lists each directory; nothing is
// sorted and hidden entries are kept. The stored name is the path without its first
// prefixLength characters, so it keeps the argument's last component and everything below it.
//
// Easy to get wrong: a name that the header cannot hold (CR, LF, TAB or 0x1A in it) would
// corrupt every later line, so it is refused and reported, never written.
#pragma once

#include <cstdint>

#include "common/tracked_string.h"
#include "frontend/entry_list.h"
#include "frontend/run_status.h"

namespace tulvo {

// The list being built: the entries, and where problems are recorded.
struct InputList {
  InputList(ResourceMeter& runMeter, RunStatus& runStatus) : meter(runMeter), entries(runMeter), status(runStatus) {}

  ResourceMeter& meter;
  EntryList entries;
  RunStatus& status;
};

// Adds the file or directory tree at path; returns the number of files added. Problems met below
// a directory (unreadable files and directories, refused names, special files, links whose
// target is missing) are reported on stderr and recorded in the list's status; a path that does
// not exist adds nothing and prints nothing.
std::int32_t expandInputPath(InputList& list, const char* path, std::int32_t prefixLength);

// Adds one file; returns 1 when it was added, 0 when not.
std::int32_t appendFileEntry(InputList& list, const char* path, std::int32_t prefixLength);

// True when the stored name can stand in a header line: no CR, LF, TAB or 0x1A in it.
bool nameFitsHeader(const char* storedName);

}  // namespace tulvo
