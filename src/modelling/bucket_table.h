// BucketTable: hash table of fixed-size elements (16-bit checksum + payload, payload byte 0 the
// priority, 0 meaning empty) in move-to-front buckets of eight.
//
// A bucket is eight consecutive elements starting at a multiple of 8; element 0 is the most
// recently used. An element whose priority is 0 is free and is claimed by the first lookup that
// reaches it. When a full bucket has no match, the new element goes to the front and element 7 is
// dropped, or element 6 when its priority is strictly lower than element 7's.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/prefetch.h"
#include "common/tracked_array.h"

namespace tulvo {

class BucketTable {
 public:
  // elementSize E bytes (4 or 9), elementCount n (a power of two, at least 8).
  BucketTable(ResourceMeter& meter, std::int32_t elementSize, std::int32_t elementCount);

  // Payload of the element for h, moved to the front of its bucket; created (zero) if absent.
  std::uint8_t* find(std::uint32_t h) {
    const std::uint16_t c = static_cast<std::uint16_t>((h ^ (h >> 16)) & 65535u);
    const std::size_t size = static_cast<std::size_t>(elementSize_);
    std::uint8_t* bucket = elements_.data() + static_cast<std::size_t>((h * 8u) & mask_) * size;
    std::int32_t j = 0;
    for (; j < 8; ++j) {
      std::uint8_t* e = bucket + static_cast<std::size_t>(j) * size;
      if (e[2] == 0) std::memcpy(e, &c, 2);
      if (checksumAt(e) == c) break;
    }
    if (j == 0) return bucket + 2;
    std::uint8_t saved[kMaxElementSize];
    if (j < 8) {
      std::memcpy(saved, bucket + static_cast<std::size_t>(j) * size, size);
    } else {
      const std::uint8_t* sixth = bucket + 6 * size;
      j = sixth[2] < sixth[size + 2] ? 6 : 7;
      std::memset(saved, 0, size);
      std::memcpy(saved, &c, 2);
    }
    std::memmove(bucket + size, bucket, static_cast<std::size_t>(j) * size);
    std::memcpy(bucket, saved, size);
    return bucket + 2;
  }

  // The whole storage, to be backed (ModellingSession::backTable) before the first find().
  std::uint8_t* storage() { return elements_.data(); }
  std::size_t storageBytes() const { return static_cast<std::size_t>(elements_.size()); }
  // Element i (checksum then payload), for inspection.
  const std::uint8_t* element(std::int32_t i) const { return elements_.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(elementSize_); }

  // Prefetches the bucket of h.
  void prefetch(std::uint32_t h) const {
    prefetchLine(elements_.data() + static_cast<std::size_t>((h * 8u) & mask_) * static_cast<std::size_t>(elementSize_));
  }

 private:
  static constexpr std::int32_t kMaxElementSize = 16;
  static std::uint16_t checksumAt(const std::uint8_t* e) {
    std::uint16_t c;
    std::memcpy(&c, e, 2);
    return c;
  }

  std::int32_t elementSize_;
  std::uint32_t mask_;                       // elementCount - 1
  TrackedArray<std::uint8_t, 64> elements_;  // elementCount * elementSize bytes
};

}  // namespace tulvo
