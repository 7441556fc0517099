// The file-system services that the input list needs: the kind and identity of a path, and a
// directory search that yields entry names in the order the system lists them.
//
// pathAttributes follows links (stat), so a link to a directory is searched like the directory
// itself; the device and inode let the input list refuse to enter a directory that is already
// being searched further up, which is what stops a cycle of links. linkAttributes does not
// (lstat): a symbolic link is then kSymbolicLink, and linkTarget reads its text.
#pragma once

#include <cstdint>

#include "common/tracked_string.h"

namespace tulvo {

// kDanglingLink: a symbolic link whose target does not exist (error tells why it cannot be
// followed); kMissing: nothing at all stands at the path.
enum class PathKind { kMissing, kRegularFile, kDirectory, kOther, kDanglingLink, kSymbolicLink };

struct PathAttributes {
  PathKind kind = PathKind::kMissing;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t linkCount = 0;
  std::uint32_t mode = 0;  // permission bits
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t mtimeSeconds = 0;
  std::uint32_t mtimeNanoseconds = 0;
  int error = 0;  // errno of a failed query (ENOENT for a missing path)
};

// The attributes of the object a path names, links followed.
PathAttributes pathAttributes(const char* path);
// The attributes of the path itself: a symbolic link is kSymbolicLink, never followed.
PathAttributes linkAttributes(const char* path);
// The target text of the symbolic link at path into target; false (errno set) when it cannot be
// read.
bool linkTarget(const char* path, TrackedString& target);

// A search over the entries of one directory. "." and ".." are never returned.
class DirectorySearch {
 public:
  explicit DirectorySearch(const char* path);
  ~DirectorySearch();
  DirectorySearch(const DirectorySearch&) = delete;
  DirectorySearch& operator=(const DirectorySearch&) = delete;

  // False when the directory could not be opened; error() tells why.
  bool started() const { return handle_ != nullptr; }
  // The next entry name, or null at the end of the directory or on a read error (error() is then
  // non-zero). The text stays valid until the next call.
  const char* next();
  int error() const { return error_; }

 private:
  void* handle_ = nullptr;  // DIR*
  int error_ = 0;
};

}  // namespace tulvo
