// The forward executable transform; the inverse is inline in the header.
#include "transforms/executable_transform.h"

#include "common/byte_io.h"
#include "common/tracked_array.h"

namespace tulvo {

namespace {

void writeBigEndian(std::FILE* output, std::uint32_t v) {
  writeByte(output, static_cast<int>(v >> 24));
  writeByte(output, static_cast<int>(v >> 16));
  writeByte(output, static_cast<int>(v >> 8));
  writeByte(output, static_cast<int>(v));
}

}  // namespace

void encodeExecutableBlock(std::uint8_t* block, std::size_t size, std::uint32_t blockPosition) {
  for (std::size_t i = size - 1; i >= 4 && i < size; --i) {
    if (!isExecutableCandidate(block[i - 4], block[i])) continue;
    std::uint32_t a = static_cast<std::uint32_t>(block[i - 3]) | static_cast<std::uint32_t>(block[i - 2]) << 8 |
                      static_cast<std::uint32_t>(block[i - 1]) << 16 | static_cast<std::uint32_t>(block[i]) << 24;
    a = signExtend25(a + blockPosition + static_cast<std::uint32_t>(i));
    block[i - 3] = static_cast<std::uint8_t>(a);
    block[i - 2] = static_cast<std::uint8_t>(a >> 8);
    block[i - 1] = static_cast<std::uint8_t>(a >> 16);
    block[i] = static_cast<std::uint8_t>(a >> 24);
  }
}

void encode_exe(std::FILE* input, std::FILE* output, std::int32_t n, std::int32_t base) {
  writeBigEndian(output, static_cast<std::uint32_t>(n));
  writeBigEndian(output, static_cast<std::uint32_t>(base));
  TrackedArray<std::uint8_t> block(kExecutableBlockSize);
  std::uint8_t* buffer = block.data();
  // 64-bit offset: offset + 65536 may pass 2^31 on the last block of a large segment.
  for (std::int64_t offset = 0; offset < n; offset += kExecutableBlockSize) {
    const std::int64_t left = n - offset;
    const std::size_t size = static_cast<std::size_t>(left < kExecutableBlockSize ? left : kExecutableBlockSize);
    if (std::fread(buffer, 1, size, input) != size) fatalError("encode_exe read error");
    encodeExecutableBlock(buffer, size, static_cast<std::uint32_t>(offset) + static_cast<std::uint32_t>(base) + 1u);
    std::fwrite(buffer, 1, size, output);
  }
}

}  // namespace tulvo
