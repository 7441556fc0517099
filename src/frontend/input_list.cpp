// Input list expansion over the directory layer.
#include "frontend/input_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <utility>

#include "common/checksum.h"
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

const char* storedNameOf(const char* path, std::int32_t prefixLength) {
  const std::size_t pathLength = std::strlen(path);
  const std::size_t skip = static_cast<std::size_t>(prefixLength) <= pathLength ? static_cast<std::size_t>(prefixLength) : pathLength;
  return path + skip;
}

void takeMetadata(ArchiveEntry& entry, const PathAttributes& attributes) {
  entry.metadata.mode = attributes.mode;
  entry.metadata.uid = attributes.uid;
  entry.metadata.gid = attributes.gid;
  entry.metadata.mtimeSeconds = attributes.mtimeSeconds;
  entry.metadata.mtimeNanoseconds = attributes.mtimeNanoseconds;
}

// An entry that only the trailer carries; 0 when its stored name is empty (the argument "/").
std::int32_t addOtherEntry(InputList& list, EntryKind kind, const char* path, std::int32_t prefixLength, const PathAttributes& attributes) {
  const char* storedName = storedNameOf(path, prefixLength);
  if (*storedName == '\0') return 0;
  ArchiveEntry entry;
  entry.kind = kind;
  takeMetadata(entry, attributes);
  entry.nameAt = list.entries.addText(storedName);
  list.entries.add(entry);
  return 1;
}

std::int32_t addSymbolicLink(InputList& list, const char* path, std::int32_t prefixLength, const PathAttributes& attributes) {
  TrackedString target(list.meter);
  if (!linkTarget(path, target)) {
    reportPathError(list, path, errno);
    return 0;
  }
  if (target.length() == 0 || *storedNameOf(path, prefixLength) == '\0') return 0;
  const std::int32_t added = addOtherEntry(list, EntryKind::kSymbolicLink, path, prefixLength, attributes);
  list.entries[list.entries.size() - 1].targetAt = list.entries.addText(target.c_str());
  return added;
}

// The slot of (device, inode) in the table: its entry, or a free slot where it goes.
InodeSeen& inodeSlot(InputList& list, std::uint64_t device, std::uint64_t inode) {
  const std::uint32_t mask = static_cast<std::uint32_t>(list.inodes.size()) - 1u;
  std::uint64_t h = (device * 0x9E3779B97F4A7C15ull) ^ (inode * 0xC2B2AE3D27D4EB4Full);
  std::uint32_t at = static_cast<std::uint32_t>(h >> 32) & mask;
  while (list.inodes[at].entry >= 0 && (list.inodes[at].device != device || list.inodes[at].inode != inode)) at = (at + 1) & mask;
  return list.inodes[at];
}

// The entry first listed for the inode, or -1 after recording entry as its first name.
std::int32_t firstNameOf(InputList& list, std::uint64_t device, std::uint64_t inode, std::int32_t entry) {
  if (2 * (list.inodesUsed + 1) > list.inodes.size()) {
    // Doubled and filled again: the table stays at most half full, so every probe ends.
    const std::int32_t size = list.inodes.size() == 0 ? 64 : 2 * list.inodes.size();
    TrackedArray<InodeSeen> old = std::move(list.inodes);
    list.inodes.create(list.meter, size);
    for (std::int32_t k = 0; k < size; ++k) list.inodes[static_cast<std::size_t>(k)].entry = -1;
    for (std::int32_t k = 0; k < old.size(); ++k) {
      if (old[static_cast<std::size_t>(k)].entry >= 0) inodeSlot(list, old[static_cast<std::size_t>(k)].device, old[static_cast<std::size_t>(k)].inode) = old[static_cast<std::size_t>(k)];
    }
  }
  InodeSeen& slot = inodeSlot(list, device, inode);
  if (slot.entry >= 0) return slot.entry;
  slot = InodeSeen{device, inode, entry};
  ++list.inodesUsed;
  return -1;
}

std::int32_t expandBelow(InputList& list, const char* path, std::int32_t prefixLength, const OpenDirectory* chain) {
  const PathAttributes attributes = list.followLinks ? pathAttributes(path) : linkAttributes(path);
  if (attributes.kind == PathKind::kSymbolicLink) return addSymbolicLink(list, path, prefixLength, attributes);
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
  std::int32_t count = addOtherEntry(list, EntryKind::kDirectory, path, prefixLength, attributes);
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

// XXH3-128 of the file at path; false when it cannot be read whole.
bool digestOfFile(const char* path, Digest128& digest) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  Checksum128 sum;
  std::uint8_t block[65536];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) sum.update(block, got);
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  digest = sum.digest();
  return read;
}

// Header files of equal size and equal XXH3-128 become copies of one of them. Only files whose
// size another shares are read. A file that is the first name of hard links stays coded, since
// its links name it: within a size such files come first, so that they are the ones kept.
void markCopies(InputList& list) {
  EntryList& entries = list.entries;
  const std::int32_t count = entries.size();
  TrackedArray<std::uint8_t> linked(list.meter, count);
  for (std::int32_t i = 0; i < count; ++i) {
    if (entries[i].kind == EntryKind::kHardLink) linked[static_cast<std::size_t>(entries[i].original)] = 1;
  }
  TrackedArray<std::int32_t> candidates(list.meter);
  for (std::int32_t i = 0; i < count; ++i) {
    if (entries[i].kind == EntryKind::kFile && entries[i].size > 0) candidates.push(i);
  }
  std::int32_t* const first = candidates.data();
  std::sort(first, first + candidates.size(), [&](std::int32_t a, std::int32_t b) {
    if (entries[a].size != entries[b].size) return entries[a].size < entries[b].size;
    if (linked[static_cast<std::size_t>(a)] != linked[static_cast<std::size_t>(b)]) return linked[static_cast<std::size_t>(a)] > linked[static_cast<std::size_t>(b)];
    return a < b;
  });
  TrackedArray<Digest128> digests(list.meter);
  TrackedArray<std::uint8_t> readable(list.meter);
  for (std::int32_t start = 0; start < candidates.size();) {
    std::int32_t end = start + 1;
    while (end < candidates.size() && entries[first[end]].size == entries[first[start]].size) ++end;
    if (end - start >= 2) {
      digests.resize(end - start);
      readable.resize(end - start);
      for (std::int32_t k = start; k < end; ++k) {
        readable[static_cast<std::size_t>(k - start)] = digestOfFile(entries.sourcePath(first[k]), digests[static_cast<std::size_t>(k - start)]) ? 1 : 0;
      }
      for (std::int32_t k = start + 1; k < end; ++k) {
        if (readable[static_cast<std::size_t>(k - start)] == 0 || linked[static_cast<std::size_t>(first[k])] != 0) continue;
        for (std::int32_t j = start; j < k; ++j) {
          if (readable[static_cast<std::size_t>(j - start)] == 0 || entries[first[j]].kind != EntryKind::kFile) continue;
          if (!(digests[static_cast<std::size_t>(j - start)] == digests[static_cast<std::size_t>(k - start)])) continue;
          entries.setKind(first[k], EntryKind::kCopy);
          entries[first[k]].original = first[j];
          break;
        }
      }
    }
    start = end;
  }
}

}  // namespace

void finishInputList(InputList& list) {
  if (list.dedup) markCopies(list);
  list.entries.orderHeaderFilesFirst();
}

void nameOwners(EntryList& entries) {
  // The ids of a tree are few: one lookup per distinct id, kept in small tables.
  TrackedArray<std::uint32_t> ids(entries.meter());
  TrackedArray<std::int32_t> names(entries.meter());
  for (int table = 0; table < 2; ++table) {
    ids.resize(0);
    names.resize(0);
    for (std::int32_t i = 0; i < entries.size(); ++i) {
      ArchiveEntry& e = entries[i];
      const std::uint32_t id = table == 0 ? e.metadata.uid : e.metadata.gid;
      std::int32_t k = 0;
      while (k < ids.size() && ids[static_cast<std::size_t>(k)] != id) ++k;
      if (k == ids.size()) {
        const char* name = nullptr;
        if (table == 0) {
          const struct passwd* user = ::getpwuid(static_cast<uid_t>(id));
          if (user != nullptr) name = user->pw_name;
        } else {
          const struct group* group = ::getgrgid(static_cast<gid_t>(id));
          if (group != nullptr) name = group->gr_name;
        }
        ids.push(id);
        names.push(name != nullptr && *name != '\0' ? entries.addText(name) : -1);
      }
      (table == 0 ? e.userAt : e.groupAt) = names[static_cast<std::size_t>(k)];
    }
  }
}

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
  const PathAttributes attributes = list.followLinks ? pathAttributes(path) : linkAttributes(path);
  if (attributes.kind == PathKind::kSymbolicLink) return addSymbolicLink(list, path, prefixLength, attributes);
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
  const char* storedName = storedNameOf(path, prefixLength);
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
  takeMetadata(entry, attributes);
  entry.nameAt = list.entries.addText(storedName);
  entry.sourceAt = list.entries.addText(path);
  const std::int32_t index = list.entries.add(entry);
  // A name met again of an inode already listed: a hard link to the first name, not coded again.
  if (attributes.linkCount > 1) {
    const std::int32_t first = firstNameOf(list, attributes.device, attributes.inode, index);
    if (first >= 0) {
      list.entries.setKind(index, EntryKind::kHardLink);
      list.entries[index].original = first;
      list.entries[index].size = list.entries[first].size;
    }
  }
  return 1;
}

}  // namespace tulvo
