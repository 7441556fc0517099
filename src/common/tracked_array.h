// TrackedArray: zero-filled storage whose bytes are counted in a ResourceMeter.
//
// Every table and buffer of the program is a TrackedArray, optionally aligned to 16 or 64 bytes,
// so that the summary line can report the run's peak memory. An array is bound to the meter it
// is created with; a default-constructed array is empty and bound to none until create().
// Blocks of 2 MiB or more are mapped on their own, starting on a 2 MiB boundary, so that huge-page
// advice (huge_pages.h) covers a table from its first byte (a heap block of 4.3 MB had only one or
// two of its pages on huge pages); smaller ones take whole cache lines of the heap, so that no two
// arrays share a line (threads of a pipeline write different arrays). The meter counts the same
// bytes either way.
//
// Easy to get wrong: release uncounts size * sizeof(T) + A, not capacity * sizeof(T) + A, so an
// array whose capacity exceeds its size stays counted by the difference. The meter figures are
// part of the program's output and follow that rule exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/debug_check.h"
#include "common/fatal_error.h"
#include "common/resource_meter.h"

namespace tulvo {

// The storage under every TrackedArray: zero-filled blocks, mapped on their own from
// kMappedBytes on and on whole cache lines below (where the platform allows and no address
// sanitizing watches the heap).
namespace tracked_blocks {
inline constexpr std::size_t kMappedBytes = std::size_t{2} << 20;
// A zero-filled block of bytes, or null when there is no memory.
unsigned char* allocate(std::size_t bytes);
// Frees a block that allocate(bytes) returned, with the same bytes; null is ignored.
void release(unsigned char* block, std::size_t bytes);
// Whether allocate(bytes) returns a block starting on a 2 MiB boundary.
bool startsOnHugePage(std::size_t bytes);
}  // namespace tracked_blocks

// Alignment is 0 (none), 16 or 64 bytes. Invariants: 0 <= size <= capacity while a block
// exists; block and data are null exactly when the array was created with fewer than one element
// and has not grown since. With alignment A, the block is A bytes larger than needed and data lies
// 1 to A bytes past block, or at block itself for a block that starts on a huge page (which is
// aligned to every A). An array that holds a block is bound to a meter.
template <typename T, int Alignment = 0>
class TrackedArray {
  static_assert(Alignment == 0 || Alignment == 16 || Alignment == 64, "alignment is none, 16 or 64");
  static_assert(std::is_trivially_copyable_v<T>, "elements are zero-filled raw storage");

 public:
  TrackedArray() = default;
  // count elements (none below 1) counted in meter; the array may grow later.
  explicit TrackedArray(ResourceMeter& meter, std::int32_t count = 0) { create(meter, count); }
  ~TrackedArray() { release(); }

  TrackedArray(const TrackedArray&) = delete;
  TrackedArray& operator=(const TrackedArray&) = delete;
  TrackedArray(TrackedArray&& other) noexcept { takeFrom(other); }
  TrackedArray& operator=(TrackedArray&& other) noexcept {
    if (this != &other) {
      release();
      takeFrom(other);
    }
    return *this;
  }

  // Releases what the array held, binds it to meter, sets size and capacity to count and
  // allocates a zero-filled, counted block (none below 1).
  void create(ResourceMeter& meter, std::int32_t count) {
    release();
    meter_ = &meter;
    allocate(count);
  }

  // Uncounts (by the current size) and frees the block; the array stays bound to its meter.
  void release() {
    if (block_ != nullptr) {
      meter_->uncount(static_cast<std::int64_t>(size_) * static_cast<std::int64_t>(sizeof(T)) + Alignment);
      tracked_blocks::release(block_, blockBytes(capacity_));
    }
    block_ = nullptr;
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  // Sets the size, keeping the first min(size, newSize) elements. Grows the block only when
  // newSize exceeds the capacity; shrinking keeps the storage and its old contents.
  void resize(std::int32_t newSize) {
    if (newSize <= capacity_) {
      size_ = newSize;
      return;
    }
    unsigned char* oldBlock = block_;
    T* oldData = data_;
    const std::int32_t oldSize = size_;
    const std::int32_t oldCapacity = capacity_;
    allocate(newSize);
    if (oldBlock != nullptr) {
      const std::int32_t keep = oldSize < newSize ? oldSize : newSize;
      if (keep > 0) std::memcpy(static_cast<void*>(data_), static_cast<const void*>(oldData), static_cast<std::size_t>(keep) * sizeof(T));
      meter_->uncount(static_cast<std::int64_t>(oldSize) * static_cast<std::int64_t>(sizeof(T)));
      tracked_blocks::release(oldBlock, blockBytes(oldCapacity));
    }
  }

  // Appends one element; capacity grows 1, 2, 4, 8, ...
  void push(const T& value) {
    if (size_ == capacity_) {
      const std::int32_t oldSize = size_;
      resize(size_ == 0 ? 1 : 2 * size_);
      size_ = oldSize;
    }
    data_[size_] = value;
    ++size_;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::int32_t size() const { return size_; }
  std::int32_t capacity() const { return capacity_; }
  const void* block() const { return block_; }
  ResourceMeter* meter() const { return meter_; }
  T& operator[](std::size_t i) {
    TULVO_CHECK(i < static_cast<std::size_t>(size_));
    return data_[i];
  }
  const T& operator[](std::size_t i) const {
    TULVO_CHECK(i < static_cast<std::size_t>(size_));
    return data_[i];
  }

 private:
  // Sets size and capacity to count and allocates a zero-filled block counted in the meter; the
  // previous block, if any, is the caller's to free.
  void allocate(std::int32_t count) {
    size_ = capacity_ = count;
    block_ = nullptr;
    data_ = nullptr;
    if (count < 1) return;
    TULVO_CHECK(meter_ != nullptr);
    const std::size_t bytes = blockBytes(count);
    meter_->count(static_cast<std::int64_t>(bytes));
    block_ = tracked_blocks::allocate(bytes);
    if (block_ == nullptr) fatalError("Out of memory");
    if (Alignment == 0 || tracked_blocks::startsOnHugePage(bytes)) {
      data_ = reinterpret_cast<T*>(block_);
    } else {
      const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block_);
      data_ = reinterpret_cast<T*>((address & ~static_cast<std::uintptr_t>(Alignment - 1)) + Alignment);
    }
  }

  // The block's bytes for a capacity of count elements (at least 1).
  static std::size_t blockBytes(std::int32_t count) {
    return static_cast<std::size_t>(count) * sizeof(T) + static_cast<std::size_t>(Alignment);
  }

  void takeFrom(TrackedArray& other) {
    meter_ = other.meter_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    block_ = other.block_;
    data_ = other.data_;
    other.size_ = other.capacity_ = 0;
    other.block_ = nullptr;
    other.data_ = nullptr;
  }

  ResourceMeter* meter_ = nullptr;
  std::int32_t size_ = 0;
  std::int32_t capacity_ = 0;
  unsigned char* block_ = nullptr;
  T* data_ = nullptr;
};

}  // namespace tulvo
