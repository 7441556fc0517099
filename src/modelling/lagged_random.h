// LaggedRandom: the one pseudo-random source of a coding session, a lagged XOR generator over 64
// words. Only the hashed context banks draw from it (the randomised state update), and the number
// and order of draws is part of the archive format: compressor and decompressor must draw exactly
// alike, so each session owns one source and every bank of the session draws from it in the
// predictor's fixed order of contexts.
//
// The sequence: 64 seed words s0..s63 (s0, s1 fixed, each further one from the two before), and
// draw k (k = 1, 2, ...) is x(k) = x(k - 55) XOR x(k - 24), where x(0) = s0 and x(-m) = s(64 - m)
// for m = 1..63: the table of 64 words a draw reads 54 and 23 places back and writes one ahead.
// The words are made ahead in blocks, into a buffer that holds the next kAhead draws at least,
// so that a draw is one load: the values are those of the table, only made earlier.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "common/debug_check.h"

namespace tulvo {

class LaggedRandom {
 public:
  // Draws a cursor may take without asking again (a bank's contexts of one bit are far fewer).
  static constexpr std::uint32_t kAhead = 1024;

  LaggedRandom() {
    std::uint32_t seeds[64];
    seeds[0] = 123456789u;
    seeds[1] = 987654321u;
    for (std::size_t i = 2; i < 64; ++i) seeds[i] = seeds[i - 1] * 11u + ((seeds[i - 2] * 23u) >> 4);
    // x(-63) .. x(0) at words 0..63: x(-m) = s(64 - m), x(0) = s0.
    for (std::size_t j = 0; j < 63; ++j) values_[j] = seeds[j + 1];
    values_[63] = seeds[0];
    base_ = static_cast<std::uint32_t>(-63);
    fill(64);
  }
  LaggedRandom(const LaggedRandom&) = delete;
  LaggedRandom& operator=(const LaggedRandom&) = delete;

  std::uint32_t next() {
    ensure(1);
    ++index_;
    return values_[index_ - base_];
  }

  // Draws made so far (modulo 2^32), for tests that count them.
  std::uint32_t draws() const { return index_; }

  // The source as a loop over many contexts keeps it in a register, to draw only where a
  // condition holds without a branch: draw() returns the value next() would return, advance(1)
  // then takes it, advance(0) leaves it (a draw not taken changes nothing). A cursor may take up
  // to the count it was made for; commit() stores the position back.
  struct Cursor {
    const std::uint32_t* next;  // the value of the next draw
    std::uint32_t draw() const { return *next; }
    void advance(std::uint32_t taken) { next += taken; }
  };
  Cursor cursor(std::uint32_t draws) {
    ensure(draws);
    return Cursor{values_.data() + (index_ + 1u - base_)};
  }
  void commit(const Cursor& cursor) {
    const auto taken = static_cast<std::uint32_t>(cursor.next - (values_.data() + (index_ + 1u - base_)));
    TULVO_CHECK(index_ + taken + 1u - base_ <= kWords);
    index_ += taken;
  }

 private:
  static constexpr std::uint32_t kWords = kAhead + 1024;

  // The next draws values of the sequence lie in the buffer: else the last 64 made so far move
  // to its start and the rest is made anew.
  void ensure(std::uint32_t draws) {
    TULVO_CHECK(draws <= kAhead);
    if (index_ + draws - base_ < kWords) return;
    const std::uint32_t keep = index_ - 63u - base_;
    std::memmove(values_.data(), values_.data() + keep, 64 * sizeof(std::uint32_t));
    base_ = index_ - 63u;
    fill(64);
  }
  // Words from..kWords - 1, each from the words 55 and 24 before it.
  void fill(std::uint32_t from) {
    for (std::uint32_t j = from; j < kWords; ++j) values_[j] = values_[j - 55] ^ values_[j - 24];
  }

  std::array<std::uint32_t, kWords> values_{};  // x(base_ + j) at word j
  std::uint32_t base_ = 0;
  std::uint32_t index_ = 0;  // draws made: the last value taken is x(index_)
};

}  // namespace tulvo
