// ByteContextStart: when a model sets the contexts of a byte. Its owner may set them early
// (beginByte, so that their bit-0 buckets are being fetched while other models work) or not at
// all, and then the model sets them at the byte's first contribute(); either way they are set
// exactly once per byte and are the same. Easy to get wrong: the mark of an early start must be
// cleared at that first contribute, or the next byte would skip its own contexts.
#pragma once

#include <cstdint>
#include <utility>

namespace tulvo {

class ByteContextStart {
 public:
  // The owner has set this byte's contexts ahead of the byte's first contribute().
  void markSet() { setEarly_ = true; }
  // At the byte's first contribute() (bit position 0): whether the contexts are still to be set.
  // Clears the mark, so the next byte starts unset.
  bool due(std::int32_t bitPosition) { return bitPosition == 0 && !std::exchange(setEarly_, false); }

 private:
  bool setEarly_ = false;  // true between an early start and the byte's first contribute()
};

}  // namespace tulvo
