// TreeRestorer: the entries that only the trailer carries, restored below the output directory:
// directories (created when missing, their mode, owner and time applied after everything inside
// them), symbolic links (created last, their target text as stored), and the hard links and
// copies of header files (made from a file that holds the archived bytes).
//
// Reads: the entry list, the selection of a partial extraction, and paths of files already
// written. Gives: the entries on disk, one line per link or copy, failures in the run's status.
//
// Every path is resolved below the output directory by the output tree (output_tree.h), so no
// link standing in the tree (or created by this run) is followed; a link met on the way is "a
// symbolic link stands in its path, skipping". Links are created only
// after every file is written, with symlinkat relative to their parent's descriptor, and nothing
// is ever written through one. Owners are restored only when running as root.
//
// Easy to get wrong: a directory's time moves whenever something is created in it, so the
// directories' metadata goes last and deepest first (the reverse of the trailer's order, which
// sorts them by name, so that a directory stands before everything below it).
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/resource_meter.h"
#include "common/tracked_array.h"
#include "common/tracked_string.h"
#include "frontend/entry_list.h"
#include "frontend/output_tree.h"
#include "frontend/run_status.h"

namespace tulvo {

class TreeRestorer {
 public:
  // tree resolves every path (opened here when it is not yet); directory is the output directory
  // as extraction names it in messages, ending in '/' (or a bare root); out takes the lines (null:
  // the run is quiet; failures still go to stderr).
  TreeRestorer(ResourceMeter& meter, RunStatus& status, OutputTree& tree, const char* directory, std::FILE* out);
  TreeRestorer(const TreeRestorer&) = delete;
  TreeRestorer& operator=(const TreeRestorer&) = delete;

  // Entry r (a hard link or a copy) made from the file at sourceName (a stored name whose file
  // holds exactly the archived bytes): a hard link is linked to it, a copy written from it with
  // its own metadata. An existing path is compared instead.
  void restoreRepeat(const EntryList& entries, std::int32_t r, const char* sourceName);

  // The selected directories and symbolic links (selected[i] != 0), then the directories'
  // metadata. Called once every file is written.
  void restoreTrailerEntries(const EntryList& entries, const TrackedArray<std::uint8_t>& selected);

 private:
  // The directory that holds name's last component, opened without following any link and
  // created (with its missing parents) when create is set; -1 when it cannot be (reported unless
  // it is missing and create is not set). leaf is set to the last component.
  int openParent(const char* name, bool create, const char*& leaf);
  void fail(const char* name, const char* reason);
  __attribute__((format(printf, 2, 3))) void say(const char* format, ...) const;
  void failWithError(const char* name, int error);
  // Uid and gid to give entry e: the ids of its recorded names on this machine where they exist,
  // else the recorded ids.
  void ownerOf(const EntryList& entries, const ArchiveEntry& e, std::uint32_t& uid, std::uint32_t& gid) const;
  bool copyFile(int sourceParent, const char* sourceLeaf, int parent, const char* leaf, const ArchiveEntry& e, const EntryList& entries);
  bool sameBytes(int sourceParent, const char* sourceLeaf, int parent, const char* leaf);
  // True when the directory stands afterwards (made, or found as a directory).
  bool restoreDirectory(const EntryList& entries, std::int32_t i);
  void restoreLink(const EntryList& entries, std::int32_t i);
  void applyDirectoryMetadata(const EntryList& entries, std::int32_t i);

  ResourceMeter& meter_;
  RunStatus& status_;
  OutputTree& tree_;
  TrackedString directory_;  // the output directory as given, for messages
  TrackedString path_;       // a work buffer for messages
  std::FILE* out_;
  bool root_;
};

}  // namespace tulvo
