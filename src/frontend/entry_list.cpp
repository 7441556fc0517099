// The entry list and its texts.
#include "frontend/entry_list.h"

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <utility>

#include "common/fatal_error.h"

namespace tulvo {

// Collects entries in the order they are found, then arranges them so that the header's files come
// first. Adding an entry and changing its kind both keep the count of header files, so a kind
// written directly into an entry would break it. The header's size and lines are taken from that
// many leading entries, and are right only while the header files stand in front.
std::int32_t EntryList::add(const ArchiveEntry& entry) {
  if (entry.kind == EntryKind::kFile) ++headerFiles_;
  entries_.push(entry);
  return entries_.size() - 1;
}

// Setting the kind an entry already has leaves the count unchanged. The entry keeps its place, so
// ordering has to come after such changes.
void EntryList::setKind(std::int32_t i, EntryKind kind) {
  ArchiveEntry& e = (*this)[i];
  if (e.kind == EntryKind::kFile) --headerFiles_;
  if (kind == EntryKind::kFile) ++headerFiles_;
  e.kind = kind;
}

void EntryList::orderHeaderFilesFirst() {
  const std::int32_t count = entries_.size();
  TrackedArray<ArchiveEntry> ordered(meter_, count);
  TrackedArray<std::int32_t> newIndex(meter_, count);
  std::int32_t files = 0;
  // The others are numbered from the first slot after the files. Kinds directory, file, link, file
  // with names b, x, a, y get the new indexes 3, 0, 2, 1.
  std::int32_t others = headerFiles_;
  // The other entries by stored name (byte order), so that the trailer's front coding of names
  // finds long shared prefixes, and every directory stands before what is below it.
  TrackedArray<std::int32_t> otherOrder(meter_);
  for (std::int32_t i = 0; i < count; ++i) {
    if (entries_[static_cast<std::size_t>(i)].kind == EntryKind::kFile) {
      newIndex[static_cast<std::size_t>(i)] = files++;
    } else {
      otherOrder.push(i);
    }
  }
  std::int32_t* const first = otherOrder.data();
  std::stable_sort(first, first + otherOrder.size(), [this](std::int32_t a, std::int32_t b) { return std::strcmp(name(a), name(b)) < 0; });
  for (std::int32_t k = 0; k < otherOrder.size(); ++k) newIndex[static_cast<std::size_t>(otherOrder[static_cast<std::size_t>(k)])] = others++;
  for (std::int32_t i = 0; i < count; ++i) {
    ArchiveEntry e = entries_[static_cast<std::size_t>(i)];
    // Originals still hold old indexes here, so newIndex must be complete before this loop; in
    // that example an original of 3 becomes 1.
    if (e.original >= 0) e.original = newIndex[static_cast<std::size_t>(e.original)];
    ordered[static_cast<std::size_t>(newIndex[static_cast<std::size_t>(i)])] = e;
  }
  entries_ = std::move(ordered);
}

std::int32_t EntryList::addText(const char* text) { return addText(text, static_cast<std::int32_t>(std::strlen(text))); }

std::int32_t EntryList::addText(const char* text, std::int32_t length) {
  const std::int64_t at = pool_.size();
  // Summed in 64 bits, so the check itself cannot overflow; every offset handed out then fits an
  // int32.
  if (at + length + 1 > (std::int64_t{1} << 31) - 64) fatalError("Too many names for one archive");
  const std::int32_t need = static_cast<std::int32_t>(at + length + 1);
  // Capacity doubles, as push does, so that adding n names costs O(n) copying.
  const std::int64_t doubled = std::int64_t{2} * pool_.capacity();
  // This resize is for capacity only: with capacity 100 and need 130 it asks for 200, and the next
  // one sets the size to 130, where the following text will start.
  if (need > pool_.capacity()) pool_.resize(need > doubled || doubled > (std::int64_t{1} << 31) - 64 ? need : static_cast<std::int32_t>(doubled));
  pool_.resize(need);
  std::memcpy(pool_.data() + at, text, static_cast<std::size_t>(length));
  pool_.data()[at + length] = '\0';
  return static_cast<std::int32_t>(at);
}

std::int64_t EntryList::headerBytes() const {
  std::int64_t total = 0;
  for (std::int32_t i = 0; i < headerFiles_; ++i) total += (*this)[i].size;
  return total;
}

// Appends to what text already holds. A 12-byte file "a" adds "12", TAB, "a", CR, LF.
void EntryList::appendHeaderLines(TrackedString& text) const {
  for (std::int32_t i = 0; i < headerFiles_; ++i) {
    char sizeText[32];
    std::snprintf(sizeText, sizeof sizeText, "%" PRId64 "\t", (*this)[i].size);
    text.append(sizeText);
    text.append(name(i));
    text.append("\r\n");
  }
}

}  // namespace tulvo
