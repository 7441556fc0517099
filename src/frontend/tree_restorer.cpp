// Restoring directories, links and copies through descriptors, never through a link.
#include "frontend/tree_restorer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frontend/error_report.h"
#include "frontend/file_flow.h"
#include "frontend/quoted_name.h"

namespace tulvo {

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  // Negative means there is nothing to close, either because the open failed or because the owner
  // has already closed it.
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A line on the run's output, or nothing when the run is quiet (out_ is null).
void TreeRestorer::say(const char* format, ...) const {
  if (out_ == nullptr) return;
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(out_, format, arguments);
  va_end(arguments);
}

namespace {

timespec timeOf(const EntryMetadata& m) { return timespec{static_cast<time_t>(m.mtimeSeconds), static_cast<long>(m.mtimeNanoseconds)}; }

}  // namespace

// The effective user id is read once here, and every later decision to change an owner uses this
// answer.
TreeRestorer::TreeRestorer(ResourceMeter& meter, RunStatus& status, OutputTree& tree, const char* directory, std::FILE* out)
    : meter_(meter), status_(status), tree_(tree), directory_(meter, directory), path_(meter), out_(out), root_(::geteuid() == 0) {}

// Flushing the run's output first keeps its lines ahead of the error when both go to the same
// terminal. The name must not point into path_, which is overwritten before the name is appended.
void TreeRestorer::fail(const char* name, const char* reason) {
  if (out_ != nullptr) std::fflush(out_);
  path_.assign(directory_.c_str());
  path_.append(name);
  std::fprintf(stderr, "%s: %s\n", QuotedName(path_.c_str()).c_str(), reason);
  status_.noteFailure();
}

// An error of 0 would print as a success message, so it is reported as EIO.
void TreeRestorer::failWithError(const char* name, int error) { fail(name, std::strerror(error != 0 ? error : EIO)); }

// The caller owns the descriptor returned and has to close it, which the callers here do by
// wrapping it in a Descriptor. The leaf is set only on success, so it may be read only after the
// result has been checked for -1.
int TreeRestorer::openParent(const char* name, bool create, const char*& leaf) {
  if (!tree_.isOpen()) {
    int error = tree_.open(false);
    // The output directory is first opened as it stands; a second attempt that may create it
    // follows only when it is missing and the caller wants it made.
    if (error == ENOENT && create) error = tree_.open(true);
    if (error != 0) {
      if (error != ENOENT || create) failWithError(name, error);
      return -1;
    }
  }
  OutputTree::ResolvedPath resolved;
  switch (tree_.resolveParent(name, create, resolved)) {
    case OutputTree::Resolution::kResolved:
      leaf = resolved.leaf;
      return resolved.parent.release();
    case OutputTree::Resolution::kMissing:
      if (create) failWithError(name, ENOENT);
      return -1;
    case OutputTree::Resolution::kLinkInPath:
      fail(name, "a symbolic link stands in its path, skipping");
      return -1;
    case OutputTree::Resolution::kFailed:
      break;
  }
  failWithError(name, resolved.error);
  return -1;
}

// User and group are looked up independently, so one may come from a name and the other from the
// recorded number. A file recorded as uid 33 with user "www-data" gets uid 48 where that name has
// 48 here, and keeps 33 where the name is unknown.
void TreeRestorer::ownerOf(const EntryList& entries, const ArchiveEntry& e, std::uint32_t& uid, std::uint32_t& gid) const {
  uid = e.metadata.uid;
  gid = e.metadata.gid;
  if (const char* user = entries.text(e.userAt)) {
    if (const struct passwd* found = ::getpwnam(user)) uid = static_cast<std::uint32_t>(found->pw_uid);
  }
  if (const char* group = entries.text(e.groupAt)) {
    if (const struct group* found = ::getgrnam(group)) gid = static_cast<std::uint32_t>(found->gr_gid);
  }
}

// Answers false also when either file cannot be opened or read, so an unreadable file counts as
// different.
bool TreeRestorer::sameBytes(int sourceParent, const char* sourceLeaf, int parent, const char* leaf) {
  Descriptor a{::openat(sourceParent, sourceLeaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  Descriptor b{::openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (a.fd < 0 || b.fd < 0) return false;
  char x[65536];
  char y[65536];
  for (;;) {
    const ssize_t gotA = ::read(a.fd, x, sizeof x);
    ssize_t gotB = 0;
    // A read may return fewer bytes than asked, so the second file is read until it matches the
    // first one's block; falling short means it ended early or failed.
    while (gotB < gotA) {
      const ssize_t more = ::read(b.fd, y + gotB, static_cast<std::size_t>(gotA - gotB));
      if (more <= 0) break;
      gotB += more;
    }
    // The order of the tests matters: a negative count must be caught before it is converted to
    // the size memcmp takes.
    if (gotA < 0 || gotB != gotA || std::memcmp(x, y, static_cast<std::size_t>(gotA)) != 0) return false;
    // The first file has ended, so the second must end here too; otherwise a longer file starting
    // with the same bytes would pass as equal.
    if (gotA == 0) return ::read(b.fd, y, 1) == 0;
  }
}

bool TreeRestorer::copyFile(int sourceParent, const char* sourceLeaf, int parent, const char* leaf, const ArchiveEntry& e,
                            const EntryList& entries) {
  Descriptor source{::openat(sourceParent, sourceLeaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (source.fd < 0) return false;
  // O_EXCL makes the creation fail if anything has appeared under this name, so nothing existing
  // is overwritten. Mode 0600 keeps the contents private until the archived mode is set.
  Descriptor target{::openat(parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (target.fd < 0) return false;
  char block[65536];
  bool ok = true;
  for (ssize_t got; ok && (got = ::read(source.fd, block, sizeof block)) != 0;) {
    if (got < 0) {
      ok = false;
      break;
    }
    // A write may take only part of the block, so the rest is offered again from where it stopped.
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t wrote = ::write(target.fd, block + done, static_cast<std::size_t>(got - done));
      if (wrote <= 0) ok = false;
      done += wrote;
    }
  }
  const timespec times[2] = {{0, UTIME_OMIT}, timeOf(e.metadata)};
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  ownerOf(entries, e, uid, gid);
  // The owner, mode and time are set after the last write, since writing would move the
  // modification time again.
  if (ok && root_ && e.metadata.ownerKnown && ::fchown(target.fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) ok = false;
  // Only the nine permission bits are applied: a recorded mode of 04755 becomes 0755, without the
  // set-user-id bit.
  if (ok && (::fchmod(target.fd, static_cast<mode_t>(e.metadata.mode & 0777u)) != 0 || ::futimens(target.fd, times) != 0)) ok = false;
  // Some file systems report a failed write only at close, so its result decides whether the copy
  // is whole.
  if (::close(target.fd) != 0) ok = false;
  // Keeps the destructor from closing the same number a second time.
  target.fd = -1;
  // A copy that did not come out whole would pass for the archived file: it goes.
  if (!ok) ::unlinkat(parent, leaf, 0);
  return ok;
}

void TreeRestorer::restoreRepeat(const EntryList& entries, std::int32_t r, const char* sourceName) {
  const ArchiveEntry& e = entries[r];
  const char* name = entries.name(r);
  const bool hard = e.kind == EntryKind::kHardLink;
  const char* sourceLeaf = nullptr;
  const Descriptor source{openParent(sourceName, false, sourceLeaf)};
  if (source.fd < 0) return;
  // The leaf points into the name given, which outlives this call; path_ is reused below.
  const char* leaf = nullptr;
  const Descriptor parent{openParent(name, true, leaf)};
  if (parent.fd < 0) return;
  // The QuotedName temporaries live until the end of this whole statement, so their text stays
  // valid while say prints it.
  say("%s %s%s %s %s%s -> ", hard ? "Linking" : "Copying", QuotedName(directory_.c_str()).c_str(), QuotedName(name).c_str(),
              hard ? "to" : "from", QuotedName(directory_.c_str()).c_str(), QuotedName(sourceName).c_str());
  struct stat existing;
  if (::fstatat(parent.fd, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    struct stat original;
    // A link to the source made earlier is recognised by device and inode, which spares reading
    // both files.
    const bool sameInode = ::fstatat(source.fd, sourceLeaf, &original, AT_SYMLINK_NOFOLLOW) == 0 && original.st_dev == existing.st_dev &&
                           original.st_ino == existing.st_ino;
    // A separate file with equal bytes is accepted as well, even where the entry asks for a hard
    // link.
    if (S_ISREG(existing.st_mode) && (sameInode || sameBytes(source.fd, sourceLeaf, parent.fd, leaf))) {
      say("identical\n");
    } else {
      say("differ\n");
      status_.noteFailure();
    }
    return;
  }
  const bool made = hard ? ::linkat(source.fd, sourceLeaf, parent.fd, leaf, 0) == 0 : copyFile(source.fd, sourceLeaf, parent.fd, leaf, e, entries);
  if (made) {
    say("done\n");
    return;
  }
  const int error = errno;
  say("failed\n");
  failWithError(name, error);
}

// Finding the directory already there is a success without a message, which also covers one made
// earlier as the parent of another entry.
bool TreeRestorer::restoreDirectory(const EntryList& entries, std::int32_t i) {
  const char* name = entries.name(i);
  const char* leaf = nullptr;
  const Descriptor parent{openParent(name, true, leaf)};
  if (parent.fd < 0) return false;
  struct stat existing;
  if (::fstatat(parent.fd, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) return true;
    fail(name, S_ISLNK(existing.st_mode) ? "a symbolic link stands in its path, skipping" : "exists and is not a directory");
    return false;
  }
  // The mode is provisional and narrowed by the umask; an archived mode without write permission
  // set now could block creating the entries inside.
  if (::mkdirat(parent.fd, leaf, 0777) != 0) {
    failWithError(name, errno);
    return false;
  }
  say("Created directory %s%s\n", QuotedName(directory_.c_str()).c_str(), QuotedName(name).c_str());
  return true;
}

void TreeRestorer::restoreLink(const EntryList& entries, std::int32_t i) {
  const ArchiveEntry& e = entries[i];
  const char* name = entries.name(i);
  const char* target = entries.text(e.targetAt);
  const char* leaf = nullptr;
  const Descriptor parent{openParent(name, true, leaf)};
  if (parent.fd < 0) return;
  say("Symbolic link %s%s -> %s ", QuotedName(directory_.c_str()).c_str(), QuotedName(name).c_str(), QuotedName(target).c_str());
  struct stat existing;
  if (::fstatat(parent.fd, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    TrackedString present(meter_);
    present.resize(4096 + 1);
    // Anything other than a link gives -1 here and so ends as "differ", without being read.
    const ssize_t got = S_ISLNK(existing.st_mode) ? ::readlinkat(parent.fd, leaf, present.data(), 4096) : -1;
    // readlinkat adds no terminating zero, so the lengths are compared first and then exactly that
    // many bytes.
    if (got >= 0 && static_cast<std::size_t>(got) == std::strlen(target) && std::memcmp(present.data(), target, static_cast<std::size_t>(got)) == 0) {
      say("identical\n");
    } else {
      say("differ\n");
      status_.noteFailure();
    }
    return;
  }
  if (::symlinkat(target, parent.fd, leaf) != 0) {
    // Saved before say, whose output may change errno.
    const int error = errno;
    say("failed\n");
    failWithError(name, error);
    return;
  }
  say("done\n");
  // The link's own owner and time, never its target's.
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  ownerOf(entries, e, uid, gid);
  // Failures to set the owner or time are ignored, and the link still counts as done.
  if (root_ && e.metadata.ownerKnown) (void)::fchownat(parent.fd, leaf, static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW);
  const timespec times[2] = {{0, UTIME_OMIT}, timeOf(e.metadata)};
  (void)::utimensat(parent.fd, leaf, times, AT_SYMLINK_NOFOLLOW);
}

void TreeRestorer::applyDirectoryMetadata(const EntryList& entries, std::int32_t i) {
  const ArchiveEntry& e = entries[i];
  const char* name = entries.name(i);
  const char* leaf = nullptr;
  const Descriptor parent{openParent(name, false, leaf)};
  if (parent.fd < 0) return;
  // O_NOFOLLOW and O_DIRECTORY refuse a link or another kind of file under this name, and the
  // changes below then go through the descriptor to that very directory.
  const Descriptor self{::openat(parent.fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (self.fd < 0) {
    failWithError(name, errno);
    return;
  }
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  ownerOf(entries, e, uid, gid);
  const timespec times[2] = {{0, UTIME_OMIT}, timeOf(e.metadata)};
  // The chain stops at the first call that fails, so errno still belongs to that call when it is
  // reported.
  if ((root_ && e.metadata.ownerKnown && ::fchown(self.fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) ||
      ::fchmod(self.fd, static_cast<mode_t>(e.metadata.mode & 0777u)) != 0 || ::futimens(self.fd, times) != 0) {
    failWithError(name, errno);
  }
}

// Works in three passes over the entries after the header files: directories forwards, then links,
// then directory metadata backwards.
void TreeRestorer::restoreTrailerEntries(const EntryList& entries, const TrackedArray<std::uint8_t>& selected) {
  const std::int32_t n = entries.headerFileCount();
  // Only a directory that stands (made or found) gets its metadata: a refused one was reported.
  TrackedArray<std::uint8_t> standing(meter_, entries.size());
  for (std::int32_t i = n; i < entries.size(); ++i) {
    if (selected[static_cast<std::size_t>(i)] != 0 && entries[i].kind == EntryKind::kDirectory) {
      standing[static_cast<std::size_t>(i)] = restoreDirectory(entries, i) ? 1 : 0;
    }
  }
  for (std::int32_t i = n; i < entries.size(); ++i) {
    if (selected[static_cast<std::size_t>(i)] != 0 && entries[i].kind == EntryKind::kSymbolicLink) restoreLink(entries, i);
  }
  // With "a" before "a/b", "a/b" is finished first; an "a" already set to mode 0000 could no
  // longer be passed through to reach it.
  for (std::int32_t i = entries.size() - 1; i >= n; --i) {
    if (standing[static_cast<std::size_t>(i)] != 0) applyDirectoryMetadata(entries, i);
  }
}

}  // namespace tulvo
