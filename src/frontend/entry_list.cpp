// The entry list and its texts.
#include "frontend/entry_list.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/fatal_error.h"

namespace tulvo {

std::int32_t EntryList::add(const ArchiveEntry& entry) {
  if (entry.kind == EntryKind::kFile) {
    if (headerFiles_ != entries_.size()) fatalError("Header files must come first");
    ++headerFiles_;
  }
  entries_.push(entry);
  return entries_.size() - 1;
}

std::int32_t EntryList::addText(const char* text) { return addText(text, static_cast<std::int32_t>(std::strlen(text))); }

std::int32_t EntryList::addText(const char* text, std::int32_t length) {
  const std::int64_t at = pool_.size();
  if (at + length + 1 > (std::int64_t{1} << 31) - 64) fatalError("Too many names for one archive");
  const std::int32_t need = static_cast<std::int32_t>(at + length + 1);
  // Capacity doubles, as push does, so that adding n names costs O(n) copying.
  const std::int64_t doubled = std::int64_t{2} * pool_.capacity();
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
