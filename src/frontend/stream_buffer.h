// Large buffers for the streams that carry whole files and archives: at level 0 the cost per
// byte is otherwise dominated by system calls on 4 KiB blocks.
#pragma once

#include <cstddef>
#include <cstdio>

namespace tulvo {

inline constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;

inline void useLargeBuffer(std::FILE* stream) { std::setvbuf(stream, nullptr, _IOFBF, kStreamBuffer); }

}  // namespace tulvo
