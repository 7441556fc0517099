// Tracked arrays, texts and the memory meter.
//
// Every table, buffer and text of the program is a TrackedArray: zero-filled storage, optionally
// aligned to 16 or 64 bytes, whose bytes are counted in the one ResourceMeter so that the summary
// line can report the peak. TrackedString is the character instance used as a growable
// NUL-terminated text. fatalError is the one way any part of the program gives up: it unwinds to
// the entry point, and every TrackedArray on the way is released by its destructor.
//
// Easy to get wrong: release uncounts size * sizeof(T) + A, not capacity * sizeof(T) + A, so a
// text whose capacity exceeds its size stays counted by the difference. The meter figures are
// part of the program's output and follow that rule exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <utility>

namespace tulvo {

// Program-wide memory accounting. Trivially destructible, so it outlives every static array.
struct ResourceMeter {
  std::int64_t currentBytes = 0;  // bytes counted for the tracked blocks held now
  std::int64_t peakBytes = 0;     // largest value currentBytes has reached; never decreases
  std::clock_t startClock = 0;    // processor clock at start-up

  void reset() {
    currentBytes = 0;
    peakBytes = 0;
    startClock = std::clock();
  }
  void count(std::int64_t bytes) {
    currentBytes += bytes;
    if (currentBytes > peakBytes) peakBytes = currentBytes;
  }
  void uncount(std::int64_t bytes) { currentBytes -= bytes; }
};

inline ResourceMeter resourceMeter;

// The fatal error carried to the entry point. message is a constant text or null.
struct FatalError {
  const char* message;
};

[[noreturn]] inline void fatalError(const char* message = nullptr) { throw FatalError{message}; }

// Zero-filled array of T whose storage is counted in resourceMeter. Alignment is 0 (none), 16 or
// 64 bytes. Invariants: 0 <= size <= capacity while a block exists; block and data are null
// exactly when the array was created with fewer than one element and has not grown since. With
// alignment A, data lies 1 to A bytes past block and the block is A bytes larger than needed.
template <typename T, int Alignment = 0>
class TrackedArray {
  static_assert(Alignment == 0 || Alignment == 16 || Alignment == 64, "alignment is none, 16 or 64");
  static_assert(std::is_trivially_copyable_v<T>, "elements are zero-filled raw storage");

 public:
  TrackedArray() = default;
  explicit TrackedArray(std::int32_t count) { create(count); }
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

  // Sets size and capacity to count and allocates a zero-filled, counted block (none below 1).
  void create(std::int32_t count) {
    size_ = capacity_ = count;
    block_ = nullptr;
    data_ = nullptr;
    if (count < 1) return;
    const std::int64_t bytes = static_cast<std::int64_t>(count) * static_cast<std::int64_t>(sizeof(T)) + Alignment;
    resourceMeter.count(bytes);
    block_ = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(bytes), 1));
    if (block_ == nullptr) fatalError("Out of memory");
    if constexpr (Alignment == 0) {
      data_ = reinterpret_cast<T*>(block_);
    } else {
      const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block_);
      data_ = reinterpret_cast<T*>((address & ~static_cast<std::uintptr_t>(Alignment - 1)) + Alignment);
    }
  }

  // Uncounts (by the current size) and frees the block.
  void release() {
    if (block_ != nullptr) {
      resourceMeter.uncount(static_cast<std::int64_t>(size_) * static_cast<std::int64_t>(sizeof(T)) + Alignment);
      std::free(block_);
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
    create(newSize);
    if (oldBlock != nullptr) {
      const std::int32_t keep = oldSize < newSize ? oldSize : newSize;
      if (keep > 0) std::memcpy(static_cast<void*>(data_), static_cast<const void*>(oldData), static_cast<std::size_t>(keep) * sizeof(T));
      resourceMeter.uncount(static_cast<std::int64_t>(oldSize) * static_cast<std::int64_t>(sizeof(T)));
      std::free(oldBlock);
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
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  void takeFrom(TrackedArray& other) {
    size_ = other.size_;
    capacity_ = other.capacity_;
    block_ = other.block_;
    data_ = other.data_;
    other.size_ = other.capacity_ = 0;
    other.block_ = nullptr;
    other.data_ = nullptr;
  }

  std::int32_t size_ = 0;
  std::int32_t capacity_ = 0;
  unsigned char* block_ = nullptr;
  T* data_ = nullptr;
};

// Growable NUL-terminated text. Its size counts the terminating NUL: the empty text has size 1.
class TrackedString {
 public:
  TrackedString() : TrackedString("") {}
  explicit TrackedString(const char* text) : chars_(1) { append(text); }

  // Appends the characters of a NUL-terminated text.
  void append(const char* text) {
    if (chars_.size() > 0) chars_.resize(chars_.size() - 1);
    for (const char* p = text; *p != '\0'; ++p) chars_.push(*p);
    chars_.push('\0');
  }

  // Replaces the contents; text may be this string's own contents cut short by a NUL.
  void assign(const char* text) {
    const std::size_t length = std::strlen(text);
    chars_.resize(static_cast<std::int32_t>(length + 1));
    std::memmove(chars_.data(), text, length + 1);
  }

  char* data() { return chars_.data(); }
  const char* c_str() const { return chars_.data(); }
  std::int32_t size() const { return chars_.size(); }
  std::int32_t capacity() const { return chars_.capacity(); }
  std::int32_t length() const { return chars_.size() - 1; }
  void resize(std::int32_t newSize) { chars_.resize(newSize); }

 private:
  TrackedArray<char> chars_;
};

}  // namespace tulvo
