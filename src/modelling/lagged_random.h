// LaggedRandom: the one pseudo-random source of a coding session, a lagged XOR generator over 64
// words. Only the hashed context banks draw from it (the randomised state update), and the number
// and order of draws is part of the archive format: compressor and decompressor must draw exactly
// alike, so each session owns one source and every bank of the session draws from it in the
// predictor's fixed order of contexts.
#pragma once

#include <array>
#include <cstdint>

namespace tulvo {

class LaggedRandom {
 public:
  LaggedRandom() {
    table_[0] = 123456789u;
    table_[1] = 987654321u;
    for (std::size_t i = 2; i < 64; ++i) table_[i] = table_[i - 1] * 11u + ((table_[i - 2] * 23u) >> 4);
  }
  LaggedRandom(const LaggedRandom&) = delete;
  LaggedRandom& operator=(const LaggedRandom&) = delete;

  std::uint32_t next() {
    const std::uint32_t v = table_[(index_ - 54u) & 63u] ^ table_[(index_ - 23u) & 63u];
    ++index_;
    table_[index_ & 63u] = v;
    return v;
  }

  // Draws made so far (modulo 2^32), for tests that count them.
  std::uint32_t draws() const { return index_; }

  // The source as a loop over many contexts keeps it in registers, to draw only where a condition
  // holds without a branch: draw() returns the value next() would return and writes it where
  // next() writes it, advance(1) then takes it, advance(0) leaves it. A draw not taken changes
  // nothing: the next draw computes the same value into the same word, since the words it reads
  // (23 and 54 back) are never the word it writes (one ahead). commit() stores the position back.
  struct Cursor {
    std::uint32_t* table;
    std::uint32_t index;

    std::uint32_t draw() {
      const std::uint32_t v = table[(index - 54u) & 63u] ^ table[(index - 23u) & 63u];
      table[(index + 1u) & 63u] = v;
      return v;
    }
    void advance(std::uint32_t taken) { index += taken; }
  };
  Cursor cursor() { return Cursor{table_.data(), index_}; }
  void commit(const Cursor& cursor) { index_ = cursor.index; }

 private:
  std::array<std::uint32_t, 64> table_{};
  std::uint32_t index_ = 0;
};

}  // namespace tulvo
