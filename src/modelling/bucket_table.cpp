#include "modelling/bucket_table.h"

namespace tulvo {

BucketTable::BucketTable(std::int32_t elementSize, std::int32_t elementCount)
    : elementSize_(elementSize), mask_(static_cast<std::uint32_t>(elementCount) - 1u), elements_(elementSize * elementCount) {
  if (elementSize < 3 || elementSize > kMaxElementSize || elementCount < 8 || (elementCount & (elementCount - 1)) != 0)
    fatalError("Bucket table needs 3..16-byte elements and a power-of-two count of at least 8");
}

}  // namespace tulvo
