// Expansion of command-line paths into the archive's file list.
//
// Each file adds one header-file entry to the entry list: its stored name, its size, and its full
// path, from which it is opened when it is compressed. A directory adds a directory entry before
// its contents; a symbolic link (unless links are followed) a link entry with its target text; a
// file whose device and inode were met already a hard link to the first name. A directory adds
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

// A file met whose inode has more than one name: where it was first listed.
struct InodeSeen {
  std::uint64_t device;
  std::uint64_t inode;
  std::int32_t entry;  // -1: the slot is free
};

// The list being built: the entries, and where problems are recorded.
struct InputList {
  InputList(ResourceMeter& runMeter, RunStatus& runStatus) : meter(runMeter), entries(runMeter), status(runStatus), inodes(runMeter) {}

  ResourceMeter& meter;
  EntryList entries;
  RunStatus& status;
  bool followLinks = false;  // archive what links point to instead of the links
  bool dedup = true;         // a file identical to an earlier one is recorded as its copy
  // Open addressing over (device, inode) of files with several names; its size a power of two
  // (or 0), at most half full.
  TrackedArray<InodeSeen> inodes;
  std::int32_t inodesUsed = 0;
};

// Once every argument is expanded: files identical to an earlier file become its copies (when
// dedup is on), the header files move in front, and every entry's owner gets its names.
void finishInputList(InputList& list);

// Gives every entry the user and group names of its ids on this machine (none when unknown).
void nameOwners(EntryList& entries);

// Adds the file or directory tree at path; returns the number of entries added (files,
// directories and, unless links are followed, symbolic links). Problems met below a directory
// (unreadable files and directories, refused names, special files, links whose target is missing
// when they are followed) are reported on stderr and recorded in the list's status; a path that
// does not exist adds nothing and prints nothing.
std::int32_t expandInputPath(InputList& list, const char* path, std::int32_t prefixLength);

// Adds one file; returns 1 when it was added, 0 when not.
std::int32_t appendFileEntry(InputList& list, const char* path, std::int32_t prefixLength);

// True when the stored name can stand in a header line: no CR, LF, TAB or 0x1A in it.
bool nameFitsHeader(const char* storedName);

}  // namespace tulvo
