// OutputTree: opening the output directory and resolving stored paths below it.
#include "frontend/output_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frontend/quoted_name.h"
#include "frontend/temporary_pattern.h"

namespace tulvo {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The directory part of a stored path, opened below root in one call, refusing every link and
// every way out; -1 with errno as the kernel gives it (ENOSYS where openat2 is missing).
int openBeneath(int root, const char* directoryPart) {
#ifdef SYS_openat2
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = kDirectoryFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, directoryPart, &how, sizeof how));
#else
  (void)root;
  (void)directoryPart;
  errno = ENOSYS;
  return -1;
#endif
}

// One directory below current, never through a link: the descriptor, or -1 with errno.
int openComponent(int current, const char* name) { return ::openat(current, name, kDirectoryFlags | O_NOFOLLOW); }

bool isLink(int directory, const char* name) {
  struct stat info;
  return ::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

void DirectoryHandle::reset(int descriptor) {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = descriptor;
}

OutputTree::OutputTree(ResourceMeter& meter, const char* directory, Resolver resolver)
    : meter_(meter), directory_(meter, directory), displayName_(meter, directory), walkOnly_(resolver == Resolver::kComponentWalk) {
  // "out/" names itself "out"; the root and a bare drive keep their form; "" is the working
  // directory.
  std::int32_t length = displayName_.length();
  if (length > 1 && displayName_.c_str()[length - 1] == '/') displayName_.data()[--length] = '\0';
  if (length == 0) displayName_.assign(".");
  displayName_.assign(displayName_.c_str());
}

int OutputTree::open(bool create) {
  // The output directory and its parents are the user's own names: made like "mkdir -p" does,
  // through whatever links they hold. Why it cannot be opened is the first directory that could
  // not be made for a reason of its own (not because it exists, nor because its parent is
  // missing).
  int directoryError = 0;
  if (create) {
    TrackedString prefix(meter_, directory_.c_str());
    char* text = prefix.data();
    for (std::int32_t k = 0; text[k] != '\0'; ++k) {
      if (text[k] != '/' || k == 0) continue;
      text[k] = '\0';
      if (::mkdir(text, 0777) == 0) {
        if (messages_ != nullptr) std::fprintf(messages_, "Created directory %s\n", QuotedName(text).c_str());
      } else if (directoryError == 0 && errno != EEXIST && errno != ENOENT) {
        directoryError = errno;
      }
      text[k] = '/';
    }
  }
  const int descriptor = ::open(displayName_.c_str(), kDirectoryFlags);
  if (descriptor < 0) return errno == ENOENT && directoryError != 0 ? directoryError : errno;
  root_.reset(descriptor);
  return 0;
}

OutputTree::Resolution OutputTree::resolveParent(const char* storedName, bool create, ResolvedPath& resolved) {
  resolved = ResolvedPath{};
  const char* lastSeparator = std::strrchr(storedName, '/');
  resolved.leaf = lastSeparator != nullptr ? lastSeparator + 1 : storedName;
  if (resolved.leaf[0] == '\0' || std::strcmp(resolved.leaf, ".") == 0) {
    // A stored name that ends in a directory names no file.
    resolved.error = EISDIR;
    return Resolution::kFailed;
  }
  if (lastSeparator == nullptr) {
    resolved.parent.reset(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (resolved.parent.valid()) return Resolution::kResolved;
    resolved.error = errno;
    return Resolution::kFailed;
  }
  if (!walkOnly_) {
    TrackedString directoryPart(meter_, storedName);
    directoryPart.data()[lastSeparator - storedName] = '\0';
    const int descriptor = openBeneath(root_.get(), directoryPart.c_str());
    if (descriptor >= 0) {
      resolved.parent.reset(descriptor);
      resolved.parentLength = static_cast<std::int32_t>(lastSeparator - storedName);
      return Resolution::kResolved;
    }
    if (errno == ELOOP) return Resolution::kLinkInPath;
    // Missing where the system has no openat2, or where seccomp or an old header refuse it.
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) walkOnly_ = true;
    // Anything else (a missing directory to make, a file in the way) the walk finds and names.
  }
  return walk(storedName, create, resolved);
}

OutputTree::Resolution OutputTree::walk(const char* storedName, bool create, ResolvedPath& resolved) {
  DirectoryHandle current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) {
    resolved.error = errno;
    return Resolution::kFailed;
  }
  TrackedString components(meter_, storedName);
  char* text = components.data();
  const std::int32_t leafStart = static_cast<std::int32_t>(resolved.leaf - storedName);
  std::int32_t start = 0;
  for (std::int32_t k = 0; k < leafStart; ++k) {
    if (text[k] != '/') continue;
    text[k] = '\0';
    const char* name = text + start;
    const std::int32_t componentStart = start;
    start = k + 1;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0) {
      text[k] = '/';
      continue;
    }
    int descriptor = openComponent(current.get(), name);
    if (descriptor < 0 && errno == ENOENT) {
      if (!create) {
        resolved.parent = static_cast<DirectoryHandle&&>(current);
        resolved.parentLength = componentStart > 0 ? componentStart - 1 : 0;
        return Resolution::kMissing;
      }
      if (::mkdirat(current.get(), name, 0777) == 0) {
        TrackedString shown(meter_, directory_.c_str());
        shown.append(text);
        if (messages_ != nullptr) std::fprintf(messages_, "Created directory %s\n", QuotedName(shown.c_str()).c_str());
      } else if (errno != EEXIST) {  // made by someone else meanwhile: opened below like any
        resolved.error = errno;
        return Resolution::kFailed;
      }
      descriptor = openComponent(current.get(), name);
    }
    if (descriptor < 0) {
      const int error = errno;
      if ((error == ELOOP || error == ENOTDIR) && isLink(current.get(), name)) return Resolution::kLinkInPath;
      resolved.error = error;
      return Resolution::kFailed;
    }
    current.reset(descriptor);
    text[k] = '/';
  }
  resolved.parent = static_cast<DirectoryHandle&&>(current);
  resolved.parentLength = leafStart > 0 ? leafStart - 1 : 0;
  return Resolution::kResolved;
}

const char* OutputTree::directoryName(const char* storedName, std::int32_t parentLength, TrackedString& shown) const {
  if (parentLength == 0) return displayName_.c_str();
  shown.assign(directory_.c_str());
  const std::int32_t start = shown.length();
  shown.append(storedName);
  shown.data()[start + parentLength] = '\0';
  shown.assign(shown.c_str());
  return shown.c_str();
}

int OutputTree::probeWritable(int directory) {
  TrackedString probe(meter_, ".tulvo-probe");
  makeTemporaryPattern(probe, 0);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fillTemporaryPattern(probe);
    const int descriptor = ::openat(directory, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
      ::close(descriptor);
      return ::unlinkat(directory, probe.c_str(), 0) == 0 ? 0 : errno;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace tulvo
