// Byte data for the suites: the one deterministic pseudo-random source (TestRandom) and the random
// bytes drawn from it, text as bytes, and whole-file reads and writes.
//
// Pinned values (the golden archives, the predictor's input digest) are taken over inputs drawn
// from TestRandom: its step, its seeding and the byte randomBytes keeps of each draw are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::testing {

using Bytes = std::vector<std::uint8_t>;

// xorshift32 (shifts 13, 17, 5). The state starts at the seed; 0, which xorshift never leaves,
// starts at 0x9E3779B9 instead. Distinct nonzero seeds give distinct sequences.
class TestRandom {
 public:
  explicit TestRandom(std::uint32_t seed) : state_(seed != 0 ? seed : 0x9E3779B9u) {}
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  std::uint32_t state_;  // never 0
};

// `length` bytes, the top byte of each draw of TestRandom(seed). A string, the form the
// program-driving suites hold file contents in; bytesOf() gives the byte vector.
std::string randomBytes(std::size_t length, std::uint32_t seed);

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The whole file; empty when it is missing or unreadable.
Bytes readBytes(const std::string& path);
// Replaces the file with the bytes, creating missing parent directories. Throws on failure.
void writeBytes(const std::string& path, const Bytes& bytes);

}  // namespace tulvo::testing
