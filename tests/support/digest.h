// The suites' one digest: 64-bit FNV-1a over a sequence of bytes. Wider values go in as their
// little-endian bytes (addWord: four), so a digest of model inputs, results or archives is the
// same on every platform. Pinned values in the suites are digests of this function: changing it
// invalidates all of them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tulvo::testing {

class Digest {
 public:
  void addByte(std::uint8_t b) { value_ = (value_ ^ b) * kPrime; }
  void addWord(std::uint32_t v) {
    for (int k = 0; k < 4; ++k) addByte(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  void addBytes(const std::vector<std::uint8_t>& bytes) {
    for (const std::uint8_t b : bytes) addByte(b);
  }
  void addBytes(std::string_view bytes) {
    for (const char b : bytes) addByte(static_cast<std::uint8_t>(b));
  }
  std::uint64_t value() const { return value_; }

 private:
  static constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
  static constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t value_ = kOffsetBasis;
};

inline std::uint64_t digestOf(const std::vector<std::uint8_t>& bytes) {
  Digest digest;
  digest.addBytes(bytes);
  return digest.value();
}

}  // namespace tulvo::testing
