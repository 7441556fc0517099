// Checksum64: the 64-bit checksum of the archive trailer, XXH3-64 with seed 0, over bytes given in
// pieces of any size (the result depends only on the bytes, not on how they were cut).
//
// The one place that uses the xxHash library: the trailer's format fixes the function, so the
// rest of the program never names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tulvo {

class Checksum64 {
 public:
  Checksum64();
  ~Checksum64();
  Checksum64(const Checksum64& other);
  Checksum64& operator=(const Checksum64& other);

  void reset();
  void update(const void* data, std::size_t size);
  // The checksum of everything given since the last reset; the state is unchanged.
  std::uint64_t digest() const;

  // The checksum of one block of bytes.
  static std::uint64_t of(const void* data, std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// XXH3-128 (seed 0) of a whole stream read to its end in blocks: what tells identical files apart
// when their sizes are equal. low and high are the two halves of the digest.
struct Digest128 {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const Digest128& other) const { return low == other.low && high == other.high; }
};

class Checksum128 {
 public:
  Checksum128();
  ~Checksum128();
  Checksum128(const Checksum128&) = delete;
  Checksum128& operator=(const Checksum128&) = delete;

  void update(const void* data, std::size_t size);
  Digest128 digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tulvo
