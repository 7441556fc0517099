// POSIX form of the directory layer: stat for the attributes, opendir/readdir for the search.
#include "frontend/directory_listing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tulvo {

namespace {

// Turns stat results and directory reads into plain values, so that callers see neither struct
// stat nor DIR. Both path queries fill their result through this one translation and differ only
// in whether a final link is followed. A failed query leaves the identity and metadata fields at
// their defaults and answers through kind and error alone. A search holds its directory open for
// as long as the object lives.
void fillAttributes(PathAttributes& attributes, const struct stat& info) {
  attributes.device = static_cast<std::uint64_t>(info.st_dev);
  attributes.inode = static_cast<std::uint64_t>(info.st_ino);
  attributes.linkCount = static_cast<std::uint64_t>(info.st_nlink);
  attributes.mode = static_cast<std::uint32_t>(info.st_mode) & 07777u;
  attributes.uid = static_cast<std::uint32_t>(info.st_uid);
  attributes.gid = static_cast<std::uint32_t>(info.st_gid);
  attributes.mtimeSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  attributes.mtimeNanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  if (S_ISDIR(info.st_mode)) {
    attributes.kind = PathKind::kDirectory;
  } else if (S_ISREG(info.st_mode)) {
    attributes.kind = PathKind::kRegularFile;
  } else if (S_ISLNK(info.st_mode)) {
    attributes.kind = PathKind::kSymbolicLink;
  } else {
    attributes.kind = PathKind::kOther;
  }
}

}  // namespace

PathAttributes linkAttributes(const char* path) {
  PathAttributes attributes;
  struct stat info;
  if (::lstat(path, &info) != 0) {
    attributes.error = errno;
    // ENOTDIR counts as missing too: with a regular file "a", nothing can stand at "a/b". Other
    // failures, such as a refused permission, give kOther, since something may be there.
    attributes.kind = errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kOther;
    return attributes;
  }
  fillAttributes(attributes, info);
  return attributes;
}

bool linkTarget(const char* path, TrackedString& target) {
  // A link's size is its target's length, but it may change between the calls: read until the
  // text fits the buffer with room to spare.
  for (std::int32_t size = 256; size <= (1 << 20); size *= 2) {
    target.resize(size);
    const ssize_t got = ::readlink(path, target.data(), static_cast<std::size_t>(size));
    if (got < 0) return false;
    // readlink cuts a long target silently and adds no NUL, so a full buffer proves nothing: 256
    // bytes read into 256 means another try with 512. A 5-byte target ends with size 6, its NUL
    // counted.
    if (got < size) {
      target.data()[got] = '\0';
      target.resize(static_cast<std::int32_t>(got) + 1);
      return true;
    }
  }
  errno = ENAMETOOLONG;
  return false;
}

PathAttributes pathAttributes(const char* path) {
  PathAttributes attributes;
  struct stat info;
  if (::stat(path, &info) != 0) {
    // Saved before the lstat below can change errno; a dangling link therefore still carries the
    // reason stat gave.
    attributes.error = errno;
    attributes.kind = errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kOther;
    // A link that stands there but leads nowhere is not a missing path: it was named or listed.
    if (attributes.kind == PathKind::kMissing && ::lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) {
      attributes.kind = PathKind::kDanglingLink;
    }
    return attributes;
  }
  fillAttributes(attributes, info);
  return attributes;
}

DirectorySearch::DirectorySearch(const char* path) {
  DIR* directory = ::opendir(path);
  if (directory == nullptr) error_ = errno;
  handle_ = directory;
}

DirectorySearch::~DirectorySearch() {
  if (handle_ != nullptr) ::closedir(static_cast<DIR*>(handle_));
}

// After a failed open this returns null at once and leaves the constructor's error in place.
const char* DirectorySearch::next() {
  if (handle_ == nullptr) return nullptr;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    // Clearing it first makes error_ zero at a normal end.
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(handle_));
    if (entry == nullptr) {
      error_ = errno;
      return nullptr;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return entry->d_name;
  }
}

}  // namespace tulvo
