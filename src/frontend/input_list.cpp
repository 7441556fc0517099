// Input list expansion over the directory layer.
#include "frontend/input_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frontend/directory_listing.h"
#include "frontend/error_report.h"
#include "frontend/quoted_name.h"

namespace tulvo {

namespace {

// One directory on the path from the argument down to the directory being searched. The chain
// lives on the stack of the recursion; a directory met again on it is a cycle of links.
struct OpenDirectory {
  std::uint64_t device;
  std::uint64_t inode;
  const OpenDirectory* parent;
};

bool onChain(const OpenDirectory* chain, const PathAttributes& attributes) {
  for (; chain != nullptr; chain = chain->parent) {
    if (chain->device == attributes.device && chain->inode == attributes.inode) return true;
  }
  return false;
}

void reportPathError(InputList& list, const char* path, int error) {
  reportError(path, error);
  list.status.noteFailure();
}

std::int32_t expandBelow(InputList& list, const char* path, std::int32_t prefixLength, const OpenDirectory* chain) {
  const PathAttributes attributes = pathAttributes(path);
  if (attributes.kind != PathKind::kDirectory) return appendFileEntry(list, path, prefixLength);
  if (onChain(chain, attributes)) {
    // Not a failure: the tree below is already being archived under another name.
    std::fprintf(stderr, "%s: directory already entered (cycle of links), skipping...\n", QuotedName(path).c_str());
    return 0;
  }
  DirectorySearch search(path);
  if (!search.started()) {
    reportPathError(list, path, search.error());
    return 0;
  }
  const OpenDirectory here{attributes.device, attributes.inode, chain};
  std::int32_t count = 0;
  TrackedString child(list.meter);
  while (const char* entry = search.next()) {
    child.assign(path);
    child.append("/");
    child.append(entry);
    count += expandBelow(list, child.c_str(), prefixLength, &here);
  }
  if (search.error() != 0) reportPathError(list, path, search.error());
  return count;
}

}  // namespace

bool nameFitsHeader(const char* storedName) {
  for (const char* p = storedName; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n' || *p == '\t' || *p == 0x1A) return false;
  }
  return true;
}

std::int32_t expandInputPath(InputList& list, const char* path, std::int32_t prefixLength) {
  return expandBelow(list, path, prefixLength, nullptr);
}

std::int32_t appendFileEntry(InputList& list, const char* path, std::int32_t prefixLength) {
  const PathAttributes attributes = pathAttributes(path);
  if (attributes.kind == PathKind::kMissing) return 0;
  if (attributes.kind == PathKind::kDanglingLink) {
    std::fprintf(stderr, "%s: symbolic link whose target is missing (%s), skipping...\n", QuotedName(path).c_str(), std::strerror(attributes.error));
    list.status.noteFailure();
    return 0;
  }
  if (attributes.kind == PathKind::kOther && attributes.error != 0) {
    reportPathError(list, path, attributes.error);
    return 0;
  }
  if (attributes.kind != PathKind::kRegularFile) {
    // Devices, pipes and sockets have no fixed size to list, and opening a pipe would block.
    std::fprintf(stderr, "%s: not a regular file, skipping...\n", QuotedName(path).c_str());
    list.status.noteFailure();
    return 0;
  }
  const std::size_t pathLength = std::strlen(path);
  const std::size_t skip = static_cast<std::size_t>(prefixLength) <= pathLength ? static_cast<std::size_t>(prefixLength) : pathLength;
  const char* storedName = path + skip;
  if (!nameFitsHeader(storedName)) {
    std::fprintf(stderr, "%s: name cannot be stored in an archive header (CR, LF, TAB or 0x1A), skipping...\n", QuotedName(path).c_str());
    list.status.noteFailure();
    return 0;
  }
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    reportPathError(list, path, errno);
    return 0;
  }
  std::int64_t size = -1;
  if (fseeko(file, 0, SEEK_END) == 0) size = static_cast<std::int64_t>(ftello(file));
  std::fclose(file);
  if (size < 0) {
    std::fprintf(stderr, "%s: size cannot be told, skipping...\n", QuotedName(path).c_str());
    list.status.noteFailure();
    return 0;
  }
  ArchiveEntry entry;
  entry.kind = EntryKind::kFile;
  entry.size = size;
  entry.nameAt = list.entries.addText(storedName);
  entry.sourceAt = list.entries.addText(path);
  list.entries.add(entry);
  return 1;
}

}  // namespace tulvo
