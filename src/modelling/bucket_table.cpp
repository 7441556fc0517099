#include "modelling/bucket_table.h"

namespace tulvo {

namespace {

// The byte size of the table, checked before anything is allocated: the element size and count
// are validated and their product must fit the 32-bit size of a tracked array.
std::int32_t checkedTableBytes(std::int32_t elementSize, std::int32_t elementCount, std::int32_t maxElementSize) {
  if (elementSize < 3 || elementSize > maxElementSize || elementCount < 8 || (elementCount & (elementCount - 1)) != 0 ||
      static_cast<std::int64_t>(elementSize) * elementCount > INT32_MAX)
    fatalError("Bucket table needs 3..16-byte elements and a power-of-two count of at least 8");
  return elementSize * elementCount;
}

}  // namespace

BucketTable::BucketTable(ResourceMeter& meter, std::int32_t elementSize, std::int32_t elementCount)
    : elementSize_(elementSize),
      mask_(static_cast<std::uint32_t>(elementCount) - 1u),
      elements_(meter, checkedTableBytes(elementSize, elementCount, kMaxElementSize)) {}

}  // namespace tulvo
