// OutputTree: the output directory of an extraction, and every stored path resolved below it
// without following a single link.
//
// The output directory is the one name the user gave (or the archive's directory): it is created
// when missing, each missing directory of it reported as "Created directory X", and opened once,
// following links like any name on the command line. Below it nothing is followed: each directory
// of a stored path is opened relative to the one above it with O_NOFOLLOW (or, where the kernel
// has openat2, the whole directory part at once with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), and
// a missing one is made with mkdirat there. What the resolution gives is an open descriptor of
// the file's own directory and the file's last name, and everything an extraction creates,
// replaces, reads or changes is reached through that descriptor (openat, mkdirat, symlinkat,
// linkat, renameat2, fchmod and futimens on the opened file), so a link that stands in the tree,
// or one that appears while the run goes on, never leads out of it.
//
// Easy to get wrong: a link to a directory inside the tree is refused too, since the tree as it
// was when the check ran is not the tree when the file is written; and a path printed in a
// message is the output directory's name followed by the stored name, as the file lines show it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/resource_meter.h"
#include "common/tracked_string.h"

namespace tulvo {

// An open directory descriptor, closed when the handle goes.
class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  explicit DirectoryHandle(int descriptor) : descriptor_(descriptor) {}
  ~DirectoryHandle() { reset(); }
  DirectoryHandle(DirectoryHandle&& other) noexcept : descriptor_(other.release()) {}
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept {
    if (this != &other) {
      reset();
      descriptor_ = other.release();
    }
    return *this;
  }
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ >= 0; }
  int release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }
  void reset(int descriptor = -1);

 private:
  int descriptor_ = -1;
};

class OutputTree {
 public:
  // How the directories of a stored path are opened: openat2 where the kernel has it (the walk
  // otherwise, and for directories to make), or always the walk (tests run both).
  enum class Resolver { kBestAvailable, kComponentWalk };

  // directory is the output directory as deriveOutputDirectory gives it: empty, the root, a bare
  // drive, or a name ending in '/'. Nothing is opened yet.
  OutputTree(ResourceMeter& meter, const char* directory, Resolver resolver = Resolver::kBestAvailable);

  // Where "Created directory X" goes: standard output unless set (null: nowhere, a quiet run).
  void setMessages(std::FILE* messages) { messages_ = messages; }

  // Opens the output directory, creating it first when create is set and it is missing (with
  // its missing parents, each reported on the messages stream). 0, or the reason it cannot be opened.
  int open(bool create);
  bool isOpen() const { return root_.valid(); }
  int rootDescriptor() const { return root_.get(); }
  // The output directory's name as the user gave it, without the '/' that is appended for paths.
  const char* displayName() const { return displayName_.c_str(); }

  enum class Resolution {
    kResolved,    // parent is the file's directory
    kMissing,     // a directory of the path does not exist (only when not creating); parent is
                  // the deepest one that does
    kLinkInPath,  // a symbolic link stands where a directory of the path should be
    kFailed,      // error says why (a regular file where a directory is needed, permissions...)
  };
  struct ResolvedPath {
    DirectoryHandle parent;
    const char* leaf = nullptr;  // the last name of the stored path (points into it)
    std::int32_t parentLength = 0;  // characters of the stored path that parent stands for
    int error = 0;
  };
  // Resolves the directories of storedName (separated by '/'; empty and "." components are
  // skipped; ".." must have been refused before) below the output directory, which must be open.
  // With create, a missing directory is made (mode 0777 less the umask) and reported as
  // "Created directory <output directory><stored prefix>".
  Resolution resolveParent(const char* storedName, bool create, ResolvedPath& resolved);

  // The name of the directory a resolution stopped at (its parentLength), for a message: the
  // output directory's own name, or its path below it, kept in shown.
  const char* directoryName(const char* storedName, std::int32_t parentLength, TrackedString& shown) const;

  // 0 when a new file can be created and removed in the directory, else the reason: a probe file
  // is made and removed through the descriptor, since permission bits alone do not show a
  // read-only mount or a file system that refuses new files even to root.
  int probeWritable(int directory);

 private:
  std::FILE* messages_ = stdout;
  // The per-component walk from the root, used where openat2 is missing or the path needs
  // directories made.
  Resolution walk(const char* storedName, bool create, ResolvedPath& resolved);

  ResourceMeter& meter_;
  TrackedString directory_;    // as given: the prefix of every printed path
  TrackedString displayName_;  // the directory's name for its own messages
  DirectoryHandle root_;
  bool walkOnly_;  // asked for, or openat2 is missing (ENOSYS) or refused (seccomp) here
};

}  // namespace tulvo
