// POSIX form of the directory layer: stat for the attributes, opendir/readdir for the search.
#include "frontend/directory_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tulvo {

PathAttributes pathAttributes(const char* path) {
  PathAttributes attributes;
  struct stat info;
  if (::stat(path, &info) != 0) {
    attributes.error = errno;
    attributes.kind = errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kOther;
    // A link that stands there but leads nowhere is not a missing path: it was named or listed.
    if (attributes.kind == PathKind::kMissing && ::lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) {
      attributes.kind = PathKind::kDanglingLink;
    }
    return attributes;
  }
  attributes.device = static_cast<std::uint64_t>(info.st_dev);
  attributes.inode = static_cast<std::uint64_t>(info.st_ino);
  if (S_ISDIR(info.st_mode)) {
    attributes.kind = PathKind::kDirectory;
  } else if (S_ISREG(info.st_mode)) {
    attributes.kind = PathKind::kRegularFile;
  } else {
    attributes.kind = PathKind::kOther;
  }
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

const char* DirectorySearch::next() {
  if (handle_ == nullptr) return nullptr;
  for (;;) {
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
