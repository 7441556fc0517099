// The forward executable transform; the inverse is inline in the header.
#include "transforms/executable_transform.h"

namespace tulvo {

void encodeExecutableBlock(std::uint8_t* block, std::size_t size, std::uint32_t blockPosition) {
  // An empty block makes size - 1 wrap to the largest size_t, which i < size rejects; blocks of 1
  // to 4 bytes fail i >= 4.
  for (std::size_t i = size - 1; i >= 4 && i < size; --i) {
    if (!isExecutableCandidate(block[i - 4], block[i])) continue;
    std::uint32_t a = static_cast<std::uint32_t>(block[i - 3]) | static_cast<std::uint32_t>(block[i - 2]) << 8 |
                      static_cast<std::uint32_t>(block[i - 1]) << 16 | static_cast<std::uint32_t>(block[i]) << 24;
    // With blockPosition 1, an E8 at index 0 and displacement 10, i is 4 and a becomes 15: the
    // following instruction's position 5, plus 10.
    a = signExtend25(a + blockPosition + static_cast<std::uint32_t>(i));
    block[i - 3] = static_cast<std::uint8_t>(a);
    block[i - 2] = static_cast<std::uint8_t>(a >> 8);
    block[i - 1] = static_cast<std::uint8_t>(a >> 16);
    block[i] = static_cast<std::uint8_t>(a >> 24);
  }
}

void encode_exe(ResourceMeter& meter, std::FILE* input, std::FILE* output, std::int32_t n, std::int32_t base) {
  // The callback can ignore the offset because blocks are requested in ascending order without
  // gaps, matching sequential reads from input.
  writeExecutablePayload(meter, output, n, static_cast<std::uint32_t>(base),
                         [input](std::int64_t, std::size_t size, std::uint8_t* block) {
                           return std::fread(block, 1, size, input) == size;
                         });
}

}  // namespace tulvo
