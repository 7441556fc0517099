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

}  // namespace tulvo
