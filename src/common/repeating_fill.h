// fillRepeating: sets count elements of a trivially copyable type to one value by copying the
// filled part onto the rest in doubling blocks. The bytes are those of a plain loop; the copies
// run at memcpy speed even in instrumented builds (sanitizers, fuzz coverage), where the
// table initialisation of a session otherwise costs more than coding a short input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tulvo {

template <class T>
void fillRepeating(T* first, std::int64_t count, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (count <= 0) return;
  first[0] = value;
  std::int64_t filled = 1;
  while (filled < count) {
    const std::int64_t block = filled < count - filled ? filled : count - filled;
    std::memcpy(first + filled, first, static_cast<std::size_t>(block) * sizeof(T));
    filled += block;
  }
}

}  // namespace tulvo
