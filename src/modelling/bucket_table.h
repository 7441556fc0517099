// BucketTable: hash table of fixed-size elements (16-bit checksum + payload, payload byte 0 the
// priority, 0 meaning empty) in move-to-front buckets of eight.
#pragma once

#include <cstdint>

#include "frontend/tracked_array.h"

namespace tulvo {

class BucketTable {
 public:
  // elementSize E bytes (4 or 9), elementCount n (a power of two, at least 8).
  BucketTable(std::int32_t elementSize, std::int32_t elementCount);

  // Payload of the element for h, moved to the front of its bucket; created (zero) if absent.
  std::uint8_t* find(std::uint32_t h);

 private:
  std::int32_t elementSize_;
  std::uint32_t mask_;
  TrackedArray<std::uint8_t, 64> elements_;
};

}  // namespace tulvo
