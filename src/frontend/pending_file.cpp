// PendingFile: create under a temporary name, commit without replacing.
#include "frontend/pending_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "frontend/signal_watch.h"
#include "frontend/temporary_pattern.h"

namespace tulvo {

namespace {

// The hold the signal handler has on a temporary extracted file, so that a second signal, which
// ends the run where it stands, still removes it (signal_watch.h). Released only once the name
// is gone from the directory (renamed or unlinked), so the handler never removes a file that has
// taken its stored name.
void holdForSignalRemoval(int directory, const char* name) { CleanupPath::set(name, directory); }
void releaseFromSignalRemoval() { CleanupPath::clear(); }

// renameat2 with RENAME_NOREPLACE; -1 with errno EINVAL or ENOSYS where it is unsupported.
int renameWithoutReplacing(int directory, const char* from, const char* to) {
#ifdef SYS_renameat2
  return static_cast<int>(::syscall(SYS_renameat2, directory, from, directory, to, RENAME_NOREPLACE));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

PendingFile::PendingFile(ResourceMeter& meter, DirectoryHandle parent, const char* name)
    : parent_(static_cast<DirectoryHandle&&>(parent)), name_(name), temporaryName_(meter, name) {}

PendingFile::~PendingFile() { discard(); }

int PendingFile::create() {
  makeTemporaryPattern(temporaryName_, ::fpathconf(parent_.get(), _PC_NAME_MAX));
  int descriptor = -1;
  for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
    fillTemporaryPattern(temporaryName_);
    descriptor = ::openat(parent_.get(), temporaryName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno != EEXIST) return errno;
  }
  if (descriptor < 0) return EEXIST;
  created_ = true;
  holdForSignalRemoval(parent_.get(), temporaryName_.c_str());
  stream_ = ::fdopen(descriptor, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    ::close(descriptor);
    return error;
  }
  return 0;
}

int PendingFile::close() {
  std::FILE* stream = stream_;
  stream_ = nullptr;
  if (stream == nullptr) return 0;
  int error = 0;
  if (std::fflush(stream) != 0 || std::ferror(stream) != 0) error = errno != 0 ? errno : EIO;
  if (std::fclose(stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  return error;
}

int PendingFile::commit(bool replaceExisting) {
  if (replaceExisting) {
    if (::renameat(parent_.get(), temporaryName_.c_str(), parent_.get(), name_) != 0) return errno;
  } else if (renameWithoutReplacing(parent_.get(), temporaryName_.c_str(), name_) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // No atomic rename without replacing here: a hard link fails on any name that exists, and
    // the temporary goes once the name holds the file.
    if (::linkat(parent_.get(), temporaryName_.c_str(), parent_.get(), name_, 0) == 0) {
      ::unlinkat(parent_.get(), temporaryName_.c_str(), 0);
    } else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
      // Nor hard links (FAT, some FUSE file systems): the name is checked to be free and the
      // temporary renamed, the one way left, with a window between the two.
      struct stat info;
      if (::fstatat(parent_.get(), name_, &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
      if (errno != ENOENT) return errno;
      if (::renameat(parent_.get(), temporaryName_.c_str(), parent_.get(), name_) != 0) return errno;
    } else {
      return errno;
    }
  }
  created_ = false;
  releaseFromSignalRemoval();
  return 0;
}

void PendingFile::discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (created_) {
    ::unlinkat(parent_.get(), temporaryName_.c_str(), 0);
    created_ = false;
    releaseFromSignalRemoval();
  }
}

}  // namespace tulvo
